// The viewer side on a session port in memory, with the host played by the
// test: the proofs in "hello", the check of the answer, the pictures that
// may come before "granted", and the control loop after it.
#include "session/viewer.h"

#include <gtest/gtest.h>

#include <thread>

#include "codec/encode.h"
#include "session/media_sink.h"
#include "session/password.h"
#include "support/channel.h"
#include "support/eventually.h"
#include "support/session.h"

namespace tazu::session {
namespace {

using capture::Display;
using codec::Codec;

const std::string kHostFP = "HOST-FP", kViewerFP = "VIEWER-FP";
const std::vector<Display> kMonitors = {{.ID = "LEFT", .Width = 320, .Height = 240, .Primary = true},
                                        {.ID = "RIGHT", .X = 320, .Width = 320, .Height = 240}};
const Rights kGranted{.Control = true, .Files = true};

class Frames final : public MediaSink {
 public:
  void Frame(std::string_view sid, const codec::EncodedFrame& f) override {
    std::lock_guard g(mu);
    seqs.emplace_back(std::string(sid), f.Seq);
    got.set();
  }
  void Audio(std::string_view, std::span<const int16_t>) override {}
  void Ended(std::string_view) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, uint32_t>> seqs;
  Event got;
};

// One viewer side on a thread of its own, from the link's coming up.
struct Viewing {
  explicit Viewing(std::string password = "one-time")
      : viewer(*port,
               Viewer::Needs{.fingerprints = [] { return std::pair{kViewerFP, kHostFP}; },
                             .channel = [this](std::string_view label) -> peer::Channel* {
                               return label == "video" ? &video.a() : nullptr;
                             },
                             .name = [] { return std::string("Viewer Laptop"); },
                             .media = &frames,
                             .hold = [this] { steps.push_back("hold"); },
                             .admit = [this](const Rights& r) {
                               steps.push_back("admit " + toJson(r).dump() + " in state " + port->snapshot().State);
                             },
                             .start = [this] { steps.push_back("start in state " + port->snapshot().State); }},
               std::move(password), {Codec::VP8, Codec::Tiles}) {
    port->setRecord([](Info& i) { i.State = std::string(kRinging); });
    runner = std::jthread([this] {
      viewer.run();
      ran.set();
    });
  }
  ~Viewing() {
    port->finish();
    video.stop();
  }

  // Sends the challenge and returns the "hello" that answers it.
  std::optional<ctlMsg> challenge(const Challenge& c) {
    EXPECT_TRUE(port->receive(ctlMsg{.T = ctl::kChallenge, .Challenge = c}));
    std::optional<ctlMsg> hello = port->nextSent();
    EXPECT_TRUE(hello && hello->T == ctl::kHello) << "no hello";
    return hello;
  }
  void waitRun() { EXPECT_TRUE(ran.wait(std::chrono::steady_clock::now() + 20s)) << "run did not return"; }

