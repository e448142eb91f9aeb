// XTEST injection.
//
// Text: while no modifier is held, a character that a key of the current
// layout types alone or with Shift is typed with that key. Any other
// character is typed by mapping its keysym onto a key code that the layout
// leaves empty, pressing and releasing that code, and keeping the mapping. X clients read the new mapping only
// when they handle the MappingNotify that precedes the key event, some of
// them lazily at the moment they translate the key; putting the old mapping
// back at once would race them. So the borrowed codes (a small pool, reused
// least recently used first) keep their characters until the backend closes,
// which puts every borrowed code back as it was.
#include "input/x11/x11.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/text.h"
#include "capture/x11/connect.h"

namespace tazu::input::x11 {

namespace {

constexpr size_t kMaxSlots = 16;  // key codes borrowed for text at most
constexpr uint32_t kShiftL = 0xffe1;
// How long clients get to translate the keys of borrowed codes before a
// long text with many unusual characters changes those codes again.
constexpr auto kRemapPause = std::chrono::milliseconds(50);

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

struct ConnClose {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

class Backend final : public input::Backend {
 public:
  Backend(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}

  Status init() {
    const xcb_setup_t* setup = xcb_get_setup(c_.get());
    minCode_ = setup->min_keycode;
    maxCode_ = setup->max_keycode;
    auto r = own(xcb_get_keyboard_mapping_reply(
        c_.get(), xcb_get_keyboard_mapping(c_.get(), minCode_, uint8_t(maxCode_ - minCode_ + 1)), nullptr));
    if (!r) return fail(Error("input: cannot read the keyboard mapping"));
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    // Empty codes, from the top: the codes near the end are the least likely
    // to be produced by a real keyboard.
    for (int code = maxCode_; code >= minCode_ && slots_.size() < kMaxSlots; --code) {
      const xcb_keysym_t* row = syms + size_t(code - minCode_) * per_;
      bool empty = true;
      for (int i = 0; i < per_; ++i) empty = empty && row[i] == 0;
      if (empty) slots_.push_back(Slot{xcb_keycode_t(code), std::vector<xcb_keysym_t>(per_, 0), 0, 0});
    }
    // A layout without empty codes: borrow the last codes and keep what they held.
    for (int code = maxCode_; slots_.empty() && code > maxCode_ - 4 && code >= minCode_; --code) {
      const xcb_keysym_t* row = syms + size_t(code - minCode_) * per_;
      slots_.push_back(Slot{xcb_keycode_t(code), std::vector<xcb_keysym_t>(row, row + per_), 0, 0});
    }
    return ok();
  }

  Status move(int x, int y) override {
    xcb_test_fake_input(c_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
    return flush();
  }

  Status button(int n, bool down) override {
    static constexpr uint8_t kButtons[] = {1, 2, 3};  // left, middle, right
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kButtons[n]);
    return flush();
  }

  Status wheel(int dx, int dy) override {
    // X buttons 4 and 5 turn the vertical wheel up and down, 6 and 7 the
    // horizontal one left and right.
    click(dy > 0 ? 5 : 4, dy > 0 ? dy : -dy);
    click(dx > 0 ? 7 : 6, dx > 0 ? dx : -dx);
    return flush();
  }

  Status key(const Key& k, bool down) override {
    const int code = k.evdev + 8;
    if (code < minCode_ || code > maxCode_) return ok();
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(code));
    return flush();
  }

  Status text(std::string_view s) override {
    if (auto r = readLayout(); !r) return r;
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      size_t n = decodeUtf8(s, i, cp);
      if (n == 0) cp = 0xFFFD, n = 1;
      i += n;
      const uint32_t sym = keysymFor(cp);
      if (sym == 0) continue;
      if (auto it = layout_.find(sym); it != layout_.end()) {
        const auto [code, shifted] = it->second;
        if (shifted) fake(XCB_KEY_PRESS, shift_);
        fake(XCB_KEY_PRESS, code);
        fake(XCB_KEY_RELEASE, code);
        if (shifted) fake(XCB_KEY_RELEASE, shift_);
        continue;
      }
      if (slots_.empty()) return fail(Error("input: no key code to type text with"));
      Slot* slot = slotFor(sym);
      if (!slot) {
        // Every borrowed code already typed a character of this text: give the
        // clients a moment to translate those before their codes change.
        if (auto r = roundTrip(); !r) return r;
        std::this_thread::sleep_for(kRemapPause);
        slot = lru();
      }
      if (slot->sym != sym) {
        slot->sym = sym;
        remap(slot->code, std::vector<xcb_keysym_t>(per_, sym));
      }
      slot->used = ++clock_;
      fake(XCB_KEY_PRESS, slot->code);
      fake(XCB_KEY_RELEASE, slot->code);
    }
    return flush();
  }

