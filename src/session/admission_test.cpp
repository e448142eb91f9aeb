// The host's admission of a viewer, run against a session port in memory:
// the challenge, the proofs bound to the link, the lock-out, the prompt,
// the rights, the monitors and the codec. The viewer's side is played by
// the test with the real proofs.
#include "session/admission.h"

#include <gtest/gtest.h>

#include <thread>

#include "peer/crypto.h"
#include "peer/pins.h"
#include "session/password.h"
#include "session/prompt.h"
#include "session/manager.h"
#include "support/session.h"
#include "support/tempdir.h"

namespace tazu::session {
namespace {

using capture::Display;
using codec::Codec;

const std::string kFixedPassword = "correct horse battery";
const std::string kViewerID = "123456789";
// The link's certificate fingerprints as each side sees them.
const std::string kHostFP = "HOST-FP", kViewerFP = "VIEWER-FP";

const Rights kUnattended{.Control = false, .Files = true, .Clipboard = false, .Sound = true, .Print = false,
                         .Restart = true};
const std::vector<Display> kMonitors = {{.ID = "LEFT", .Name = "Screen 1", .Width = 320, .Height = 240, .Primary = true},
                                        {.ID = "RIGHT", .Name = "Screen 2", .X = 320, .Width = 320, .Height = 240}};

// The fixed password's hash, made once: scrypt is slow on purpose.
const Fixed& fixedHash() {
  static const Fixed hash = HashFixed(kFixedPassword).value();
  return hash;
}

// One admission on a thread of its own, with a session port, a clock and
// prompts of its own; the stores (passwords, pins) are the test's.
struct Admitting {
  Admitting(Passwords& passwords, peer::Pins& pins, bool keyChanged, const std::string& viewerPub,
      Result<std::vector<Display>> displays = kMonitors, std::string sid = "S1")
      : port(clock, std::move(sid)), prompts(NewPrompts(clock)) {
    port.setRecord([](Info& i) {
      i.PeerID = kViewerID;
      i.PeerName = "from the request";
      i.SafetyCode = "123456";
    });
    runner = std::jthread([&, keyChanged, viewerPub, displays = std::move(displays)] {
      Admission a(port,
                  Admission::Needs{.passwords = passwords,
                                   .pins = pins,
                                   .prompts = *prompts,
                                   .unattended = [] { return kUnattended; },
                                   .displays = [displays] { return displays; },
                                   .codecs = [] { return std::vector<Codec>{Codec::VP8, Codec::Tiles}; },
                                   .fingerprints = {kHostFP, kViewerFP}},
                  keyChanged, viewerPub);
      grant = a.decide();
      done.set();
    });
  }
  ~Admitting() { port.end(""); }

  // Waits for the challenge and answers it as a viewer that typed `password`.
  void hello(const std::string& password, const std::string& name = "Viewer Laptop",
             std::optional<std::string> binding = std::nullopt) {
    std::optional<ctlMsg> c = port.nextSent();
    ASSERT_TRUE(c && c->T == ctl::kChallenge && c->Challenge) << "no challenge";
    const std::string bound = binding.value_or(Binding(port.sid(), kViewerFP, kHostFP));
    ASSERT_TRUE(port.receive(ctlMsg{.T = ctl::kHello,
                                    .Name = name,
                                    .Proofs = Proofs(password, *c->Challenge, bound),
                                    .Codecs = {"h264", "vp8"}}));
  }
  // What the admission decided.
  Result<Grant>& result() {
    EXPECT_TRUE(done.wait(std::chrono::steady_clock::now() + 20s)) << "the admission did not decide";
    if (runner.joinable()) runner.join();
    return grant;
  }
  // The error the admission failed with, or "admitted".
  std::string outcome() {
    auto& r = result();
    return r ? "admitted" : r.error().text();
  }