  FakeClock clock;
  std::shared_ptr<test::SessionPort> port = std::make_shared<test::SessionPort>(clock);
  test::ChannelPair video{"video"};
  Frames frames;
  std::vector<std::string> steps;  // run task only, read after `ran`
  Viewer viewer;
  Event ran;
  std::jthread runner;  // last
};

TEST(Viewer, HelloCarriesProofsForThisLinkAndTheCodecs) {
  auto host = NewPasswords(std::nullopt);
  Viewing v(host->OneTime());
  const Challenge c = host->Challenge();
  std::optional<ctlMsg> hello = v.challenge(c);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Name, "Viewer Laptop");
  EXPECT_EQ(hello->Codecs, (std::vector<std::string>{"vp8", "tiles"}));
  // The host binds the proofs with the viewer's fingerprint first.
  auto kind = host->Check(c, Binding("S1", kViewerFP, kHostFP), hello->Proofs, "123456789", false);
  ASSERT_TRUE(kind) << kind.error().text();
  EXPECT_EQ(*kind, kOneTimeKind);
  EXPECT_EQ(v.port->snapshot().State, kWaiting);
}

// Only a "granted" with rights and monitors admits; anything else ends the
// session with the host's reason, else "Denied"; silence ends it at the limit.
TEST(Viewer, OnlyAWholeGrantedAdmits) {
  struct Case {
    const char* what;
    std::optional<ctlMsg> answer;  // none: the host never answers
    const char* error;             // null: admitted
  } cases[] = {
      {"granted", ctlMsg{.T = ctl::kGranted, .Rights = kGranted, .Displays = kMonitors, .Display = "LEFT", .Codec = "vp8"},
       nullptr},
      {"granted without rights", ctlMsg{.T = ctl::kGranted, .Displays = kMonitors, .Display = "LEFT"}, "Denied"},
      {"granted without monitors", ctlMsg{.T = ctl::kGranted, .Rights = kGranted, .Display = "LEFT"}, "Denied"},
      {"denied with a reason", ctlMsg{.T = ctl::kDenied, .Reason = "Wrong password"}, "Wrong password"},
      {"denied without one", ctlMsg{.T = ctl::kDenied}, "Denied"},
      {"no answer", std::nullopt, "No answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Viewing v;
    ASSERT_TRUE(v.challenge(Challenge{.Nonce = "n", .OneTimeSalt = "s"}));
    if (c.answer) {
      // Something else first: the viewer waits on for its answer.
      ASSERT_TRUE(v.port->receive(ctlMsg{.T = ctl::kChat, .Text = "early"}));
      ASSERT_TRUE(v.port->receive(*c.answer));
    } else {
      v.clock.advance(Viewer::Needs{}.answer);
    }
    v.waitRun();
    const Info now = v.port->snapshot();
    if (!c.error) {
      EXPECT_EQ(now.State, kConnected);
      EXPECT_EQ(now.Rights, kGranted);
      EXPECT_EQ(now.Displays, kMonitors);
      EXPECT_EQ(now.Display, "LEFT");
      EXPECT_EQ(now.Codec, "vp8");
      // The extras are admitted before the page learns of the admission.
      EXPECT_EQ(v.steps, (std::vector<std::string>{"hold", "admit " + toJson(kGranted).dump() + " in state waiting",
                                                   "start in state connected"}));
    } else {
      EXPECT_EQ(v.port->waitEnded(), c.error);
      EXPECT_EQ(v.steps, std::vector<std::string>{"hold"});
    }
  }
}

TEST(Viewer, NoChallengeWithinTheLimitLosesTheConnection) {
  Viewing v;
  // The run task takes its deadline when it starts: the clock runs on until it has passed.
  EXPECT_TRUE(test::eventually(v.clock, Viewer::Needs{}.challenge, [&] { return v.ran.isSet(); }));
  EXPECT_EQ(v.port->waitEnded(), kConnectionLost);
}

// The host may send pictures as soon as it has granted, before the viewer
// has read "granted": the video hook is set before "hello" goes out.
TEST(Viewer, PicturesSentRightAfterHelloAreShown) {
  Viewing v;
  ASSERT_TRUE(v.challenge(Challenge{.Nonce = "n", .OneTimeSalt = "s"}));
  std::vector<uint8_t> data(100, 7);
  for (const Bytes& m : codec::packetize(1, Codec::VP8, true, 64, 48, data)) ASSERT_TRUE(v.video.b().send(m));
  ASSERT_TRUE(v.frames.got.wait(std::chrono::steady_clock::now() + 10s));
  std::lock_guard g(v.frames.mu);
  EXPECT_EQ(v.frames.seqs, (std::vector<std::pair<std::string, uint32_t>>{{"S1", 1}}));
}

// After admission the control loop follows the host: a monitor it
// confirms, a notice (cleaned), and "restarting", which ends the session
// without an error; what comes after the end is not applied.
TEST(Viewer, TheControlLoopFollowsTheHost) {
  Viewing v;
  ASSERT_TRUE(v.challenge(Challenge{.Nonce = "n", .OneTimeSalt = "s"}));
  ASSERT_TRUE(v.port->receive(
      ctlMsg{.T = ctl::kGranted, .Rights = kGranted, .Displays = kMonitors, .Display = "LEFT", .Codec = "vp8"}));
  v.waitRun();
  ASSERT_TRUE(v.port->receive(ctlMsg{.T = ctl::kDisplay, .Display = "RIGHT"}));
  ASSERT_TRUE(v.port->receive(ctlMsg{.T = ctl::kNotice, .Text = "  Ctrl+Alt+Del is not available  "}));
  ASSERT_TRUE(v.port->receive(ctlMsg{.T = ctl::kRestarting}));
  ASSERT_TRUE(v.port->receive(ctlMsg{.T = ctl::kDisplay, .Display = "LEFT"}));
  EXPECT_EQ(v.port->waitEnded(), "");
  EXPECT_EQ(v.port->snapshot().Display, "RIGHT");
  const Json notice = {{"sid", "S1"}, {"text", "Ctrl+Alt+Del is not available"}};
  EXPECT_EQ(v.port->events("notice"), std::vector<Json>{notice});
}

}  // namespace
}  // namespace tazu::session
