// The host's screen on a session port in memory, with monitors in memory and
// the "video" channel as a pair of channels in memory: pictures go out, a
// switch opens the new monitor, a monitor that goes is replaced by the first
// one left, and the fourth capture failure ends the session.
#include "session/screen.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/channel.h"
#include "support/eventually.h"
#include "support/screens.h"
#include "support/session.h"

namespace tazu::session {
namespace {

using capture::Display;

const Display kLeft{.ID = "LEFT", .Name = "Screen 1", .Width = 64, .Height = 48, .Primary = true};
const Display kRight{.ID = "RIGHT", .Name = "Screen 2", .X = 64, .Width = 64, .Height = 48};

// One video task showing `first`, until the port finishes.
struct Showing {
  explicit Showing(const Display& first, bool failOpens = false) {
    screens.failOpens(failOpens);
    port->setRecord([&](Info& i) {
      i.Displays = std::vector<Display>{kLeft, kRight};
      i.Display = first.ID;
    });
    EXPECT_TRUE(video.b().onMessage([this](std::span<const uint8_t>, bool) {
      ++messages;
      arrived.set();
    }));
    port->spawn([this, first](std::stop_token st) {
      screen.run(st, codec::Codec::Tiles, first);
      ran.set();
    });
  }
  ~Showing() {
    port->finish();
    video.stop();
  }

  FakeClock clock;
  std::shared_ptr<test::SessionPort> port = std::make_shared<test::SessionPort>(clock);
  test::Screens screens{{kLeft, kRight}};
  test::ChannelPair video{"video"};
  std::atomic<size_t> messages{0};
  Event arrived, ran;
  Screen screen{*port, Screen::Needs{.video = [this] { return &video.a(); },
                                     .linkEnded = [] { return false; },
                                     .displays = [this] { return screens.displays(); },
                                     .open = [this](const Display& d) { return screens.open(d); }}};
};

TEST(Screen, PicturesGoOutAndASwitchOpensTheOtherMonitor) {
  Showing s(kLeft);
  ASSERT_TRUE(s.arrived.wait(std::chrono::steady_clock::now() + 20s)) << "no picture";
  ASSERT_TRUE(s.screen.show(kRight, {}));
  EXPECT_TRUE(test::eventually([&] { return s.screens.opened().size() == 2; }));
  EXPECT_EQ(s.screens.opened(), (std::vector<std::string>{"LEFT", "RIGHT"}));
  // Once the video task has ended, a switch fails at once instead of waiting.
  s.port->finish();
  EXPECT_TRUE(s.ran.isSet());
  EXPECT_FALSE(s.screen.show(kLeft, {}));
}

TEST(Screen, AMonitorThatGoesIsReplacedByTheFirstOneLeft) {
  Showing s(kRight);
  ASSERT_TRUE(s.arrived.wait(std::chrono::steady_clock::now() + 20s)) << "no picture";
  s.screens.setMonitors({kLeft});
  // The retry waits on the session's clock.
  EXPECT_TRUE(test::eventually(s.clock, 100ms, [&] { return s.screens.opened().size() == 2; }));
  EXPECT_EQ(s.screens.opened(), (std::vector<std::string>{"RIGHT", "LEFT"}));
  const Info now = s.port->snapshot();
  EXPECT_EQ(now.Displays, std::vector<Display>{kLeft});
  EXPECT_EQ(now.Display, "LEFT");
  std::optional<ctlMsg> told = s.port->nextSent();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, (ctlMsg{.T = ctl::kDisplay, .Display = "LEFT", .Stream = 1}));
}

TEST(Screen, TheFourthCaptureFailureEndsTheSession) {
  Showing s(kLeft, /*failOpens=*/true);
  EXPECT_TRUE(test::eventually(s.clock, 250ms, [&] { return s.ran.isSet(); }));
  EXPECT_EQ(s.port->waitEnded(), kScreenNotShared);
  EXPECT_EQ(s.screens.opened().size(), 4u);
  std::optional<ctlMsg> told = s.port->nextSent();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, (ctlMsg{.T = ctl::kDenied, .Reason = std::string(kScreenNotShared)}));
}

}  // namespace
}  // namespace tazu::session
