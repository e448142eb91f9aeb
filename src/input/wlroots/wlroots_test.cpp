// Injection on a real wlroots desktop: headless sway as nobody and the test
// client, which reports the keys (with their text), buttons and wheel
// turns it receives.
#include "input/wlroots/wlroots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "support/sway.h"
#include "support/wlclient.h"

namespace tazu::input::wlroots {
namespace {

using namespace std::chrono_literals;
using test::Sway;
using test::WlClient;

class WlrootsInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveProgram("sway") || !test::haveProgram("setpriv")) GTEST_SKIP() << "sway is not installed";
    // The keymap the backend builds: German, for its AltGr level.
    const char* old = std::getenv("XKB_DEFAULT_LAYOUT");
    oldLayout_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XKB_DEFAULT_LAYOUT", "de", 1);
    sway_ = std::make_unique<Sway>(std::vector<Sway::Output>{{640, 480, 0, 0}, {320, 240, 640, 0}});
  }
  void TearDown() override {
    if (oldLayout_) ::setenv("XKB_DEFAULT_LAYOUT", oldLayout_->c_str(), 1);
    else ::unsetenv("XKB_DEFAULT_LAYOUT");
  }

  std::unique_ptr<Injector> injector(const capture::Display& d) {
    auto b = openBackend(sway_->display());
    if (!b) {
      ADD_FAILURE() << b.error().text();
      return nullptr;
    }
    return std::make_unique<Injector>(d, std::move(*b), nullptr);
  }

  // A client on the output `name`, drawn at its size.
  std::unique_ptr<WlClient> clientOn(const std::string& name, int w, int h, bool motion = false) {
    sway_->msg({"focus", "output", name});
    auto c = std::make_unique<WlClient>(sway_->clientEnv(), motion);
    EXPECT_TRUE(c->waitDrawn(w, h, 30s)) << c->err();
    return c;
  }

  // Waits until the client has the keyboard (it binds its wl_keyboard only
  // once the seat has one, which our virtual keyboard gives it).
  static void waitFocus(const WlClient& c) {
    ASSERT_FALSE(c.waitFor([](const Json& j) { return j.value("focus", false); }, 30s).is_null())
        << "the client never got the keyboard";
  }

  // Moves the pointer until the client reports motion that `seen` accepts.
  // A client binds its pointer only after the seat gained one (our virtual
  // pointer), so the first motion may come before it listens.
  static bool pointAt(Injector& inj, const WlClient& c, const Event& move, const std::function<bool(const Json&)>& seen,
                      size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!inj.Apply(move)) return false;
      if (!c.waitFor(seen, 200ms, from).is_null()) return true;
    }
    return false;
  }
  static bool anyMotion(const Json& j) { return j.value("motion", false); }

  // The text of the key presses from report `from` on, once it is `want`
  // or 30 s passed.
  static std::string typed(const WlClient& c, const std::string& want, size_t from = 0) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      out.clear();
      auto all = c.reports();
      for (size_t i = from; i < all.size(); ++i) {
        const Json& j = all[i];
        if (!j.contains("key") || !j.value("down", false)) continue;
        std::string t = j.value("text", "");
        if (t.empty()) continue;
        out += t;
      }
      if (out == want) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  std::unique_ptr<Sway> sway_;
  std::optional<std::string> oldLayout_;
};

const capture::Display kFirst{.ID = "HEADLESS-1", .X = 0, .Y = 0, .Width = 640, .Height = 480};
const capture::Display kSecond{.ID = "HEADLESS-2", .X = 640, .Y = 0, .Width = 320, .Height = 240};

Event ev(std::string_view type) { return Event{.Type = std::string(type)}; }
Event key(std::string_view code, bool down) { return Event{.Type = "key", .Code = std::string(code), .Down = down}; }

TEST_F(WlrootsInputTest, ClicksLandWhereTheViewerPointsOnEitherOutput) {
  struct Case {
    const capture::Display* d;
    double x, y;
    int64_t button;
    int wantX, wantY, wantButton;  // window position and GTK's button number
  };
  const Case cases[] = {
      {&kFirst, 0.5, 0.25, 0, 319, 119, 1},
      {&kFirst, 1.0, 1.0, 2, 639, 479, 3},
      {&kSecond, 0.5, 0.5, 1, 159, 119, 2},  // second output: the layout offset counts
  };
  auto first = clientOn("HEADLESS-1", 640, 480, true);
  auto second = clientOn("HEADLESS-2", 320, 240, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d->ID + " " + std::to_string(c.x) + "," + std::to_string(c.y));
    WlClient& client = c.d == &kFirst ? *first : *second;
    auto inj = injector(*c.d);
    ASSERT_TRUE(inj);
    const size_t from = client.reports().size();
    Event move = ev(kMove);
    move.X = c.x, move.Y = c.y;
    auto atPoint = [&](const Json& j) {
      return j.value("motion", false) && j.value("x", -1.0) == c.wantX && j.value("y", -1.0) == c.wantY;
    };
    ASSERT_TRUE(pointAt(*inj, client, move, atPoint, from)) << "the pointer never reached the point";
    Event down = ev(kDown);
    down.X = c.x, down.Y = c.y, down.Button = c.button;
    Event up = down;
    up.Type = kUp;
    ASSERT_TRUE(inj->Apply(down));
    ASSERT_TRUE(inj->Apply(up));
    auto pressed = client.waitFor([&](const Json& j) { return j.contains("button") && j.value("down", false); },
                                  30s, from);
    ASSERT_FALSE(pressed.is_null()) << "no press arrived";
    EXPECT_EQ(pressed["button"], c.wantButton);
    EXPECT_EQ(pressed["x"], c.wantX);
    EXPECT_EQ(pressed["y"], c.wantY);
    EXPECT_FALSE(client.waitFor([&](const Json& j) { return j.contains("button") && !j.value("down", true); },
                                30s, from)
                     .is_null());
    EXPECT_TRUE(inj->Close());
  }
}

