// Messages of the "input" channel, decoded and injected onto one monitor
// through a backend that checks what it is asked to do.
//
// Input: the first byte picks the monitor; then one event a line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "capture/capture.h"
#include "input/input.h"
#include "input/keys.h"
#include "lines.h"

namespace {

using tazu::Status;
using tazu::ok;

const tazu::capture::Display kMonitors[] = {
    {.ID = "A", .X = 0, .Y = 0, .Width = 1920, .Height = 1080, .Primary = true},
    {.ID = "B", .X = -1280, .Y = -200, .Width = 1280, .Height = 1024},
    {.ID = "C", .X = 32000, .Y = 32000, .Width = 1, .Height = 1},
    {.ID = "D", .X = 0, .Y = 0, .Width = 0, .Height = 0},
};

// Fails the run when the injector asks for anything out of its bounds.
struct Checker final : tazu::input::Backend {
  const tazu::capture::Display& d;
  bool closed = false;
  explicit Checker(const tazu::capture::Display& m) : d(m) {}
  void check(bool good) {
    if (!good || closed) __builtin_trap();
  }
  Status move(int x, int y) override {
    const int right = d.X + std::max(d.Width, 1) - 1, bottom = d.Y + std::max(d.Height, 1) - 1;
    check(x >= d.X && x <= right && y >= d.Y && y <= bottom);
    return ok();
  }
  Status button(int n, bool) override {
    check(n >= 0 && n <= 2);
    return ok();
  }
  Status wheel(int dx, int dy) override {
    using tazu::input::kMaxNotches;
    check(std::abs(dx) <= kMaxNotches && std::abs(dy) <= kMaxNotches);
    return ok();
  }
  Status key(const tazu::input::Key& k, bool) override {
    check(tazu::input::findKey(k.name) != nullptr);
    return ok();
  }
  Status text(std::string_view t) override {
    check(t.size() <= tazu::input::kMaxText);
    return ok();
  }
  Status close() override {
    check(true);
    closed = true;
    return ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& monitor = kMonitors[data[0] % std::size(kMonitors)];
  tazu::input::Injector inj(monitor, std::make_unique<Checker>(monitor),
                            [] { return Status(tazu::fail(tazu::Error("no secure attention here"))); });
  tazu::fuzz::eachLine(std::span<const uint8_t>(data + 1, size - 1), [&](std::span<const uint8_t> msg) {
    auto e = tazu::input::decodeEvent(msg);
    if (!e) return;
    // What decodes must encode, and decode again to the same event.
    std::string wire = tazu::input::encodeEvent(*e);
    auto again = tazu::input::decodeEvent(tazu::asBytes(wire));
    // (Numbers too large for a double are read as infinite, which JSON
    // cannot write: those are left out of the comparison.)
    const bool finite = std::isfinite(e->X) && std::isfinite(e->Y) && std::isfinite(e->DX) &&
                        std::isfinite(e->DY);
    if (finite && (!again || !(*again == *e))) __builtin_trap();
    (void)inj.Apply(*e);
  });
  (void)inj.Close();
  return 0;
}
