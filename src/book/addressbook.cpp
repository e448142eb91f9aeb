/*
 * Keeps saved computers and recent sessions in memory and in one JSON file that other processes
 * may change too. Each public change becomes a function passed to changeLocked, which locks the
 * file, reads it again, replays unwritten changes, applies the new one and writes both lists. The
 * listing methods compare the file's stamp first and load the file again only when it differs.
 * Because a change can run more than once, it owns copies of its arguments. The functions ending
 * in Locked expect mu_ to be held, except during Open.
 */
#include "book/addressbook.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "book/lower.h"

namespace tazu::book {
namespace {

constexpr const char* kFileName = "book.json";
// A full book is about 100 KiB; anything far beyond is not ours.
constexpr size_t kMaxFileBytes = 8u << 20;
constexpr const char* kZeroText = "0001-01-01T00:00:00Z";

// WallTime::min() stands for the zero time; written as year 1, it is clamped to the same minimum
// by parseRFC3339, so it survives a round trip.
std::string formatTime(WallTime t) { return t == kZeroTime ? kZeroText : formatRFC3339(t); }

// "json: name is not a string" → "name is not a string".
std::string bare(const Error& e) {
  std::string_view t = e.text();
  if (t.starts_with("json: ")) t.remove_prefix(6);
  return std::string(t);
}

// Reads an optional time member; false when absent or null.
Result<bool> readTime(const Json& j, const char* key, WallTime& out) {
  std::string text;
  auto got = readString(j, key, text);
  if (!got) return fail(Error(std::string(key) + " is not a time"));
  if (!*got) return false;
  auto t = parseRFC3339(text);
  if (!t) return fail(Error(std::string(key) + " is not a time"));
  out = *t;
  return true;
}

// The first bad element fails the whole list and is named by position, as in "entries[1]: id is
// not a string".
template <class T>
Result<std::vector<T>> readList(const Json& j, const char* key,
                                Result<T> (*fromJson)(const Json&)) {
  std::vector<T> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(Error(std::string(key) + " is not a list"));
  out.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    auto v = fromJson((*it)[i]);
    if (!v) return fail(Error(std::string(key) + "[" + std::to_string(i) + "]: " + v.error().text()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

Json toJson(const Entry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["added"] = formatTime(e.Added);
  if (e.Last && *e.Last != kZeroTime) j["last"] = formatTime(*e.Last);
  return j;
}

Json toJson(const Recent& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["viewer"] = r.Viewer;
  j["started"] = formatTime(r.Started);
  j["ended"] = formatTime(r.Ended);
  return j;
}

Result<Entry> entryFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("not an object"));
  Entry e;
  if (auto r = readString(j, "id", e.ID); !r) return fail(Error(bare(r.error())));
  if (auto r = readString(j, "name", e.Name); !r) return fail(Error(bare(r.error())));
  if (auto r = readTime(j, "added", e.Added); !r) return fail(r.error());
  WallTime last = kZeroTime;
  auto r = readTime(j, "last", last);
  if (!r) return fail(r.error());
  // A stored year 1 counts as no last session, the same as an absent member.
  if (*r && last != kZeroTime) e.Last = last;
  return e;
}

Result<Recent> recentFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("not an object"));
  Recent out;
  if (auto r = readString(j, "id", out.ID); !r) return fail(Error(bare(r.error())));
  if (auto r = readString(j, "name", out.Name); !r) return fail(Error(bare(r.error())));
  if (auto r = readBool(j, "viewer", out.Viewer); !r) return fail(Error(bare(r.error())));
  if (auto r = readTime(j, "started", out.Started); !r) return fail(r.error());
  if (auto r = readTime(j, "ended", out.Ended); !r) return fail(r.error());
  return out;
}

std::string cleanName(std::string_view name) {
  // Invalid bytes go first, because trimming stops at one: FF followed by a space and "Desk" would
  // otherwise keep its leading space.
  std::string valid = dropInvalidUtf8(name);
  return std::string(firstCodePoints(trimUnicodeSpace(valid), kMaxName));
}

std::string encodeBook(const std::vector<Entry>& entries, const std::vector<Recent>& recent) {
  Json j = Json::object();
  j["entries"] = Json::array();
  for (const auto& e : entries) j["entries"].push_back(toJson(e));
  j["recent"] = Json::array();
  for (const auto& r : recent) j["recent"].push_back(toJson(r));
  return dumpIndented(j);
}

Result<std::unique_ptr<Book>> Book::Open(const std::filesystem::path& dir, Clock& clock) {
  // The constructor is private, so make_unique cannot be used. No lock is needed below, as no
  // other thread knows the Book yet.
  std::unique_ptr<Book> b(new Book(dir / kFileName, clock));
  if (auto st = b->readLocked(); !st) return fail(st.error());
  return b;
}

Status Book::readLocked() const {
  const std::string where = path_.string() + ": ";
  // The stamp is taken first: a replacement racing with the read makes the
  // next refresh read again instead of missing it.
  auto stamp = fileStamp(path_);
  auto data = readFile(path_, kMaxFileBytes);
  if (!data) {
    if (!data.error().is(kNotExist)) return fail(data.error());
    entries_.clear();
    recent_.clear();
    stamp_.reset();
    return ok();
  }
  auto j = parseJson(*data);
  if (!j) return fail(Error(where + "invalid JSON"));
  if (!j->is_object()) return fail(Error(where + "not a JSON object"));
  auto entries = readList<Entry>(*j, "entries", &entryFromJson);
  if (!entries) return fail(Error(where + entries.error().text()));
  auto recent = readList<book::Recent>(*j, "recent", &recentFromJson);
  if (!recent) return fail(Error(where + recent.error().text()));
  // Assigned only after both lists were parsed, so a damaged file leaves the lists and the stamp
  // alone.
  entries_ = std::move(*entries);
  recent_ = std::move(*recent);
  stamp_ = stamp;
  return ok();
}

void Book::refreshLocked() const {
  if (fileStamp(path_) == stamp_) return;
  // A damaged file leaves the lists as they were.
  if (readLocked()) replayLocked();
}

void Book::replayLocked() const {
  // A change that no longer applies (a full book) is what it would be now.
  for (const auto& change : pending_) (void)change();
}

Status Book::changeLocked(std::function<Status()> apply) {
  // Held until return, so reading and writing form one step for other processes. If it cannot be
  // taken, the change is still applied in memory.
  auto file = FileLock::take(path_);
  Status read = file ? readLocked() : Status(fail(file.error()));
  if (read) replayLocked();
  // A refused change is neither queued nor written.
  if (auto st = apply(); !st) return st;
  // Queued before the write, so that a failed write leaves it for the next attempt.
  pending_.push_back(std::move(apply));
  if (!read) return read;  // never write over a file that could not be read
  if (auto st = writeFileAtomic(path_, encodeBook(entries_, recent_)); !st) return st;
  // The lists just written include the queued changes, as far as they still apply.
  pending_.clear();
  // Takes over the stamp of our own file, or the next refresh would read it again.
  stamp_ = fileStamp(path_);
  return ok();
}

std::vector<Entry> Book::Entries() const {
  std::vector<std::pair<std::string, Entry>> keyed;
  {
    std::lock_guard lock(mu_);
    refreshLocked();
    keyed.reserve(entries_.size());
    // Each name is lower-cased once here rather than at every comparison.
    for (const auto& e : entries_) keyed.emplace_back(lowerUnicode(e.Name), e);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

Status Book::Add(std::string_view id, std::string_view name) {
  std::string clean = cleanName(name);
  if (clean.empty()) clean = std::string(id);
  std::lock_guard lock(mu_);
  // The time is taken now, so a replay after a failed write keeps the original added time.
  return changeLocked([this, id = std::string(id), clean, added = clock_.wall()]() -> Status {
    bool found = false;
    for (auto& e : entries_) {
      if (e.ID == id) {
        e.Name = clean;
        found = true;
      }
    }
    if (!found) {
      if (entries_.size() >= kMaxEntries) return fail(kBookFull);
      entries_.push_back(Entry{id, clean, added, std::nullopt});
    }
    return ok();
  });
}

Status Book::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  return changeLocked([this, id = std::string(id)]() -> Status {
    std::erase_if(entries_, [&](const Entry& e) { return e.ID == id; });
    return ok();
  });
}

Status Book::Ended(book::Recent r) {
  std::lock_guard lock(mu_);
  return changeLocked([this, session = std::move(r)]() -> Status {
    // A copy, since the function may run again and must find session unchanged.
    book::Recent r = session;
    bool named = !r.Name.empty();
    for (auto& e : entries_) {
      if (e.ID != r.ID) continue;
      if (r.Ended != kZeroTime) e.Last = r.Ended;
      if (!named) {
        r.Name = e.Name;
        named = true;
      }
    }
    r.Name = cleanName(r.Name);
    recent_.insert(recent_.begin(), std::move(r));
    if (recent_.size() > kMaxRecent) recent_.resize(kMaxRecent);
    return ok();
  });
}

std::vector<Recent> Book::Recent() const {
  std::lock_guard lock(mu_);
  refreshLocked();
  return recent_;
}

Status Book::ClearRecent() {
  std::lock_guard lock(mu_);
  return changeLocked([this]() -> Status {
    recent_.clear();
    return ok();
  });
}

}  // namespace tazu::book
