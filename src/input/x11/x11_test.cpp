// Injection into a real X server: Xvfb split into two monitors, and a second
// X client that records what reaches its window, the way an application
// would see it (key codes translated through the keyboard mapping it reads
// again on every MappingNotify).
#include <poll.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "capture/x11/connect.h"
#include "input/input.h"
#include "input/x11/x11.h"
#include "support/eventually.h"
#include "support/xvfb.h"

namespace tazu::input {
namespace {

using namespace std::chrono_literals;
using test::Xvfb;

// Replies and events from xcb are malloc'ed and belong to the caller, so the pointer frees with
// std::free. A null reply is fine here, since unique_ptr does not call its deleter on null.
template <class T>
std::unique_ptr<T, decltype(&std::free)> own(T* p) {
  return {p, &std::free};
}

// A window of another client at a fixed place, with the keyboard focus,
// that records the events it receives.
class Recorder {
 public:
  struct Got {
    uint8_t type;    // XCB_KEY_PRESS, XCB_BUTTON_PRESS, ...
    uint8_t detail;  // key code or button
    int x, y;        // window position of the event
    uint32_t sym;    // key events: the keysym of the code in the first column
  };

  // Returns only once the window is mapped and focused on the server, so a key injected from
  // another connection afterwards finds it.
  Recorder(const std::string& display, int x, int y, int w, int h) {
    c_ = capture::x11::connectDisplay(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X");
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    // The values must stand in the order of the mask bits: back pixel, override-redirect, event
    // mask. Override-redirect keeps a window manager from moving the window or delaying its
    // mapping, so it stays at the coordinates the tests compute with.
    uint32_t values[] = {s->white_pixel, 1,
                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, win_);
    sync();
    // The server answers a focus request with a Match error when the window is not viewable, so
    // the window is mapped first.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win_, XCB_CURRENT_TIME);
    sync();
    readMapping();
  }
  ~Recorder() { xcb_disconnect(c_); }

  // Events until `n` of the given types arrived, or 5 s passed.
  std::vector<Got> take(size_t n, std::initializer_list<uint8_t> types) {
    std::vector<Got> out;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      // Looks at xcb's own queue before sleeping on the socket: a reply read in readMapping may
      // have pulled events into that queue, and the descriptor would not become readable for them.
      auto* ev = xcb_poll_for_event(c_);
      if (!ev) {
        // The 50 ms limit brings the loop back to check the deadline even when the server sends
        // nothing.
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      auto free = own(ev);
      // The top bit marks events made with SendEvent; the remaining bits are the event type.
      uint8_t t = ev->response_type & 0x7f;
      if (t == XCB_MAPPING_NOTIFY) {
        // MappingNotify reaches every client without being selected. Rereading here, in stream
        // order, means that the key events after it are translated with the new characters. The
        // reply holds the mapping as it is now, which may already include later changes.
        readMapping();
        continue;
      }
      // Events of other types are dropped for good; a later take cannot get them back.
      if (std::find(types.begin(), types.end(), t) == types.end()) continue;
      if (t == XCB_KEY_PRESS || t == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        // The state is that from just before the event, so the press of Shift itself is still
        // looked up without Shift, and the letter after it with Shift.
        out.push_back({t, k->detail, k->event_x, k->event_y, symOf(k->detail, k->state & XCB_MOD_MASK_SHIFT)});
      } else if (t == XCB_BUTTON_PRESS || t == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        out.push_back({t, b->detail, b->event_x, b->event_y, 0});
      }
    }
    return out;
  }

  // The text that the key presses received so far type (Shift presses
  // count as events but type nothing).
  std::string typed(size_t presses) {
    std::string s;
    // If fewer presses arrive in time the string is just shorter, and the caller's comparison
    // fails.
    for (const Got& g : take(presses, {XCB_KEY_PRESS})) {
      uint32_t sym = g.sym;
      // Undoes keysymFor: 東 is U+6771, sent as 0x01006771, and the low 24 bits give it back; ü is
      // plain 0xfc and passes through unchanged.
      char32_t cp = (sym & 0xff000000u) == 0x01000000u ? char32_t(sym & 0xffffff)
                    : sym == 0xff0d                    ? U'\n'
                    : sym == 0xffe1                    ? 0  // Shift
                                                       : char32_t(sym);
      if (cp == 0) continue;
      appendUtf8(cp, s);
    }
    return s;
  }

  xcb_connection_t* conn() { return c_; }

 private:
  // The reply comes only after the server has handled all earlier requests of this connection.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  // Asks for all key codes at once; with the usual range of 8 to 255 the count is 248, which fits
  // the protocol's one byte.
  void readMapping() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    auto r = own(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    map_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
  }
  // The keysym of the first or, with Shift, the second column (a second
  // column of NoSymbol repeats the first, as Xlib does).
  uint32_t symOf(uint8_t code, bool shift) const {
    // The table holds per_ keysyms for each code, starting at min_: with min_ 8 and per_ 7, code
    // 38 starts at index 30 * 7 = 210.
    size_t i = size_t(code - min_) * per_;
    if (i >= map_.size()) return 0;
    uint32_t lower = map_[i], upper = per_ > 1 ? map_[i + 1] : 0;
    return shift && upper ? upper : lower;
  }

  xcb_connection_t* c_;
  xcb_window_t win_;
  int min_ = 8, per_ = 1;
  std::vector<xcb_keysym_t> map_;
};

// Position on the root window, across both monitors, and the mask of held buttons and modifiers.
struct PointerState {
  int x, y;
  uint16_t mask;
};
PointerState pointer(xcb_connection_t* c) {
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto r = own(xcb_query_pointer_reply(c, xcb_query_pointer(c, s->root), nullptr));
  return {r->root_x, r->root_y, r->mask};
}
// Whether `cond` holds within 2 s (the injector's connection and the
// checking one are served independently).
using test::eventually;
bool anyKeyDown(xcb_connection_t* c) {
  auto r = own(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  // The reply is a bitmap with one bit per key code, so a byte other than zero means that a key is
  // down.
  for (uint8_t b : r->keys)
    if (b) return true;
  return false;
}

// All tests share one X server, so what a test changes there, such as the keyboard layout, carries
// over to the next one.
class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new Xvfb(3840, 1080);
    x_->setMonitors({{"LEFT", 0, 0, 1920, 1080, true}, {"RIGHT", 1920, 0, 1920, 1080, false}});
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  // The monitor with an offset: a position that ignored X = 1920 would land on the left one and be
  // noticed.
  static capture::Display right() { return {.ID = "RIGHT", .X = 1920, .Y = 0, .Width = 1920, .Height = 1080}; }
  // Passes the display by name, so DISPLAY plays no part in these tests.
  std::unique_ptr<Injector> injector(const capture::Display& d) {
    auto b = x11::openBackend(x_->display());
    EXPECT_TRUE(b) << b.error().text();
    return std::make_unique<Injector>(d, std::move(*b), nullptr);
  }
  static Xvfb* x_;
};
Xvfb* X11Input::x_ = nullptr;

TEST_F(X11Input, PointerLandsOnTheShownMonitorsPixel) {
  Recorder rec(x_->display(), 0, 0, 10, 10);
  auto inj = injector(right());
  struct Case {
    double x, y;
    int wantX, wantY;
  };
  // Fractions span the first to the last pixel: 0.5 * 1919 = 959.5 is expected as 959, and 1 as
  // 1919, which is 3839 on the root. Values outside 0 to 1 are expected at the nearest edge.
  for (Case c : {Case{0, 0, 1920, 0}, Case{0.5, 0.5, 1920 + 959, 539}, Case{1, 1, 3839, 1079},
                 Case{1.5, -3, 3839, 0}}) {
    ASSERT_TRUE(inj->Apply({.Type = "move", .X = c.x, .Y = c.y}));
    // The injector's connection and this one are served independently.
    auto p = pointer(rec.conn());
    for (int i = 0; i < 100 && (p.x != c.wantX || p.y != c.wantY); ++i) {
      std::this_thread::sleep_for(10ms);
      p = pointer(rec.conn());
    }
    EXPECT_EQ(p.x, c.wantX) << c.x << "," << c.y;
    EXPECT_EQ(p.y, c.wantY) << c.x << "," << c.y;
  }
  ASSERT_TRUE(inj->Close());
}

TEST_F(X11Input, ClicksAndWheelReachTheWindowUnderThePointer) {
  // The window covers (2000, 100)-(2200, 300) of the right monitor.
  Recorder rec(x_->display(), 2000, 100, 200, 200);
  auto inj = injector(right());
  // The inverse of that scaling: root pixel (2100, 200), which is (100, 100) inside the window.
  const double fx = (2100 - 1920) / 1919.0, fy = 200 / 1079.0;
  ASSERT_TRUE(inj->Apply({.Type = "down", .X = fx, .Y = fy, .Button = 2}));
  ASSERT_TRUE(inj->Apply({.Type = "up", .X = fx, .Y = fy, .Button = 2}));
  // Carries no position, so it lands where the click left the pointer. The backend sends the
  // vertical notches before the horizontal ones, and the expected list relies on that order.
  ASSERT_TRUE(inj->Apply({.Type = "wheel", .DX = -1, .DY = 2}));
  auto got = rec.take(8, {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE});
  ASSERT_EQ(got.size(), 8u);
  std::vector<std::pair<uint8_t, uint8_t>> seen;
  for (auto& g : got) seen.push_back({g.type, g.detail});
  std::vector<std::pair<uint8_t, uint8_t>> want = {
      {XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3},  // right button
      {XCB_BUTTON_PRESS, 5}, {XCB_BUTTON_RELEASE, 5},  // two notches down
      {XCB_BUTTON_PRESS, 5}, {XCB_BUTTON_RELEASE, 5},
      {XCB_BUTTON_PRESS, 6}, {XCB_BUTTON_RELEASE, 6},  // one notch left
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(got[0].x, 100);
  EXPECT_EQ(got[0].y, 100);
  ASSERT_TRUE(inj->Close());
}

TEST_F(X11Input, KeysFollowTheHostsLayout) {
  struct Case {
    const char* layout;
    const char* code;
    uint32_t sym;
  };
  // The code names a physical key, and the character depends on the server's layout: KeyY gives z
  // on a German one.
  for (Case c : {Case{"us", "KeyY", 'y'}, Case{"de", "KeyY", 'z'}, Case{"de", "Semicolon", 0xf6 /* ö */},
                 Case{"fr", "KeyQ", 'a'}, Case{"us", "KeyQ", 'q'}}) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.code);
    // Set before the recorder connects, so that its first reading of the mapping already has this
    // layout.
    ASSERT_EQ(x_->runWith({"setxkbmap", "-layout", c.layout}), 0);
    Recorder rec(x_->display(), 0, 0, 50, 50);
    auto inj = injector(right());
    ASSERT_TRUE(inj->Apply({.Type = "key", .Code = c.code, .Down = true}));
    ASSERT_TRUE(inj->Apply({.Type = "key", .Code = c.code, .Down = false}));
    auto got = rec.take(1, {XCB_KEY_PRESS});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sym, c.sym);
    ASSERT_TRUE(inj->Close());
  }
  // The server outlives this test, so the layout goes back for those that follow.
  ASSERT_EQ(x_->runWith({"setxkbmap", "-layout", "us"}), 0);
}

TEST_F(X11Input, TextTypesAnyCharacterAndTheMappingIsRestored) {
  Recorder rec(x_->display(), 0, 0, 50, 50);
  // Reads the mapping from the server each time rather than using the recorder's copy, which
  // changes only while events are taken.
  auto mappingNow = [&] {
    const xcb_setup_t* s = xcb_get_setup(rec.conn());
    auto r = own(xcb_get_keyboard_mapping_reply(
        rec.conn(), xcb_get_keyboard_mapping(rec.conn(), s->min_keycode, uint8_t(s->max_keycode - s->min_keycode + 1)),
        nullptr));
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(r.get());
    return std::vector<xcb_keysym_t>(k, k + xcb_get_keyboard_mapping_keysyms_length(r.get()));
  };
  const auto before = mappingNow();
  auto inj = injector(right());
  // Characters of the layout (with and without Shift), others through
  // borrowed codes, and a line feed as the Return key.
  const std::string text = "Grüße 東京 ✓ Abc\n";
  ASSERT_TRUE(inj->Apply({.Type = "text", .Text = text}));
  // 15 characters and two Shift presses make 17 key presses. On a US layout ü, ß, 東, 京 and ✓ have
  // no key of their own and go through borrowed codes.
  EXPECT_EQ(rec.typed(codePoints(text) + 2), text);  // + the Shift of "G" and "A"
  ASSERT_TRUE(inj->Close());
  // Needs no waiting: the backend's close restores the codes and then waits for a reply before it
  // disconnects.
  EXPECT_EQ(mappingNow(), before);
  EXPECT_FALSE(anyKeyDown(rec.conn()));
}

TEST_F(X11Input, NothingStaysHeldAfterClose) {
  Recorder rec(x_->display(), 0, 0, 50, 50);
  auto inj = injector(right());
  ASSERT_TRUE(inj->Apply({.Type = "key", .Code = "ShiftLeft", .Down = true}));
  ASSERT_TRUE(inj->Apply({.Type = "key", .Code = "ControlRight", .Down = true}));
  ASSERT_TRUE(inj->Apply({.Type = "down", .X = 0.5, .Y = 0.5, .Button = 0}));
  ASSERT_TRUE(inj->Apply({.Type = "down", .X = 0.5, .Y = 0.5, .Button = 1}));
  // Waits until the presses have taken effect; otherwise the checks after Close could pass because
  // nothing had been held yet.
  EXPECT_TRUE(eventually([&] { return anyKeyDown(rec.conn()); }));
  // Buttons 0 and 1 are X buttons 1 and 2; both bits must be set at the same time.
  EXPECT_TRUE(eventually([&] {
    return (pointer(rec.conn()).mask & (XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2)) ==
           (XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2);
  }));
  ASSERT_TRUE(inj->Close());
  EXPECT_FALSE(anyKeyDown(rec.conn()));
  EXPECT_EQ(pointer(rec.conn()).mask & (XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 |
                                        XCB_KEY_BUT_MASK_BUTTON_3),
            0);
}

TEST_F(X11Input, OpenUsesTheDisplayOfThisProcess) {
  ::setenv("DISPLAY", x_->display().c_str(), 1);
  // No display name is given here, so the connection has to come from the environment.
  auto inj = Open(right(), nullptr);
  ASSERT_TRUE(inj) << inj.error().text();
  ASSERT_TRUE((*inj)->Apply({.Type = "move", .X = 0, .Y = 0}));
  ASSERT_TRUE((*inj)->Close());
  ::setenv("DISPLAY", ":0.bad", 1);
  // With no argument the backend reads DISPLAY, which now names a screen that is not a number.
  auto bad = x11::openBackend();
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // quoted display name open.
  EXPECT_EQ(bad.error().text().rfind("input: cannot connect to X display", 0), 0u) << bad.error().text();
}

}  // namespace
}  // namespace tazu::input
