/*
 * Sends the injector's pointer, key and text actions to the compositor as Notify* calls on a
 * session shared with capture. openBackend finds the session and the monitor's stream, then warms
 * the session up before handing out the backend. The actions all go through call, which checks
 * that the session is still held, disposes of the reply and prefixes errors.
 */
#include "input/mutter/mutter.h"

#include <linux/input-event-codes.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "capture/mutter/mutter.h"
#include "input/x11/x11.h"

namespace tazu::input::mutter {

namespace {

// Mutter makes its virtual devices on the first event of a session and
// drops that event; a harmless one, and this long for the devices to
// settle, come first.
constexpr auto kWarmUp = std::chrono::milliseconds(300);

class MutterBackend final : public Backend {
 public:
  MutterBackend(std::shared_ptr<capture::mutter::Session> s, capture::mutter::Session::Stream st,
                const capture::Display& d)
      : s_(std::move(s)), st_(std::move(st)), d_(d) {}

  // Runs only when claimFirstInput returns true; otherwise the backend is ready without the wait.
  // A lone Shift tap types nothing and a (0, 0) motion leaves the pointer in place.
  Status warmUp() {
    if (!s_->claimFirstInput()) return ok();
    if (auto r = call("NotifyKeyboardKeycode", g_variant_new("(ub)", KEY_LEFTSHIFT, TRUE)); !r) return r;
    if (auto r = call("NotifyKeyboardKeycode", g_variant_new("(ub)", KEY_LEFTSHIFT, FALSE)); !r) return r;
    if (auto r = call("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0)); !r) return r;
    std::this_thread::sleep_for(kWarmUp);
    return ok();
  }

  // Stream positions count from the monitor's own corner: with the monitor at X = 640, desktop x
  // 800 is sent as 160.
  Status move(int x, int y) override {
    return call("NotifyPointerMotionAbsolute",
                g_variant_new("(sdd)", st_.path.c_str(), double(x - d_.X), double(y - d_.Y)));
  }

  Status button(int n, bool down) override {
    // A table, because evdev numbers the right button before the middle one, so BTN_LEFT + n would
    // swap them.
    static constexpr int kCodes[3] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
    if (n < 0 || n > 2) return ok();
    return call("NotifyPointerButton", g_variant_new("(ib)", kCodes[n], down ? TRUE : FALSE));
  }

  Status wheel(int dx, int dy) override {
    // Axis 0 turns vertically, 1 horizontally; positive steps go down and right.
    if (dy != 0)
      if (auto r = call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", 0u, dy)); !r) return r;
    if (dx != 0)
      if (auto r = call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", 1u, dx)); !r) return r;
    return ok();
  }

  Status key(const Key& k, bool down) override {
    if (k.evdev == 0) return ok();
    return call("NotifyKeyboardKeycode", g_variant_new("(ub)", uint32_t{k.evdev}, down ? TRUE : FALSE));
  }

  Status text(std::string_view s) override {
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      size_t n = decodeUtf8(s, i, cp);
      // An invalid byte is consumed alone, so the loop always advances and the text after it is
      // still typed.
      if (n == 0) cp = 0xFFFD, n = 1;
      i += n;
      const uint32_t sym = x11::keysymFor(cp);
      // A character without a keysym is skipped; the rest of the text goes on.
      if (sym == 0) continue;
      if (auto r = call("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, TRUE)); !r) return r;
      if (auto r = call("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, FALSE)); !r) return r;
    }
    return ok();
  }

  Status close() override {
    s_.reset();
    return ok();
  }

  // Keeps the first press error but still tries the remaining keys: if Alt fails, Delete is
  // pressed anyway and Alt's error is returned. Release errors are dropped.
  Status sas() {
    static constexpr uint32_t kKeys[3] = {KEY_LEFTCTRL, KEY_LEFTALT, KEY_DELETE};
    Status first = ok();
    for (uint32_t k : kKeys)
      if (auto r = call("NotifyKeyboardKeycode", g_variant_new("(ub)", k, TRUE)); !r && first) first = r;
    // Released whatever happened to the presses, last first.
    for (int i = 2; i >= 0; --i) (void)call("NotifyKeyboardKeycode", g_variant_new("(ub)", kKeys[i], FALSE));
    return first;
  }

 private:
  Status call(const char* method, GVariant* args) {
    if (!s_) {
      // The new variant's reference is floating; with no session to pass it to, it is sunk and
      // freed here.
      g_variant_unref(g_variant_ref_sink(args));
      return fail("input: the injector is closed");
    }
    auto r = s_->call(method, args);
    if (!r) return fail(Error("input: " + r.error().text()));
    g_variant_unref(*r);
    return ok();
  }

  // Null after close, which makes later calls fail; other holders keep the session alive.
  std::shared_ptr<capture::mutter::Session> s_;
  const capture::mutter::Session::Stream st_;
  const capture::Display d_;
};

}  // namespace

Result<std::unique_ptr<Backend>> openBackend(const capture::Display& d) {
  auto s = capture::mutter::Session::Shared(d.ID);
  if (!s) return fail(Error("input: " + s.error().text()));
  auto st = (*s)->stream(d.ID);
  if (!st) return fail(Error("input: no monitor " + quote(d.ID)));
  auto b = std::make_unique<MutterBackend>(*s, *st, d);
  if (auto r = b->warmUp(); !r) return fail(r.error());
  return std::unique_ptr<Backend>(std::move(b));
}

// The sequence is not part of Backend, hence the cast, which checks nothing at run time.
Status secureAttention(Backend& b) { return static_cast<MutterBackend&>(b).sas(); }

}  // namespace tazu::input::mutter
