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
  std::unique_ptr<Book> b(new Book(dir / kFileName, clock));
  const std::string where = b->path_.string() + ": ";
  auto data = readFile(b->path_, kMaxFileBytes);
  if (!data) {
    if (data.error().is(kNotExist)) return b;
    return fail(data.error());
  }
  auto j = parseJson(*data);
  if (!j) return fail(Error(where + "invalid JSON"));
  if (!j->is_object()) return fail(Error(where + "not a JSON object"));
  auto entries = readList<Entry>(*j, "entries", &entryFromJson);
  if (!entries) return fail(Error(where + entries.error().text()));
  auto recent = readList<book::Recent>(*j, "recent", &recentFromJson);
  if (!recent) return fail(Error(where + recent.error().text()));
  b->entries_ = std::move(*entries);
  b->recent_ = std::move(*recent);
  return b;
}

Status Book::saveLocked() { return writeFileAtomic(path_, encodeBook(entries_, recent_)); }

std::vector<Entry> Book::Entries() const {
  std::vector<std::pair<std::string, Entry>> keyed;
  {
    std::lock_guard lock(mu_);
    keyed.reserve(entries_.size());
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
  bool found = false;
  for (auto& e : entries_) {
    if (e.ID == id) {
      e.Name = clean;
      found = true;
    }
  }
  if (!found) {
    if (entries_.size() >= kMaxEntries) return fail(kBookFull);
    entries_.push_back(Entry{std::string(id), std::move(clean), clock_.wall(), std::nullopt});
  }
  return saveLocked();
}

Status Book::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.ID == id; });
  return saveLocked();
}

Status Book::Ended(book::Recent r) {
  std::lock_guard lock(mu_);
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
  return saveLocked();
}

std::vector<Recent> Book::Recent() const {
  std::lock_guard lock(mu_);
  return recent_;
}

Status Book::ClearRecent() {
  std::lock_guard lock(mu_);
  recent_.clear();
  return saveLocked();
}

}  // namespace tazu::book
