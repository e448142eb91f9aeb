/*
 * Reads, checks and writes the settings file, and keeps this process's copy in step with what
 * other processes write to it. A reading goes through loadValues and decode, which deliver a
 * complete record or an error. Config::update reads the file anew, applies the change and writes
 * the result of encodeConfig. An edit that did not reach the disk waits in pending_, and replay
 * lays it over later readings. values_ and pending_ change together under mu_, which update takes
 * before the file's lock.
 */
#include "app/config.h"

#include "base/encoding.h"
#include "base/files.h"
#include "base/host.h"
#include "base/json.h"
#include "base/text.h"

namespace tazu::app {
namespace {

constexpr const char* kFileName = "settings.json";
// The program writes a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxFileBytes = 1u << 20;

// "json: name is not a string" → "<path>: name is not a string".
Error fileError(const std::filesystem::path& path, const Error& e) {
  std::string_view t = e.text();
  if (t.starts_with("json: ")) t.remove_prefix(6);
  return Error(path.string() + ": " + std::string(t));
}

// A stored fixed password is only usable as HashFixed makes it: a 16-byte
// salt and a 32-byte hash. Anything else (in particular an empty hash, which
// would be an HMAC key anybody knows) is refused instead of switching
// unattended access on with it.
bool fixedWellFormed(const session::Fixed& f) {
  auto salt = unb64url(f.Salt);
  auto hash = unb64url(f.Hash);
  return salt && salt->size() == 16 && hash && hash->size() == 32;
}

// Works on a copy, so v is untouched unless every key passes. Keys not known here are ignored, and
// the next write drops them, since encodeConfig builds its object from the fields alone.
Status decode(const std::filesystem::path& path, std::string_view text, ConfigValues& v) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(Error(path.string() + ": invalid JSON"));
  const Json& j = *parsed;
  if (!j.is_object()) return fail(Error(path.string() + ": not a JSON object"));

  ConfigValues out = v;
  if (auto r = readString(j, "name", out.Name); !r) return fail(fileError(path, r.error()));
  if (auto it = j.find("fixed"); it != j.end() && !it->is_null()) {
    auto f = session::fixedFromJson(*it);
    if (!f) return fail(fileError(path, f.error()));
    if (!fixedWellFormed(*f)) return fail(Error(path.string() + ": the fixed password is damaged"));
    out.Fixed = std::make_shared<const session::Fixed>(std::move(*f));
  }
  if (auto it = j.find("rights"); it != j.end() && !it->is_null()) {
    if (auto st = session::rightsFromJson(*it, out.Rights); !st)
      return fail(fileError(path, st.error()));
  }
  if (auto r = readBool(j, "viewer_no_clipboard", out.NoClipboard); !r)
    return fail(fileError(path, r.error()));
  if (auto r = readBool(j, "viewer_no_files_in", out.NoFilesIn); !r)
    return fail(fileError(path, r.error()));
  // Read as 64 bits so the range is checked before narrowing: 4294967297 would turn into 1 if cut
  // to a 32-bit int first.
  int64_t max = out.MaxSessions;
  if (auto r = readInt(j, "max_sessions", max); !r) return fail(fileError(path, r.error()));
  if (max < 1 || max > session::kMaxMaxSessions)
    return fail(Error(path.string() + ": max_sessions must be from 1 to " + std::to_string(session::kMaxMaxSessions)));
  out.MaxSessions = static_cast<int>(max);
  v = std::move(out);
  return ok();
}

Result<ConfigValues> loadValues(const std::filesystem::path& path) {
  ConfigValues v;  // Rights and flags start at their defaults.
  auto data = readFile(path, kMaxFileBytes);
  if (data) {
    if (auto st = decode(path, *data, v); !st) return fail(st.error());
  } else if (!data.error().is(kNotExist)) {
    return fail(data.error());
  }
  // The host name is filled in only in memory; the file gets it with the next update.
  if (trimUnicodeSpace(v.Name).empty()) v.Name = hostName();
  return v;
}

}  // namespace

std::string encodeConfig(const ConfigValues& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  if (v.Fixed) j["fixed"] = session::toJson(*v.Fixed);
  j["rights"] = session::toJson(v.Rights);
  putIfSet(j, "viewer_no_clipboard", v.NoClipboard);
  putIfSet(j, "viewer_no_files_in", v.NoFilesIn);
  if (v.MaxSessions != session::kDefaultMaxSessions) j["max_sessions"] = v.MaxSessions;
  return dumpIndented(j);
}

Result<std::unique_ptr<Config>> loadConfig(const std::filesystem::path& dir) {
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  std::unique_ptr<Config> c(new Config(dir / kFileName));
  auto v = loadValues(c->path_);
  if (!v) return fail(v.error());
  c->values_ = std::move(*v);
  return c;
}

ConfigValues Config::get() const {
  std::lock_guard lock(mu_);
  return values_;
}

Status Config::update(const std::function<void(ConfigValues&)>& change) {
  std::lock_guard lock(mu_);
  // The lock lives as long as this variable, so it covers the reading, the change and the write.
  auto file = FileLock::take(path_);
  Status read = ok();
  if (!file) {
    read = fail(file.error());
  } else if (auto v = loadValues(path_); v) {
    values_ = std::move(*v);
    // The fresh reading lacks the edits that were never written, so they are put back. When
    // reading fails, values_ still contains them and needs no replay.
    replay(values_);
  } else {
    read = fail(v.error());
  }
  // Taken after the replay, so the stored edit holds the difference made by this change alone.
  ConfigValues before = values_;
  change(values_);
  // Queued before the write, so that an early return below leaves the edit waiting for the next
  // attempt.
  pending_.push_back({std::move(before), values_});
  if (!read) return read;  // never write over a file that could not be read
  if (auto st = writeFileAtomic(path_, encodeConfig(values_)); !st) return st;
  // The record just written contains every queued edit, so none is needed any more.
  pending_.clear();
  return ok();
}

Status Config::reload() {
  auto v = loadValues(path_);
  if (!v) return fail(v.error());
  std::lock_guard lock(mu_);
  values_ = std::move(*v);
  replay(values_);
  return ok();
}

// Carries over only the fields an edit changed. If an unsaved edit renamed A to B and another
// process has since set max_sessions, the result has name B and the new limit. For the same field,
// the later edit wins.
void Config::replay(ConfigValues& v) const {
  for (const Edit& e : pending_) {
    if (e.after.Name != e.before.Name) v.Name = e.after.Name;
    // This compares pointers, not contents, which is enough because a new password makes a new
    // record.
    if (e.after.Fixed != e.before.Fixed) v.Fixed = e.after.Fixed;
    if (!(e.after.Rights == e.before.Rights)) v.Rights = e.after.Rights;
    if (e.after.NoClipboard != e.before.NoClipboard) v.NoClipboard = e.after.NoClipboard;
    if (e.after.NoFilesIn != e.before.NoFilesIn) v.NoFilesIn = e.after.NoFilesIn;
    if (e.after.MaxSessions != e.before.MaxSessions) v.MaxSessions = e.after.MaxSessions;
  }
}

}  // namespace tazu::app
