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

Result<std::unique_ptr<Pins>> LoadPins(const std::filesystem::path& path) {
  std::unique_ptr<Pins> p(new Pins(path));
  auto data = readFile(path, kMaxFileBytes);
  if (!data) {
    if (data.error().is(kNotExist)) return p;
    return fail(data.error());
  }
  auto j = parseJson(*data);
  if (!j) return fail(Error(path.string() + ": invalid JSON"));
  if (!j->is_object()) return fail(Error(path.string() + ": not a JSON object"));
  for (const auto& [id, pub] : j->items()) {
    if (!pub.is_string())
      return fail(Error(path.string() + ": the pin of " + quote(id) + " is not a string"));
    p->keys_[id] = pub.get<std::string>();
  }
  return p;
}

Status Pins::Check(std::string_view id, std::string_view pub) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(id);
  if (it != keys_.end() && it->second != pub) return fail(kKeyChanged);
  return ok();
}

bool Pins::Known(std::string_view id, std::string_view pub) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(id);
  return it != keys_.end() && it->second == pub;
}

Status Pins::Keep(std::string_view id, std::string_view pub) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(id);
  // An ID without a pin counts as pinned to the empty text.
  if ((it == keys_.end() ? std::string_view{} : std::string_view(it->second)) == pub) return ok();
  keys_.insert_or_assign(std::string(id), std::string(pub));
  return writePrivate(path_, encodePins(keys_));
}

}  // namespace tazu::peer