TEST_F(WlrootsInputTest, ShiftAltGrAndCharactersOutsideTheKeymap) {
  auto client = clientOn("HEADLESS-1", 640, 480);
  auto inj = injector(kFirst);
  ASSERT_TRUE(inj);
  waitFocus(*client);

  // Physical keys with the German layout: Shift+A, the key where US has Y
  // (z), AltGr+Q (@), and a plain digit.
  for (const Event& e : {key("ShiftLeft", true), key("KeyA", true), key("KeyA", false), key("ShiftLeft", false),
                         key("KeyY", true), key("KeyY", false), key("AltRight", true), key("KeyQ", true),
                         key("KeyQ", false), key("AltRight", false), key("Digit1", true), key("Digit1", false)})
    ASSERT_TRUE(inj->Apply(e));
  EXPECT_EQ(typed(*client, "Az@1"), "Az@1");

  // Text: characters of the layout (with Shift and AltGr levels) and ones
  // it lacks entirely, which need the temporary keymap.
  const size_t from = client->reports().size();
  const std::string text = "Grüße @{ 中文 😀Ω!";
  Event t = ev(kText);
  t.Text = text;
  ASSERT_TRUE(inj->Apply(t));
  EXPECT_EQ(typed(*client, text, from), text);

  // More unusual characters than spare key codes: several temporary maps.
  const size_t from2 = client->reports().size();
  std::string many;
  for (char32_t cp = 0x4e00; cp < 0x4e00 + 40; ++cp) {
    // UTF-8 of a three-byte character.
    many += char(0xe0 | (cp >> 12));
    many += char(0x80 | ((cp >> 6) & 0x3f));
    many += char(0x80 | (cp & 0x3f));
  }
  t.Text = many;
  ASSERT_TRUE(inj->Apply(t));
  EXPECT_EQ(typed(*client, many, from2), many);

  // And the usual keymap is back: a plain key types its own character.
  const size_t from3 = client->reports().size();
  ASSERT_TRUE(inj->Apply(key("KeyY", true)));
  ASSERT_TRUE(inj->Apply(key("KeyY", false)));
  EXPECT_EQ(typed(*client, "z", from3), "z");
  EXPECT_TRUE(inj->Close());
}

TEST_F(WlrootsInputTest, NothingStaysHeldAfterTheEnd) {
  auto client = clientOn("HEADLESS-1", 640, 480, true);
  auto inj = injector(kFirst);
  ASSERT_TRUE(inj);
  waitFocus(*client);
  Event move = ev(kMove);
  move.X = 0.5, move.Y = 0.5;
  ASSERT_TRUE(pointAt(*inj, *client, move, anyMotion));
  ASSERT_TRUE(inj->Apply(key("ShiftLeft", true)));
  Event down = ev(kDown);
  down.X = 0.5, down.Y = 0.5;
  ASSERT_TRUE(inj->Apply(down));
  // A second injector (another monitor shown) shares the devices: the
  // client keeps its keyboard while the first one lets go.
  auto next = injector(kFirst);
  ASSERT_TRUE(next);
  EXPECT_TRUE(inj->Close());

  auto released = [&](auto match) { return !client->waitFor(match, 30s).is_null(); };
  EXPECT_TRUE(released([](const Json& j) { return j.value("key", "") == "Shift_L" && !j.value("down", true); }));
  EXPECT_TRUE(released([](const Json& j) { return j.value("button", 0) == 1 && !j.value("down", true); }));

  // Shift is up for the devices too: a letter comes small.
  const size_t from = client->reports().size();
  ASSERT_TRUE(next->Apply(key("KeyA", true)));
  ASSERT_TRUE(next->Apply(key("KeyA", false)));
  EXPECT_EQ(typed(*client, "a", from), "a");
  EXPECT_TRUE(next->Close());
}

TEST_F(WlrootsInputTest, WheelNotchesBothWays) {
  auto client = clientOn("HEADLESS-1", 640, 480, true);
  auto inj = injector(kFirst);
  ASSERT_TRUE(inj);
  Event move = ev(kMove);
  move.X = 0.5, move.Y = 0.5;
  ASSERT_TRUE(pointAt(*inj, *client, move, anyMotion));
  Event wheel = ev(kWheel);
  wheel.DY = 2;
  wheel.DX = -1;
  ASSERT_TRUE(inj->Apply(wheel));
  // As from a real wheel: the same smooth distance per notch on both axes
  // (GTK makes 1.5 of wlroots' 15), down and to the left.
  double dy = 0, dx = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((dy <= 0 || dy != -2 * dx) && std::chrono::steady_clock::now() < deadline) {
    dy = dx = 0;
    for (const Json& j : client->reports()) {
      if (!j.contains("scroll")) continue;
      dy += j.value("dy", 0.0);
      dx += j.value("dx", 0.0);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(dy, 0);
  EXPECT_EQ(dy, -2 * dx);

  EXPECT_TRUE(inj->Close());
}

}  // namespace
}  // namespace tazu::input::wlroots
