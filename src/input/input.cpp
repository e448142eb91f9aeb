#include "input/input.h"

#include <algorithm>
#include <cmath>

#include "desktop/desktop.h"
#include "input/mutter/mutter.h"
#include "input/wlroots/wlroots.h"
#include "input/x11/x11.h"

namespace tazu::input {

namespace {

Error badEvent(std::string_view what) { return Error("input: bad event: " + std::string(what)); }

// A number member: false when absent or null; fails for other types.
Result<bool> readNumber(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_number()) return fail(badEvent(std::string(key) + " is not a number"));
  out = it->get<double>();
  return true;
}

// Whole notches: halves away from zero, limited to kMaxNotches either way.
int notches(double v) {
  // Limited while still a double, because casting a value such as 1e18 to int is undefined. -1.5
  // gives -2 and 0.4 gives 0; callers must have dropped NaN.
  double r = std::round(v);
  return static_cast<int>(std::clamp(r, double(-kMaxNotches), double(kMaxNotches)));
}

}  // namespace

Json toJson(const Event& e) {
  Json j = Json::object();
  j["t"] = e.Type;
  putIfSet(j, "x", e.X);
  putIfSet(j, "y", e.Y);
  putIfSet(j, "b", e.Button);
  putIfSet(j, "dx", e.DX);
  putIfSet(j, "dy", e.DY);
  putIfSet(j, "code", e.Code);
  putIfSet(j, "down", e.Down);
  putIfSet(j, "text", e.Text);
  return j;
}

Result<Event> eventFromJson(const Json& j) {
  if (!j.is_object()) return fail(badEvent("not an object"));
  Event e;
  auto t = readString(j, "t", e.Type);
  // The outer result fails for a wrong type; the inner bool is false when the member is absent.
  if (!t) return fail(t.error());
  if (!*t) return fail(badEvent("no type"));
  for (auto [key, out] : {std::pair{"x", &e.X}, {"y", &e.Y}, {"dx", &e.DX}, {"dy", &e.DY}}) {
    if (auto r = readNumber(j, key, *out); !r) return fail(r.error());
  }
  if (auto it = j.find("b"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(badEvent("b is not a whole number"));
    // Capped because an unsigned value above INT64_MAX would turn negative as int64_t. The cap
    // stays far above 2, so the injector ignores it as a button.
    e.Button = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)
                   ? INT64_MAX
                   : it->get<int64_t>();
  }
  if (auto r = readString(j, "code", e.Code); !r) return fail(r.error());
  if (auto r = readBool(j, "down", e.Down); !r) return fail(r.error());
  if (auto r = readString(j, "text", e.Text); !r) return fail(r.error());
  return e;
}

std::string encodeEvent(const Event& e) { return dumpCompact(toJson(e)); }

Result<Event> decodeEvent(std::span<const uint8_t> payload) {
  auto j = parseWireJson(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!j) return fail(j.error());
  return eventFromJson(*j);
}

Injector::Injector(const capture::Display& d, std::unique_ptr<Backend> backend, SecureAttention sas)
    : d_(d), sas_(std::move(sas)), b_(std::move(backend)) {}

Injector::~Injector() { (void)Close(); }

std::pair<int, int> Injector::point(double x, double y) const {
  // NaN clamps to 0 through the comparisons below; callers drop it earlier.
  auto frac = [](double v) { return v > 1 ? 1.0 : (v > 0 ? v : 0.0); };
  // Truncated before the origin is added, so a monitor at negative coordinates rounds like any
  // other: width 1920 at 0.5 gives 959. The max keeps an empty monitor at its origin.
  int x0 = static_cast<int>(std::max(d_.Width - 1, 0) * frac(x)) + d_.X;
  int y0 = static_cast<int>(std::max(d_.Height - 1, 0) * frac(y)) + d_.Y;
  return {x0, y0};
}

Status Injector::Apply(const Event& e) {
  std::lock_guard lock(mu_);
  if (!b_) return ok();
  return applyLocked(e);
}

Status Injector::applyLocked(const Event& e) {
  const std::string_view t = e.Type;
  if (t == kMove || t == kDown || t == kUp) {
    if (!std::isfinite(e.X) || !std::isfinite(e.Y)) return ok();
    const bool isButton = t != kMove;
    // Compared as unsigned: negative numbers count as large.
    if (isButton && static_cast<uint64_t>(e.Button) > 2) return ok();
    auto [x, y] = point(e.X, e.Y);
    // The pointer goes first so that the button acts at the event's position. A failed move ends
    // the event with buttons_ unchanged.
    if (auto r = b_->move(x, y); !r || !isButton) return r;
    const int n = static_cast<int>(e.Button);
    const bool down = t == kDown;
    buttons_[n] = down;
    return b_->button(n, down);
  }
  if (t == kWheel) {
    if (!std::isfinite(e.DX) || !std::isfinite(e.DY)) return ok();
    int dx = notches(e.DX), dy = notches(e.DY);
    if (dx == 0 && dy == 0) return ok();
    return b_->wheel(dx, dy);
  }
  if (t == kKey) {
    const Key* k = findKey(e.Code);
    if (!k) return ok();
    // Reached only for names in the key table, so a peer cannot grow the map without bound.
    keys_[e.Code] = e.Down;
    return b_->key(*k, e.Down);
  }
  if (t == kText) {
    if (e.Text.size() > kMaxText || e.Text.empty()) return ok();
    return b_->text(e.Text);
  }
  // The hook runs with mu_ held and must not call Apply or Close on this injector.
  if (t == kSas) return sas_ ? sas_() : ok();
  return ok();
}

Status Injector::Close() {
  std::lock_guard lock(mu_);
  if (!b_) return ok();
  for (const auto& [name, down] : keys_) {
    if (!down) continue;
    if (const Key* k = findKey(name)) (void)b_->key(*k, false);
  }
  for (const auto& [n, down] : buttons_) {
    if (down) (void)b_->button(n, false);
  }
  keys_.clear();
  buttons_.clear();
  Status r = b_->close();
  // Dropped even if closing failed; the null pointer is what turns later calls into no-ops.
  b_.reset();
  return r;
}

Result<std::unique_ptr<Injector>> Open(const capture::Display& d, SecureAttention sas) {
  switch (desktop::Current().kind) {
    case desktop::Kind::X11: break;
    case desktop::Kind::Mutter: {
      auto b = mutter::openBackend(d);
      if (!b) return fail(b.error());
      // The injector uses its backend, and so this, only while it holds it.
      Backend* raw = b->get();
      return std::make_unique<Injector>(d, std::move(*b), [raw] { return mutter::secureAttention(*raw); });
    }
    case desktop::Kind::Wlroots: {
      auto b = wlroots::openBackend();
      if (!b) return fail(b.error());
      return std::make_unique<Injector>(d, std::move(*b), std::move(sas));
    }
    case desktop::Kind::None: return fail(Error("input: no desktop to send input to"));
  }
  auto b = x11::openBackend();
  if (!b) return fail(b.error());
  return std::make_unique<Injector>(d, std::move(*b), std::move(sas));
}

}  // namespace tazu::input
