// Input on a real headless GNOME desktop: the injector through Mutter's
// remote desktop, seen by a Wayland client.
#include "input/mutter/mutter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/desktop.h"
#include "input/input.h"
#include "support/gnome.h"
#include "support/wlclient.h"

namespace tazu::input {
namespace {

using namespace std::chrono_literals;
using test::Gnome;
using test::WlClient;

Event key(const char* code, bool down) { return {.Type = std::string(kKey), .Code = code, .Down = down}; }

// The text of every key press reported from `from` on, in order.
std::string typed(const WlClient& c, size_t from = 0) {
  std::string out;
  auto all = c.reports();
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].contains("key") && all[i].value("down", false)) out += all[i].value("text", "");
  return out;
}

// Waits until the presses from `from` on have typed `want`.
bool waitTyped(const WlClient& c, const std::string& want, size_t from = 0) {
  c.waitFor([&](const Json&) { return typed(c, from) == want; }, 30s, from);
  return typed(c, from) == want;
}

class MutterInput : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = std::make_unique<Gnome>(std::vector<Gnome::Monitor>{{640, 480}, {800, 600}});
    g_->use();
    ASSERT_EQ(desktop::Current().kind, desktop::Kind::Mutter);
    client_ = std::make_unique<WlClient>(g_->env());
    // The window goes full screen on one of the two monitors; the injector
    // is opened on that one (on the right one its origin is not 0, 0).
    Json ready = client_->waitFor([](const Json& j) { return j.contains("ready"); }, 60s);
    ASSERT_FALSE(ready.is_null()) << client_->err() << g_->log();
    shown_ = ready.value("width", 0) == 800 ? kRight : kLeft;
    ASSERT_EQ(ready.value("width", 0), shown_.Width) << ready.dump();
    auto inj = Open(shown_, nullptr);
    ASSERT_TRUE(inj) << inj.error().text();
    inj_ = std::move(*inj);
  }
  void TearDown() override {
    if (inj_) inj_->Close();
  }

  const capture::Display kLeft{.ID = "Meta-0", .X = 0, .Y = 0, .Width = 640, .Height = 480, .Primary = true};
  const capture::Display kRight{.ID = "Meta-1", .X = 640, .Y = 0, .Width = 800, .Height = 600};
  capture::Display shown_;
  std::unique_ptr<Gnome> g_;
  std::unique_ptr<WlClient> client_;
  std::unique_ptr<Injector> inj_;
};

TEST_F(MutterInput, AClickLandsOnThePixelAndTheWheelTurns) {
  ASSERT_TRUE(inj_->Apply({.Type = std::string(kDown), .X = 0.25, .Y = 0.75, .Button = 2}));
  ASSERT_TRUE(inj_->Apply({.Type = std::string(kUp), .X = 0.25, .Y = 0.75, .Button = 2}));
  Json press = client_->waitFor([](const Json& j) { return j.contains("button") && j.value("down", false); }, 30s);
  ASSERT_FALSE(press.is_null()) << client_->err();
  EXPECT_EQ(press.value("button", 0), 3);  // right
  // The fraction's pixel of the monitor the window covers.
  EXPECT_NEAR(press.value("x", -1.0), int(0.25 * (shown_.Width - 1)), 1) << press.dump();
  EXPECT_NEAR(press.value("y", -1.0), int(0.75 * (shown_.Height - 1)), 1) << press.dump();
  EXPECT_FALSE(
      client_->waitFor([](const Json& j) { return j.contains("button") && !j.value("down", true); }, 30s).is_null());

  ASSERT_TRUE(inj_->Apply({.Type = std::string(kWheel), .DY = 2}));
  ASSERT_TRUE(inj_->Apply({.Type = std::string(kWheel), .DX = -1}));
  // GTK reports a discrete turn as its direction or as a smooth one.
  EXPECT_FALSE(client_->waitFor([](const Json& j) {
    return j.value("scroll", "") == "down" || (j.value("scroll", "") == "smooth" && j.value("dy", 0.0) > 0);
  }, 30s).is_null()) << Json(client_->reports()).dump();
  EXPECT_FALSE(client_->waitFor([](const Json& j) {
    return j.value("scroll", "") == "left" || (j.value("scroll", "") == "smooth" && j.value("dx", 0.0) < 0);
  }, 30s).is_null());
}

TEST_F(MutterInput, KeysWithShiftAndTextByKeysymArriveWhole) {
  for (const Event& e : {key("KeyH", true), key("KeyH", false), key("ShiftLeft", true), key("KeyI", true),
                         key("KeyI", false), key("Digit1", true), key("Digit1", false), key("ShiftLeft", false),
                         key("Space", true), key("Space", false)})
    ASSERT_TRUE(inj_->Apply(e));
  ASSERT_TRUE(waitTyped(*client_, "hI! ")) << typed(*client_);

  const size_t from = client_->reports().size();
  // By keysym: the compositor finds the key and the level (Shift) itself.
  ASSERT_TRUE(inj_->Apply({.Type = std::string(kText), .Text = "aZ?~"}));
  EXPECT_TRUE(waitTyped(*client_, "aZ?~", from)) << typed(*client_, from);
}

TEST_F(MutterInput, NothingStaysHeldWhenTheInjectorCloses) {
  ASSERT_TRUE(inj_->Apply(key("ShiftLeft", true)));
  ASSERT_TRUE(inj_->Apply({.Type = std::string(kDown), .X = 0.5, .Y = 0.5, .Button = 0}));
  ASSERT_FALSE(client_->waitFor([](const Json& j) { return j.contains("button"); }, 30s).is_null());
  ASSERT_TRUE(inj_->Close());
  inj_.reset();
  EXPECT_FALSE(client_->waitFor([](const Json& j) { return j.value("key", "") == "Shift_L" && !j.value("down", true); },
                                30s)
                   .is_null());
  EXPECT_FALSE(
      client_->waitFor([](const Json& j) { return j.contains("button") && !j.value("down", true); }, 30s).is_null());
}

TEST_F(MutterInput, CtrlAltDeleteGoesThroughTheRemoteDesktop) {
  ASSERT_TRUE(inj_->Apply({.Type = std::string(kSas)}));
  Json del = client_->waitFor([](const Json& j) { return j.value("key", "") == "Delete" && j.value("down", false); },
                              30s);
  ASSERT_FALSE(del.is_null()) << client_->err();
  auto mods = del.value("mods", Json::array());
  EXPECT_NE(std::ranges::find(mods, "control"), mods.end()) << del.dump();
  EXPECT_NE(std::ranges::find(mods, "alt"), mods.end()) << del.dump();
  // And let go again.
  EXPECT_FALSE(client_->waitFor([](const Json& j) { return j.value("key", "") == "Control_L" && !j.value("down", true); },
                                30s)
                   .is_null());
}

}  // namespace
}  // namespace tazu::input