  Status close() override {
    for (Slot& s : slots_) {
      if (s.sym != 0) remap(s.code, s.original);
    }
    // A round trip, so that everything sent reached the server before the
    // connection goes.
    auto r = own(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
    const bool broken = xcb_connection_has_error(c_.get()) != 0;
    c_.reset();
    if (broken || !r) return fail(Error("input: the X connection was lost"));
    return ok();
  }

 private:
  struct Slot {
    xcb_keycode_t code;
    std::vector<xcb_keysym_t> original;  // what the code held before
    uint32_t sym;                        // the keysym mapped now; 0: none
    uint64_t used;                       // when it was last used (a counter)
  };

  // The slot that types `sym` already, else the least recently used one
  // unless it was used within the current text (null then).
  Slot* slotFor(uint32_t sym) {
    for (Slot& s : slots_)
      if (s.sym == sym) return &s;
    Slot* best = lru();
    return best->used >= textStart_ ? nullptr : best;
  }
  Slot* lru() {
    Slot* best = &slots_.front();
    for (Slot& s : slots_)
      if (s.used < best->used) best = &s;
    return best;
  }

  // The characters the current layout types with one key, alone or with
  // Shift, while no modifier is held (layout_), and the Shift key (shift_).
  // Read before each text, since the layout may have changed. When any
  // modifier or lock is on, the layout is not used: every character then
  // goes through a borrowed code, whose columns all hold it.
  Status readLayout() {
    layout_.clear();
    textStart_ = clock_ + 1;
    auto ptr = own(xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), root_), nullptr));
    if (!ptr) return fail(Error("input: the X connection was lost"));
    auto r = own(xcb_get_keyboard_mapping_reply(
        c_.get(), xcb_get_keyboard_mapping(c_.get(), minCode_, uint8_t(maxCode_ - minCode_ + 1)), nullptr));
    if (!r) return fail(Error("input: cannot read the keyboard mapping"));
    const int per = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    shift_ = 0;
    for (int code = minCode_; code <= maxCode_; ++code) {
      const xcb_keysym_t* row = syms + size_t(code - minCode_) * per;
      if (row[0] == kShiftL && !shift_) shift_ = xcb_keycode_t(code);
    }
    if ((ptr->mask & 0xff) != 0 || !shift_) return ok();
    // A character's key alone wins over a key with Shift, and lower codes
    // over higher ones: they are the main keys of a keyboard.
    for (int level = std::min(per, 2) - 1; level >= 0; --level) {
      for (int code = maxCode_; code >= minCode_; --code) {
        if (borrowed(xcb_keycode_t(code))) continue;
        const xcb_keysym_t sym = syms[size_t(code - minCode_) * per + level];
        if (sym) layout_[sym] = {xcb_keycode_t(code), level == 1};
      }
    }
    return ok();
  }
  bool borrowed(xcb_keycode_t code) const {
    for (const Slot& s : slots_)
      if (s.code == code) return true;
    return false;
  }

  Status roundTrip() {
    auto r = own(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
    if (!r) return fail(Error("input: the X connection was lost"));
    return ok();
  }

  void remap(xcb_keycode_t code, const std::vector<xcb_keysym_t>& syms) {
    xcb_change_keyboard_mapping(c_.get(), 1, code, uint8_t(per_), syms.data());
  }

  void fake(uint8_t type, uint8_t detail) {
    xcb_test_fake_input(c_.get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void click(uint8_t b, int times) {
    for (int i = 0; i < times; ++i) {
      fake(XCB_BUTTON_PRESS, b);
      fake(XCB_BUTTON_RELEASE, b);
    }
  }

  Status flush() {
    if (xcb_flush(c_.get()) <= 0 || xcb_connection_has_error(c_.get()))
      return fail(Error("input: the X connection was lost"));
    return ok();
  }

  std::unique_ptr<xcb_connection_t, ConnClose> c_;
  const xcb_window_t root_;
  int minCode_ = 8, maxCode_ = 255, per_ = 1;
  std::vector<Slot> slots_;
  uint64_t clock_ = 0;      // counts slot uses
  uint64_t textStart_ = 0;  // the count at the start of the current text
  std::map<uint32_t, std::pair<xcb_keycode_t, bool>> layout_;  // keysym -> code, with Shift
  xcb_keycode_t shift_ = 0;
};

}  // namespace

uint32_t keysymFor(char32_t cp) {
  switch (cp) {
    case U'\n': case U'\r': return 0xff0d;  // Return
    case U'\t': return 0xff09;              // Tab
    case U'\b': return 0xff08;              // BackSpace
    default: break;
  }
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  if (cp < 0x100) return cp;
  return 0x01000000u | cp;
}

Result<std::unique_ptr<input::Backend>> openBackend(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (!name || !*name) return fail(Error("input: no X display (DISPLAY is not set)"));
  int screenNo = 0;
  xcb_connection_t* c = capture::x11::connectDisplay(name, &screenNo);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail(Error("input: cannot connect to X display " + quote(name)));
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) {
    xcb_disconnect(c);
    return fail(Error("input: the X server has no XTEST extension"));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return fail(Error("input: no such X screen"));
  }
  auto b = std::make_unique<Backend>(c, it.data->root);
  if (auto r = b->init(); !r) return fail(r.error());
  return std::unique_ptr<input::Backend>(std::move(b));
}

}  // namespace tazu::input::x11