  FakeClock clock;
  test::SessionPort port;
  std::unique_ptr<Prompts> prompts;
  Event done;
  Result<Grant> grant = fail(Error("not decided"));
  std::jthread runner;  // last: started once the rest exists
};

class Admit : public ::testing::Test {
 protected:
  // A fresh pins file for each name.
  std::unique_ptr<peer::Pins> newPins(const std::string& name) {
    return peer::LoadPins(dir / (name + ".json")).value();
  }

  test::TempDir dir;
  std::unique_ptr<peer::Pins> pins = newPins("pins");
  std::unique_ptr<Passwords> passwords = NewPasswords(fixedHash());
  std::string viewerPub = peer::Key::generate().Pub();
};

TEST_F(Admit, TheFixedPasswordGrantsTheUnattendedRightsUnasked) {
  const std::string oneTime = passwords->OneTime();
  Admitting run(*passwords, *pins, false, viewerPub);
  run.hello(kFixedPassword);
  auto& grant = run.result();
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->rights, kUnattended);
  EXPECT_EQ(grant->displays, kMonitors);
  EXPECT_EQ(grant->codec, Codec::VP8);  // the viewer's first choice this computer can encode
  EXPECT_TRUE(run.port.events("prompt").empty());
  EXPECT_TRUE(run.port.events("password").empty());
  EXPECT_EQ(passwords->OneTime(), oneTime);
  EXPECT_EQ(run.port.snapshot().PeerName, "Viewer Laptop");
  EXPECT_TRUE(pins->Known(kViewerID, viewerPub));
}

// The one-time password asks this computer's user; Allow grants the rights
// chosen, renews the password and accepts a changed key; anything else
// (Deny, or no answer within the prompt's limit) denies and changes nothing.
TEST_F(Admit, TheOneTimePasswordAsksTheUser) {
  const Rights chosen{.Control = true, .Clipboard = true};
  const std::string oldKey = peer::Key::generate().Pub();
  struct Case {
    const char* what;
    bool keyChanged;
    std::optional<bool> allow;  // none: the user never answers
    const char* outcome;
  } cases[] = {
      {"allowed", false, true, "admitted"},
      {"allowed with a changed key", true, true, "admitted"},
      {"denied", false, false, "Denied"},
      {"denied with a changed key", true, false, "Denied"},
      {"never answered", true, std::nullopt, "Denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pins = newPins(c.what);
    if (c.keyChanged) {
      ASSERT_TRUE(pins->Keep(kViewerID, oldKey));
    }
    const std::string oneTime = passwords->OneTime();
    Admitting run(*passwords, *pins, c.keyChanged, viewerPub);
    run.hello(oneTime, "Laptop");
    std::optional<Json> prompt = run.port.waitEvent("prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(*prompt, toJson(Prompt{.SID = "S1",
                                     .ViewerID = kViewerID,
                                     .ViewerName = "Laptop",
                                     .SafetyCode = "123456",
                                     .KeyChanged = c.keyChanged,
                                     .Rights = Rights::Defaults()}));
    if (c.allow)
      ASSERT_TRUE(run.prompts->Reply("S1", Answer{.Allow = *c.allow, .Rights = chosen}));
    else
      run.clock.advance(kPromptLimit);
    EXPECT_EQ(run.outcome(), c.outcome);
    const bool allowed = c.allow.value_or(false);
    if (allowed) {
      EXPECT_EQ(run.result()->rights, chosen);
      EXPECT_EQ(run.port.events("password"), std::vector<Json>{Json(passwords->OneTime())});
      EXPECT_NE(passwords->OneTime(), oneTime);
    } else {
      EXPECT_TRUE(run.port.events("password").empty());
      EXPECT_EQ(passwords->OneTime(), oneTime);
    }
    // A first-time key is pinned once the password is accepted; a changed
    // one only when the user allows it.
    EXPECT_EQ(pins->Known(kViewerID, viewerPub), allowed || !c.keyChanged);
    EXPECT_EQ(pins->Known(kViewerID, oldKey), c.keyChanged && !allowed);
  }
}

