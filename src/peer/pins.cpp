#include "peer/pins.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "peer/crypto.h"

namespace tazu::peer {
namespace {

// A pin is about 60 bytes; even ten thousand computers stay far below this.
constexpr size_t kMaxFileBytes = 8u << 20;

}  // namespace

std::string encodePins(const std::map<std::string, std::string, std::less<>>& keys) {
  Json j = Json::object();
  for (const auto& [id, pub] : keys) j[id] = pub;  // the map's order is byte order
  return dumpIndented(j);
}

namespace {

Result<std::map<std::string, std::string, std::less<>>> decodePins(
    const std::filesystem::path& path, std::string_view data) {
  auto j = parseJson(data);
  if (!j) return fail(Error(path.string() + ": invalid JSON"));
  if (!j->is_object()) return fail(Error(path.string() + ": not a JSON object"));
  std::map<std::string, std::string, std::less<>> keys;
  for (const auto& [id, pub] : j->items()) {
    if (!pub.is_string())
      return fail(Error(path.string() + ": the pin of " + quote(id) + " is not a string"));
    keys[id] = pub.get<std::string>();
  }
  return keys;
}

}  // namespace

Status Pins::readLocked() const {
  // The stamp is taken first: a replacement racing with the read makes the
  // next refresh read again instead of missing it.
  auto stamp = fileStamp(path_);
  auto data = readFile(path_, kMaxFileBytes);
  if (!data) {
    if (!data.error().is(kNotExist)) return fail(data.error());
    keys_.clear();
    stamp_.reset();
    return ok();
  }
  auto keys = decodePins(path_, *data);
  if (!keys) return fail(keys.error());
  keys_ = std::move(*keys);
  stamp_ = stamp;
  return ok();
}

void Pins::refreshLocked() const {
  if (fileStamp(path_) == stamp_) return;
  // A damaged file leaves the table as it was.
  if (readLocked())
    for (const auto& [id, pub] : pending_) keys_.insert_or_assign(id, pub);
}

Result<std::unique_ptr<Pins>> LoadPins(const std::filesystem::path& path) {
  std::unique_ptr<Pins> p(new Pins(path));
  if (auto st = p->readLocked(); !st) return fail(st.error());
  return p;
}

Status Pins::Check(std::string_view id, std::string_view pub) const {
  std::lock_guard lock(mu_);
  refreshLocked();
  auto it = keys_.find(id);
  if (it != keys_.end() && it->second != pub) return fail(kKeyChanged);
  return ok();
}

bool Pins::Known(std::string_view id, std::string_view pub) const {
  std::lock_guard lock(mu_);
  refreshLocked();
  auto it = keys_.find(id);
  return it != keys_.end() && it->second == pub;
}

Status Pins::Keep(std::string_view id, std::string_view pub) {
  std::lock_guard lock(mu_);
  auto file = FileLock::take(path_);
  Status read = file ? readLocked() : Status(fail(file.error()));
  if (read)
    for (const auto& [pid, ppub] : pending_) keys_.insert_or_assign(pid, ppub);
  auto it = keys_.find(id);
  // An ID without a pin counts as pinned to the empty text.
  if ((it == keys_.end() ? std::string_view{} : std::string_view(it->second)) != pub) {
    keys_.insert_or_assign(std::string(id), std::string(pub));
    pending_.insert_or_assign(std::string(id), std::string(pub));
  }
  if (!read) return read;  // never write over a file that could not be read
  if (pending_.empty()) return ok();  // nothing changed
  if (auto st = writePrivate(path_, encodePins(keys_)); !st) return st;
  pending_.clear();
  stamp_ = fileStamp(path_);
  return ok();
}

}  // namespace tazu::peer
