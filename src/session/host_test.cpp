// The host side on a session port in memory, with monitors in memory and the
// viewer played by the test: "granted" after the admission, and the control
// loop, which switches only to its own monitors and restarts only with the
// restart right it granted.
#include "session/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peer/crypto.h"
#include "peer/pins.h"
#include "session/password.h"
#include "session/prompt.h"
#include "support/channel.h"
#include "support/eventually.h"
#include "support/screens.h"
#include "support/session.h"
#include "support/tempdir.h"

namespace tazu::session {
namespace {

using capture::Display;

const std::string kPassword = "correct horse battery";
const Display kLeft{.ID = "LEFT", .Name = "Screen 1", .Width = 64, .Height = 48, .Primary = true};
const Display kRight{.ID = "RIGHT", .Name = "Screen 2", .X = 64, .Width = 64, .Height = 48};

const Fixed& fixedHash() {
  static const Fixed hash = HashFixed(kPassword).value();
  return hash;
}

// One host side, admitted with the fixed password and `rights`.
struct Hosting {
  explicit Hosting(Rights rights)
      : rights(rights),
        host(*port, Host::Needs{
                        .admission = Admission::Needs{.passwords = *passwords,
                                                      .pins = *pins,
                                                      .prompts = *prompts,
                                                      .unattended = [rights] { return rights; },
                                                      .displays = [this] { return screens.displays(); },
                                                      .codecs = [] { return std::vector<codec::Codec>{codec::Codec::Tiles}; }},
                        .fingerprints = [] { return std::pair<std::string, std::string>{"HOST-FP", "VIEWER-FP"}; },
                        .screen = Screen::Needs{.video = [this] { return &video.a(); },
                                                .linkEnded = [] { return false; },
                                                .displays = [this] { return screens.displays(); },
                                                .open = [this](const Display& d) { return screens.open(d); }},
                        .channel = [](std::string_view) -> peer::Channel* { return nullptr; },
                        .admit = [this](const Rights& r) { admitted = r; },
                        .start = [] {},
                        .ending = [this](const std::string&) { return ++endings > 0; },
                        .close = [this](std::string_view reason) {
                          closed = std::string(reason);
                          port->end("");
                        },
                        .restart = [this] {
                          ++restarts;
                          return ok();
                        },
                        .common = [this](const ctlMsg& m) { common.tryPush(m); },
                    }) {
    port->setRecord([](Info& i) { i.PeerID = "123456789"; });
    port->spawn([this](std::stop_token) { host.run(false, viewerKey); });
  }
  ~Hosting() {
    port->finish();
    video.stop();
  }

  // Plays the viewer's admission and returns "granted".
  std::optional<ctlMsg> admit() {
    std::optional<ctlMsg> c = port->nextSent();
    EXPECT_TRUE(c && c->Challenge) << "no challenge";
    if (!c || !c->Challenge) return std::nullopt;
    EXPECT_TRUE(port->receive(
        ctlMsg{.T = ctl::kHello, .Proofs = Proofs(kPassword, *c->Challenge, Binding("S1", "VIEWER-FP", "HOST-FP"))}));
    return port->nextSent();
  }

  const Rights rights;
  FakeClock clock;
  std::shared_ptr<test::SessionPort> port = std::make_shared<test::SessionPort>(clock);
  test::TempDir dir;
  std::unique_ptr<peer::Pins> pins = peer::LoadPins(dir / "pins.json").value();
  std::unique_ptr<Passwords> passwords = NewPasswords(fixedHash());
  std::unique_ptr<Prompts> prompts = NewPrompts(clock);
  std::string viewerKey = peer::Key::generate().Pub();
  test::Screens screens{{kLeft, kRight}};
  test::ChannelPair video{"video"};
  std::optional<Rights> admitted;  // run task, read after "granted"
  std::atomic<int> endings{0}, restarts{0};
  std::string closed;  // control loop, read after the end
  Queue<ctlMsg> common{16};
  Host host;
};

TEST(Host, GrantedFollowsTheExtrasAndNamesTheMonitorsAndCodec) {
  const Rights rights{.Files = true, .Clipboard = true};
  Hosting h(rights);
  std::optional<ctlMsg> granted = h.admit();
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, (ctlMsg{.T = ctl::kGranted,
                              .Rights = rights,
                              .Displays = {kLeft, kRight},
                              .Display = "LEFT",
                              .Codec = "tiles"}));
  EXPECT_EQ(h.admitted, rights);  // before "granted" went out
  const Info now = h.port->snapshot();
  EXPECT_EQ(now.State, kConnected);
  EXPECT_EQ(now.Display, "LEFT");
}

// The control loop switches only to a monitor of its own and confirms it;
// a restart without the right is ignored; what it does not handle itself
// goes to the handling both sides share, in order.
TEST(Host, TheControlLoopKeepsToWhatItGranted) {
  Hosting h(Rights{.Control = false, .Restart = false});
  ASSERT_TRUE(h.admit());
  ASSERT_TRUE(h.port->receive(ctlMsg{.T = ctl::kDisplay, .Display = "NONESUCH"}));
  ASSERT_TRUE(h.port->receive(ctlMsg{.T = ctl::kRestart}));
  ASSERT_TRUE(h.port->receive(ctlMsg{.T = ctl::kDisplay, .Display = "RIGHT"}));
  ASSERT_TRUE(h.port->receive(ctlMsg{.T = ctl::kChat, .Text = "marker"}));
  // The first thing sent after "granted" confirms RIGHT: nothing for the others.
  std::optional<ctlMsg> next = h.port->nextSent();
  ASSERT_TRUE(next);
  // It carries the mark of the new monitor's frames: the first switch's is 1.
  EXPECT_EQ(*next, (ctlMsg{.T = ctl::kDisplay, .Display = "RIGHT", .Stream = 1}));
  std::optional<ctlMsg> marker = h.common.pop(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Text, "marker");
  EXPECT_EQ(h.port->snapshot().Display, "RIGHT");
  EXPECT_EQ(h.restarts, 0);
  EXPECT_EQ(h.endings, 0);
  EXPECT_TRUE(test::eventually([&] { return h.screens.opened() == std::vector<std::string>{"LEFT", "RIGHT"}; }));
}

TEST(Host, ARestartWithTheRightTellsTheViewerClosesAndRestarts) {
  Hosting h(Rights{.Restart = true});
  ASSERT_TRUE(h.admit());
  ASSERT_TRUE(h.port->receive(ctlMsg{.T = ctl::kRestart}));
  std::optional<ctlMsg> told = h.port->nextSent();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->T, ctl::kRestarting);
  // The pause before closing runs on the session's clock.
  EXPECT_TRUE(test::eventually(h.clock, 100ms, [&] { return h.restarts == 1; }));
  EXPECT_EQ(h.endings, 1);
  EXPECT_EQ(h.port->waitEnded(), "");
  EXPECT_EQ(h.closed, "restart");
}

}  // namespace
}  // namespace tazu::session