// Proofs that do not hold are refused; the fifth failure of an ID within the
// window is refused as too many, and so is the right password after it;
// others' guessing locks out an unknown key but not a pinned one.
TEST_F(Admit, ProofsThatDoNotHoldAndTheLockOut) {
  const std::vector<std::string> none;
  auto failures = [&](Passwords& p, const std::string& id, int n) {
    for (int i = 0; i < n; ++i) EXPECT_FALSE(p.Check(Challenge{}, "", none, id, false));
  };
  auto othersGuess = [&](Passwords& p) {
    for (int i = 0; i < 20; ++i) failures(p, std::to_string(500000000 + i), 1);
  };
  const std::string right = Binding("S1", kViewerFP, kHostFP);
  struct Case {
    const char* what;
    std::function<void(Passwords&, peer::Pins&)> before;
    std::string password;
    std::string binding;
    const char* outcome;
  } cases[] = {
      {"wrong password", {}, "not the password", right, "Wrong password"},
      {"proofs for the other direction", {}, kFixedPassword, Binding("S1", kHostFP, kViewerFP), "Wrong password"},
      {"proofs for another session", {}, kFixedPassword, Binding("S2", kViewerFP, kHostFP), "Wrong password"},
      {"the fifth failure", [&](Passwords& p, peer::Pins&) { failures(p, kViewerID, 4); }, "still not it", right,
       "Too many tries"},
      {"the right password after five", [&](Passwords& p, peer::Pins&) { failures(p, kViewerID, 5); },
       kFixedPassword, right, "Too many tries"},
      {"others guessing, key unknown", [&](Passwords& p, peer::Pins&) { othersGuess(p); }, kFixedPassword, right,
       "Too many tries"},
      {"others guessing, key pinned",
       [&](Passwords& p, peer::Pins& pins) {
         othersGuess(p);
         ASSERT_TRUE(pins.Keep(kViewerID, viewerPub));
       },
       kFixedPassword, right, "admitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto passwords = NewPasswords(fixedHash());
    auto pins = newPins(c.what);
    if (c.before) c.before(*passwords, *pins);
    Admitting run(*passwords, *pins, false, viewerPub);
    run.hello(c.password, "Laptop", c.binding);
    EXPECT_EQ(run.outcome(), c.outcome);
  }
}

TEST_F(Admit, TheNameFromHelloReplacesTheRequestsWhenShortEnough) {
  std::string longest;
  for (size_t i = 0; i < kMaxPeerName; ++i) longest += "é";
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"", "from the request"},
      {longest, longest},
      {longest + "x", "from the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admitting run(*passwords, *pins, false, viewerPub);
    run.hello(kFixedPassword, c.name);
    ASSERT_TRUE(run.result());
    EXPECT_EQ(run.port.snapshot().PeerName, c.shown);
  }
}

TEST_F(Admit, WithoutAMonitorTheScreenCannotBeShared) {
  for (auto none : {Result<std::vector<Display>>(std::vector<Display>{}),
                    Result<std::vector<Display>>(fail(Error(std::string(capture::kNoDisplay))))}) {
    Admitting run(*passwords, *pins, false, viewerPub, none);
    run.hello(kFixedPassword);
    EXPECT_EQ(run.outcome(), kScreenNotShared);
  }
}

// "hello" is waited for from the challenge on, for the hello limit; a
// message of another type in between is not it.
TEST_F(Admit, NoHelloWithinTheLimitIsNoAnswer) {
  Admitting run(*passwords, *pins, false, viewerPub);
  std::optional<ctlMsg> c = run.port.nextSent();
  ASSERT_TRUE(c && c->T == ctl::kChallenge);
  ASSERT_TRUE(run.port.receive(ctlMsg{.T = ctl::kChat, .Text = "hi"}));
  run.clock.advance(Limits{}.hello);
  EXPECT_EQ(run.outcome(), kNoAnswer);
}

}  // namespace
}  // namespace tazu::session
