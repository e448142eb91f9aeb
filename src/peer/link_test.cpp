// Links between two real signalling clients of a real ID server, inside a
// network namespace of the test's own (only loopback), with the Loopback
// option on.
#include "peer/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <random>

#include "peer/signal.h"
#include "support/eventually.h"
#include "support/idserver.h"
#include "support/netns.h"
#include "support/turn.h"

namespace tazu::peer {
namespace {

using namespace std::chrono_literals;
using test::IdServer;

Instant after(Duration d) { return std::chrono::steady_clock::now() + d; }

// Polls `cond` for up to `limit` of real time.
using test::eventually;

// Waits until `l` is up, for at most 20 s of real time whatever its clock.
Status waitUp(Link& l) {
  std::stop_source give;
  std::jthread watchdog([&give](std::stop_token st) {
    Event never;
    never.wait(after(20s), st);
    give.request_stop();
  });
  return l.Wait(give.get_token());
}

// One computer: a signalling client signed in to the test's ID server that
// opens a link when "start" arrives and hands it the session's messages.
// Everything the link sends passes `filter` (which may change a message or
// keep it back by returning false) and is recorded.
class Side final : public Sender {
 public:
  Side(const std::string& url, bool viewer, Clock& linkClock = Clock::real())
      : key(Key::generate()), linkKey(key), viewer_(viewer), clock_(linkClock), client_(key) {
    client_.URL = url;
    client_.Handle = [this](const Msg& m) { handle(m); };
    runner_ = std::jthread([this](std::stop_token st) { (void)client_.Run(st); });
  }
  ~Side() override {
    runner_.request_stop();
    std::shared_ptr<Link> l;
    {
      std::lock_guard g(mu_);
      l = std::move(link_);
    }
  }

  Status Send(const Msg& m) override {
    Msg copy = m;
    {
      std::lock_guard g(mu_);
      sent_.push_back(m);
      if (filter && !filter(copy)) return ok();
    }
    return client_.Send(copy);
  }

  std::string id() {
    EXPECT_TRUE(eventually([&] { return !client_.ID().empty(); })) << "not signed in";
    return client_.ID();
  }
  Client& client() { return client_; }

  // Rings `host` and waits until both links exist.
  void ring(Side& host) {
    std::string hostID = host.id();
    id();
    ASSERT_TRUE(client_.Ring({}, hostID, "viewer", true, [](const std::string&) {}));
  }
  std::shared_ptr<Link> link(Duration limit = 10s) {
    EXPECT_TRUE(opened_.wait(after(limit))) << "no link";
    std::lock_guard g(mu_);
    return link_;
  }
  // Forgets the link, so that the test holds the last reference.
  void release() {
    std::lock_guard g(mu_);
    link_.reset();
  }
  std::optional<Error> openError() {
    std::lock_guard g(mu_);
    return openError_;
  }

  std::vector<Msg> sent() {
    std::lock_guard g(mu_);
    return sent_;
  }
  // Messages of type `t` the link sent.
  std::vector<Msg> sent(const std::string& t) {
    std::vector<Msg> out;
    for (auto& m : sent())
      if (m.T == t) out.push_back(m);
    return out;
  }

  Key key;                            // signs in to the server
  Key linkKey;                        // signs the link's descriptions
  std::function<bool(Msg&)> filter;   // guarded by mu_ once the ring started
  IceTimeouts timeouts;

 private:
  void handle(const Msg& m) {
    if (m.T == "request" && !viewer_) {
      Msg allow;
      allow.T = "allow";
      allow.SID = m.SID;
      (void)client_.Send(allow);
      return;
    }
    if (m.T == "start") {
      auto l = Link::Open(*this, linkKey, kSessionChannels, true, m, clock_, timeouts);
      std::lock_guard g(mu_);
      if (l)
        link_ = *l;
      else
        openError_ = l.error();
      opened_.set();
      return;
    }
    std::shared_ptr<Link> l;
    {
      std::lock_guard g(mu_);
      l = link_;
    }
    if (l) l->Signal(m);
  }

  const bool viewer_;
  Clock& clock_;
  std::mutex mu_;
  std::vector<Msg> sent_;
  std::shared_ptr<Link> link_;
  std::optional<Error> openError_;
  Event opened_;
  Client client_;
  std::jthread runner_;
};

class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::isolateNetwork(); }

  // Starts the ID server with `flags` and two sides.
  void start(std::vector<std::string> flags = {}, Clock& viewerClock = Clock::real(),
             Clock& hostClock = Clock::real()) {
    server_ = std::make_unique<IdServer>(std::move(flags));
    host_ = std::make_unique<Side>(server_->url(), false, hostClock);
    viewer_ = std::make_unique<Side>(server_->url(), true, viewerClock);
  }
  // Rings the host and waits until both links are up.
  void connect() {
    viewer_->ring(*host_);
    v_ = viewer_->link();
    h_ = host_->link();
    ASSERT_TRUE(v_ && h_);
    ASSERT_TRUE(waitUp(*v_)) << v_->Err().error().text();
    ASSERT_TRUE(waitUp(*h_)) << h_->Err().error().text();
  }
  // Ends both links and waits for their threads, so that state the test's
  // hooks point to can go.
  void finish() {
    if (viewer_) viewer_->release();
    if (host_) host_->release();
    v_.reset();
    h_.reset();
  }
  void TearDown() override {
    finish();
    viewer_.reset();
    host_.reset();
  }

  std::unique_ptr<IdServer> server_;
  std::unique_ptr<Side> host_, viewer_;
  std::shared_ptr<Link> v_, h_;
};

// Collects what arrives on one channel.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got;
  void attach(peer::Channel* ch) {
    ASSERT_TRUE(ch->onMessage([this](std::span<const uint8_t> d, bool binary) {
      std::lock_guard g(mu);
      got.emplace_back(asText(d), binary);
    }));
  }
  size_t size() {
    std::lock_guard g(mu);
    return got.size();
  }
  std::vector<std::pair<std::string, bool>> all() {
    std::lock_guard g(mu);
    return got;
  }
};

TEST_F(LinkTest, ComesUpWithEveryChannelBothWaysAndEqualSafetyCodes) {
  start();
  connect();
  EXPECT_TRUE(v_->Viewer);
  EXPECT_FALSE(h_->Viewer);
  EXPECT_EQ(v_->SID, h_->SID);
  EXPECT_EQ(v_->PeerID, host_->id());
  EXPECT_EQ(h_->PeerID, viewer_->id());
  EXPECT_EQ(v_->PeerPub, host_->key.Pub());
  EXPECT_EQ(h_->PeerPub, viewer_->key.Pub());

  std::string code = v_->SafetyCode();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code, h_->SafetyCode());
  auto [vl, vr] = v_->Fingerprints();
  auto [hl, hr] = h_->Fingerprints();
  EXPECT_FALSE(vl.empty());
  EXPECT_EQ(vl, hr);
  EXPECT_EQ(vr, hl);
  EXPECT_NE(vl, vr);

  std::map<std::string, Inbox> atHost, atViewer;
  for (const auto& entry : kSessionChannels) {
    std::string label(entry.label);
    ASSERT_NE(v_->Channel(label), nullptr) << label;
    EXPECT_TRUE(v_->Channel(label)->isOpen()) << label;
    EXPECT_EQ(v_->Channel(label)->label(), label);
    atHost[label].attach(h_->Channel(label));
    atViewer[label].attach(v_->Channel(label));
  }
  EXPECT_EQ(v_->Channel("nonesuch"), nullptr);
  for (const auto& entry : kSessionChannels) {
    std::string label(entry.label);
    ASSERT_TRUE(v_->Channel(label)->sendText("to host on " + label));
    const uint8_t bin[] = {0, 1, 2, 255};
    ASSERT_TRUE(h_->Channel(label)->send(bin, true));
  }
  for (const auto& entry : kSessionChannels) {
    std::string label(entry.label);
    ASSERT_TRUE(eventually([&] { return atHost[label].size() == 1 && atViewer[label].size() == 1; }))
        << label;
    EXPECT_EQ(atHost[label].all()[0], std::make_pair("to host on " + label, false));
    EXPECT_EQ(atViewer[label].all()[0], std::make_pair(std::string("\0\1\2\xff", 4), true));
  }
  Path p = v_->Path();
  EXPECT_FALSE(p.Relayed);
  EXPECT_GE(p.RTT, Duration{});
  EXPECT_TRUE(v_->Err());
  EXPECT_FALSE(v_->Done().isSet());
  finish();
}

TEST_F(LinkTest, MessagesUpToTheLimitPassAndLargerOnesAreRefusedWithoutClosing) {
  start();
  connect();
  Inbox in;
  in.attach(h_->Channel("files"));
  auto* ch = v_->Channel("files");
  std::string big(kMaxMessage, 'x');
  big.front() = 'a';
  big.back() = 'z';
  ASSERT_TRUE(ch->sendText(big));
  auto tooBig = ch->sendText(std::string(kMaxMessage + 1, 'y'));
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().text().find("larger than"), std::string::npos) << tooBig.error().text();
  EXPECT_TRUE(ch->isOpen());
  ASSERT_TRUE(ch->sendText("after"));
  ASSERT_TRUE(eventually([&] { return in.size() == 2; }));
  EXPECT_EQ(in.all()[0].first, big);
  EXPECT_EQ(in.all()[1].first, "after");
  EXPECT_TRUE(ch->isOpen());
  finish();
}

TEST_F(LinkTest, HooksRunInOrderOnTheirOwnChannelAndNeverSeeWhatCameBefore) {
  start();
  connect();
  // Sent before the host sets its hook: dropped, never kept for a hook to come.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(v_->Channel("input")->sendText(std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return h_->Channel("input")->inboxForTesting().dropped == 50; }));
  EXPECT_EQ(h_->Channel("input")->inboxForTesting().waiting, 0u);

  std::mutex mu;
  std::vector<std::string> order;
  std::thread::id inputThread, ctlThread;
  Event filesEntered, releaseFiles, ctlGot;
  ASSERT_TRUE(h_->Channel("input")->onMessage([&](std::span<const uint8_t> d, bool) {
    std::lock_guard g(mu);
    order.push_back(asText(d));
    inputThread = std::this_thread::get_id();
  }));
  auto again = h_->Channel("input")->onMessage([](std::span<const uint8_t>, bool) {});
  EXPECT_FALSE(again);
  ASSERT_TRUE(h_->Channel("files")->onMessage([&](std::span<const uint8_t>, bool) {
    filesEntered.set();
    releaseFiles.wait(after(10s));
  }));
  ASSERT_TRUE(h_->Channel("ctl")->onMessage([&](std::span<const uint8_t>, bool) {
    ctlThread = std::this_thread::get_id();
    ctlGot.set();
  }));
  for (int i = 50; i < 100; ++i) ASSERT_TRUE(v_->Channel("input")->sendText(std::to_string(i)));
  // A hook that does not return holds up its own channel only.
  ASSERT_TRUE(v_->Channel("files")->sendText("slow"));
  ASSERT_TRUE(filesEntered.wait(after(10s)));
  ASSERT_TRUE(v_->Channel("ctl")->sendText("quick"));
  EXPECT_TRUE(ctlGot.wait(after(10s)));
  releaseFiles.set();

  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return order.size() == 50;
  }));
  {
    std::lock_guard g(mu);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], std::to_string(50 + i));
    EXPECT_NE(inputThread, ctlThread);
    EXPECT_NE(inputThread, std::this_thread::get_id());
  }
  finish();
}

// A sender that waits for room wakes when the transport takes what is
// buffered, and a wait on a closed channel ends with what is still there.
TEST_F(LinkTest, WaitBufferedWakesAsTheTransportTakesData) {
  start();
  connect();
  peer::Channel* ch = v_->Channel("files");
  const std::string piece(kMaxMessage, 'b');
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ch->sendText(piece));
  ASSERT_TRUE(ch->waitBuffered(0, after(20s)));
  EXPECT_EQ(ch->bufferedAmount(), 0u);
  // Nothing buffered: the wait returns at once, whatever the deadline.
  EXPECT_TRUE(ch->waitBuffered(0, Instant::min()));
  v_->Close("user");
  EXPECT_FALSE(ch->sendText(piece));
  EXPECT_TRUE(ch->waitBuffered(0, after(20s)));
  finish();
}

// A peer that sends faster than a hook takes its messages fills no more than
// the channel's inbox, in count and in bytes; the rest is dropped.
TEST_F(LinkTest, WhatWaitsForABusyHookIsBounded) {
  start();
  connect();
  struct Case {
    const char* label;
    size_t count, size;
    size_t waiting;  // what the inbox holds once everything has arrived
  } cases[] = {
      {"files", 3000, 100, kInboxMessages},
      {"input", 40, 200 * 1024, kInboxBytes / (200 * 1024)},
  };
  Event release;
  std::map<std::string, Event> entering;  // outlives the hooks
  for (const auto& c : cases) {
    Event& entered = entering[c.label];
    ASSERT_TRUE(h_->Channel(c.label)->onMessage([&entered, &release](std::span<const uint8_t>, bool) {
      entered.set();
      release.wait(after(20s));
    }));
    const std::string msg(c.size, 'm');
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_TRUE(v_->Channel(c.label)->waitBuffered((8u << 20) - 1, after(10s)));
      ASSERT_TRUE(v_->Channel(c.label)->sendText(msg)) << c.label;
    }
    ASSERT_TRUE(entered.wait(after(10s))) << c.label;
    // One message is in the hook; every other one waits or was dropped.
    ASSERT_TRUE(eventually([&] {
      auto in = h_->Channel(c.label)->inboxForTesting();
      return in.waiting + in.dropped + 1 >= c.count;
    })) << c.label;
    auto in = h_->Channel(c.label)->inboxForTesting();
    EXPECT_EQ(in.waiting, c.waiting) << c.label;
    EXPECT_EQ(in.bytes, c.waiting * c.size) << c.label;
    EXPECT_EQ(in.dropped, c.count - 1 - c.waiting) << c.label;
  }
  release.set();
  finish();
}

// A description that fails verification ends the host's link with "the
// connection could not be verified" and tells the viewer "bad_signature".
TEST_F(LinkTest, UnverifiedDescriptionsEndTheLink) {
  struct Case {
    const char* name;
    std::function<void(Side& viewer)> spoil;
  };
  const Case cases[] = {
      {"bad signature",
       [](Side& v) {
         v.filter = [](Msg& m) {
           if (m.T == "offer") m.Sig = Key::generate().sign("something else");
           return true;
         };
       }},
      {"signed by another key than the one announced",
       [](Side& v) { v.linkKey = Key::generate(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.spoil(*viewer_);
    viewer_->ring(*host_);
    auto h = host_->link();
    auto v = viewer_->link();
    ASSERT_TRUE(h && v);
    auto w = h->Wait({}, after(20s));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), Error(kNotVerifiedError));
    EXPECT_EQ(w.error().text(), "the connection could not be verified");
    auto ends = host_->sent("end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].Reason, "bad_signature");
    EXPECT_TRUE(host_->sent("answer").empty());
    ASSERT_TRUE(v->Done().wait(after(10s)));
    EXPECT_EQ(v->Err().error(), EndError("bad_signature"));
    h.reset();
    v.reset();
    TearDown();
  }
}

// A server that keeps what it relayed can hand an earlier session's offer,
// correctly signed by the viewer, to the host of a later one. The signature
// covers the session and the message type, so the host refuses it and
// answers nothing.
TEST_F(LinkTest, AnOfferReplayedFromAnotherSessionIsRefused) {
  start();
  connect();
  const Msg old = viewer_->sent("offer").at(0);
  finish();

  viewer_->filter = [old](Msg& m) {
    if (m.T == "offer") {
      m.SDP = old.SDP;
      m.Sig = old.Sig;
    }
    return true;
  };
  const size_t answers = host_->sent("answer").size();
  viewer_->ring(*host_);
  // The sides forgot the first links: the second ones come with "start".
  std::shared_ptr<Link> h, v;
  ASSERT_TRUE(eventually([&] { return (h = host_->link()) && (v = viewer_->link()); }));
  ASSERT_TRUE(h->Done().wait(after(20s)));
  EXPECT_EQ(h->Err().error(), Error(kNotVerifiedError));
  auto ends = host_->sent("end");
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back().SID, h->SID);
  EXPECT_EQ(ends.back().Reason, "bad_signature");
  EXPECT_EQ(host_->sent("answer").size(), answers);
  ASSERT_TRUE(v->Done().wait(after(10s)));
  EXPECT_EQ(v->Err().error(), EndError("bad_signature"));
}

TEST_F(LinkTest, ASecondOfferWithAnotherCertificateEndsTheLink) {
  start();
  connect();
  // A second link on the viewer's side, same session and key, but a
  // certificate of its own: its offer is signed correctly and still refused.
  Msg start;
  start.T = "start";
  start.SID = v_->SID;
  start.Role = "viewer";
  start.Peer = v_->PeerID;
  start.PeerPub = v_->PeerPub;
  auto other = Link::Open(viewer_->client(), viewer_->key, kSessionChannels, true, start);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(h_->Done().wait(after(10s)));
  EXPECT_EQ(h_->Err().error(), Error(kNotVerifiedError));
  auto ends = host_->sent("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Reason, "bad_signature");
  ASSERT_TRUE(v_->Done().wait(after(10s)));
  EXPECT_EQ(v_->Err().error(), EndError("bad_signature"));
}

TEST_F(LinkTest, AnAnswerAtTheHostAndAnOfferAtTheViewerChangeNothing) {
  start();
  connect();
  auto fps = v_->Fingerprints();
  std::string code = v_->SafetyCode();
  // Descriptions of the right signer with the right certificate, but of the
  // kind the receiver never takes.
  Msg answer = viewer_->sent("offer").at(0);
  answer.T = "answer";
  answer.Sig = SignSDP(viewer_->key, answer.SID, "answer", answer.SDP)->sig;
  ASSERT_TRUE(viewer_->client().Send(answer));
  Msg offer = host_->sent("answer").at(0);
  offer.T = "offer";
  offer.Sig = SignSDP(host_->key, offer.SID, "offer", offer.SDP)->sig;
  ASSERT_TRUE(host_->client().Send(offer));

  // Both arrive before this message on the same connections' order... give
  // them time, then check that nothing moved.
  Inbox in;
  in.attach(h_->Channel("ctl"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(v_->Channel("ctl")->sendText("still here"));
  ASSERT_TRUE(eventually([&] { return in.size() == 1; }));
  EXPECT_TRUE(v_->Err());
  EXPECT_TRUE(h_->Err());
  EXPECT_TRUE(viewer_->sent("answer").empty());
  EXPECT_EQ(host_->sent("answer").size(), 1u);
  EXPECT_TRUE(viewer_->sent("end").empty());
  EXPECT_TRUE(host_->sent("end").empty());
  EXPECT_EQ(v_->Fingerprints(), fps);
  EXPECT_EQ(h_->SafetyCode(), code);
  finish();
}

// The host's candidates reach the viewer before the answer, and the
// viewer's candidates never reach the host: only candidates the viewer kept
// and applied after the answer can bring the link up.
TEST_F(LinkTest, CandidatesBeforeTheDescriptionAreAppliedAfterIt) {
  start();
  std::mutex mu;
  std::vector<Msg> held;
  bool released = false;
  host_->filter = [&](Msg& m) {
    std::lock_guard g(mu);
    if (released || (m.T != "answer" && m.T != "ice")) return true;
    held.push_back(m);
    return false;
  };
  viewer_->filter = [](Msg& m) { return m.T != "ice"; };
  viewer_->ring(*host_);
  auto v = viewer_->link();
  auto h = host_->link();
  ASSERT_TRUE(v && h);
  // Wait until the host has answered and gathered, and nothing new comes.
  size_t seen = 0;
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard g(mu);
    bool answered = std::any_of(held.begin(), held.end(), [](auto& m) { return m.T == "answer"; });
    quiet = (answered && held.size() == seen) ? quiet + 1 : 0;
    seen = held.size();
  }
  std::vector<Msg> out;
  {
    std::lock_guard g(mu);
    released = true;
    out = held;
  }
  std::stable_partition(out.begin(), out.end(), [](const Msg& m) { return m.T == "ice"; });
  ASSERT_GE(out.size(), 2u);
  ASSERT_EQ(out.back().T, "answer");
  // Candidates to be ignored on the way: none, null, not an object, a broken
  // line, an mDNS name.
  std::vector<Msg> junk(5, out.front());
  junk[0].C = Json();
  junk[1].C = Json::parse("null");
  junk[2].C = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
  junk[3].C = Json{{"candidate", "candidate:garbage"}, {"sdpMid", "0"}};
  junk[4].C = Json{{"candidate", "candidate:1 1 udp 2122260223 abcd.local 9 typ host"},
                   {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  out.insert(out.begin(), junk.begin(), junk.end());
  for (auto& m : out) ASSERT_TRUE(host_->client().Send(m));
  ASSERT_TRUE(v->Wait({}, after(20s))) << v->Err().error().text();
  ASSERT_TRUE(h->Wait({}, after(20s))) << h->Err().error().text();
  EXPECT_EQ(v->SafetyCode(), h->SafetyCode());
}

TEST_F(LinkTest, CloseSendsOneEndAndTheOtherSideEndsWithItsReason) {
  start();
  connect();
  std::thread other([&] { v_->Close("user"); });
  v_->Close("user");
  other.join();
  v_->Close("denied");
  ASSERT_TRUE(v_->Done().isSet());
  EXPECT_EQ(v_->Err().error(), EndError("user"));
  EXPECT_EQ(v_->Err().error().text(), "session ended: user");
  EXPECT_EQ(v_->Err().error().code(), "user");
  EXPECT_TRUE(v_->Err().error().is(kEndError));
  auto ends = viewer_->sent("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Reason, "user");
  EXPECT_EQ(ends[0].SID, v_->SID);

  ASSERT_TRUE(h_->Done().wait(after(10s)));
  EXPECT_EQ(h_->Err().error(), EndError("user"));
  h_->Close("user");  // already ended: says nothing
  EXPECT_TRUE(host_->sent("end").empty());
  auto w = v_->Wait({}, after(1s));
  EXPECT_EQ(w.error(), EndError("user"));
  EXPECT_EQ(v_->Path(), Path{});
  auto sendAfter = v_->Channel("ctl")->sendText("late");
  EXPECT_FALSE(sendAfter);
}

TEST_F(LinkTest, SignalMessagesOfOtherKindsOrSessionsAreIgnored) {
  start();
  connect();
  Msg m;
  m.T = "end";
  m.SID = "another-session";
  m.Reason = "user";
  h_->Signal(m);
  m.T = "request";
  m.SID = h_->SID;
  h_->Signal(m);
  m.T = "ice";
  m.C = Json::object();
  h_->Signal(m);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h_->Err());
  m.T = "end";
  m.Reason = "something new";
  h_->Signal(m);
  ASSERT_TRUE(h_->Done().isSet());
  EXPECT_EQ(h_->Err().error(), EndError("something new"));
  EXPECT_TRUE(host_->sent("end").empty());
}

TEST_F(LinkTest, WaitGivesUpAtItsDeadlineOrWhenStopped) {
  FakeClock clock;
  Msg start;
  start.T = "start";
  start.SID = "lonely";
  start.Role = "host";
  start.PeerPub = Key::generate().Pub();
  server_ = std::make_unique<IdServer>();
  Side nobody(server_->url(), false);
  auto l = Link::Open(nobody, nobody.key, kSessionChannels, true, start, clock);
  ASSERT_TRUE(l) << l.error().text();
  std::jthread advance([&](std::stop_token st) {
    while (!st.stop_requested()) {
      clock.advance(1s);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto w = (*l)->Wait({}, clock.now() + 30s);
  EXPECT_EQ(w.error(), Error(kDeadline));
  advance = {};
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  w = (*l)->Wait(stop.get_token());
  EXPECT_EQ(w.error(), Error(kCanceled));
  EXPECT_FALSE((*l)->Done().isSet());
}

// What the other side sends through the ID server waits in bounded room: a
// flood of candidates while the link task is busy (here: held in a send),
// and candidates that come before the first description.
TEST_F(LinkTest, SignallingFloodsFindBoundedRoom) {
  FakeClock clock;
  clock.setWall(std::chrono::system_clock::now());
  Key key = Key::generate();
  Msg start;
  start.T = "start";
  start.SID = "s";
  start.Role = "host";
  start.Peer = "123456789";
  start.PeerPub = Key::generate().Pub();
  start.Expires = std::chrono::duration_cast<std::chrono::seconds>(
                      clock.wall().time_since_epoch()).count();

  // Holds the link task in its TURN renewal request until released.
  struct Held final : Sender {
    Event entered, release;
    Status Send(const Msg& m) override {
      if (m.T == "turn") {
        entered.set();
        release.wait(after(20s));
      }
      return ok();
    }
  } held;
  auto l = Link::Open(held, key, kSessionChannels, true, start, clock);
  ASSERT_TRUE(l) << l.error().text();
  clock.advance(61s);
  ASSERT_TRUE(held.entered.wait(after(10s)));

  Msg ice;
  ice.T = "ice";
  ice.SID = "s";
  ice.C = Json{{"candidate", "candidate:1 1 udp 2122260223 10.0.0.1 40000 typ host"},
               {"sdpMid", "0"},
               {"sdpMLineIndex", 0}};
  for (int i = 0; i < 5000; ++i) (*l)->Signal(ice);
  EXPECT_EQ((*l)->backlogForTesting().events, kMaxPendingSignals);

  held.release.set();
  ASSERT_TRUE(eventually([&] { return (*l)->backlogForTesting().events == 0; }));
  EXPECT_EQ((*l)->backlogForTesting().candidates, kMaxEarlyCandidates);
  EXPECT_FALSE((*l)->Done().isSet());
}

TEST_F(LinkTest, OpenFailsCleanly) {
  Key key = Key::generate();
  Msg start;
  start.T = "start";
  start.SID = "s";
  start.Role = "viewer";
  start.PeerPub = Key::generate().Pub();

  // Without a connection to the ID server the viewer's offer can't go out;
  // it still tries to say "end" with "error".
  struct Recorder final : Sender {
    std::vector<Msg> sent;
    Status Send(const Msg& m) override {
      sent.push_back(m);
      return tazu::fail(kNotConnected);
    }
  } rec;
  auto l = Link::Open(rec, key, kSessionChannels, true, start);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), Error(kNotConnected));
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[0].T, "offer");
  EXPECT_EQ(rec.sent[1].T, "end");
  EXPECT_EQ(rec.sent[1].Reason, "error");

  rec.sent.clear();
  start.ICE = {{{"stun:"}, "", ""}};
  l = Link::Open(rec, key, kSessionChannels, true, start);
  ASSERT_FALSE(l);
  EXPECT_TRUE(rec.sent.empty());

  start.ICE.clear();
  const ChannelEntry twice[] = {{"ctl", false}, {"ctl", false}};
  EXPECT_FALSE(Link::Open(rec, key, twice, true, start));
  EXPECT_FALSE(Link::Open(rec, key, std::span<const ChannelEntry>(), true, start));
  EXPECT_TRUE(rec.sent.empty());
}

// Links that end from either side at any moment (while negotiating, just
// up, with data moving), by Close or by dropping the last reference (also
// from inside one of its own channel hooks), leave nothing behind: the
// sanitizers check the rest.
TEST_F(LinkTest, EndingAtAnyMomentFromEitherSide) {
  server_ = std::make_unique<IdServer>();
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    host_ = std::make_unique<Side>(server_->url(), false);
    viewer_ = std::make_unique<Side>(server_->url(), true);
    host_->timeouts = viewer_->timeouts = IceTimeouts{1s, 2s, 500ms};
    viewer_->ring(*host_);
    auto v = viewer_->link();
    auto h = host_->link();
    ASSERT_TRUE(v && h);
    const bool viewerEnds = round % 2 == 0;
    Side& enderSide = viewerEnds ? *viewer_ : *host_;
    auto& ender = viewerEnds ? v : h;
    auto& other = viewerEnds ? h : v;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    for (int i = 0; i < 20; ++i) (void)other->Channel("video")->send(std::vector<uint8_t>(16384, 7), true);
    switch (round / 2) {
      case 0:
        ender->Close("user");
        EXPECT_TRUE(other->Done().wait(after(10s)));
        EXPECT_EQ(other->Err().error(), EndError("user"));
        break;
      case 1: {
        // The last reference goes away inside a hook of the link's own channel.
        struct Drop {
          std::atomic<bool> claimed{false};
          std::shared_ptr<Link> link;
          Event done;
        };
        auto drop = std::make_shared<Drop>();
        drop->link = ender;
        ASSERT_TRUE(ender->Channel("ctl")->onMessage([drop](std::span<const uint8_t>, bool) {
          if (drop->claimed.exchange(true)) return;
          drop->link.reset();
          drop->done.set();
        }));
        enderSide.release();
        ender.reset();
        (void)other->Channel("ctl")->sendText("go");
        if (!drop->done.wait(after(3s)) && !drop->claimed.exchange(true)) drop->link.reset();
        other->Close("user");
        break;
      }
      default:
        // Dropped without a word.
        enderSide.release();
        ender.reset();
        other->Close("user");
        break;
    }
    EXPECT_TRUE(other->Done().isSet());
    v.reset();
    h.reset();
    TearDown();
  }
}

// TURN credentials are renewed before they expire: "turn" goes out 10
// minutes before "expires" (at least 60 s after opening), the fresh servers
// are taken, and the viewer moves onto them with an ICE restart.
TEST_F(LinkTest, TurnCredentialsAreRenewedBeforeTheyExpire) {
  test::TurnServer turn;
  struct Case {
    int ttl;
    Duration due;
  };
  // The server's shortest lifetime (60 s) is already less than 10 minutes.
  for (Case c : {Case{3600, 3000s}, Case{60, 60s}}) {
    SCOPED_TRACE(c.ttl);
    FakeClock vclock, hclock;
    vclock.setWall(std::chrono::system_clock::now());
    hclock.setWall(std::chrono::system_clock::now());
    start({"--turn", turn.url(), "--turn-secret-file", turn.secretFile().string(), "--turn-ttl",
           std::to_string(c.ttl)},
          vclock, hclock);
    connect();
    auto fps = v_->Fingerprints();
    const size_t offers = viewer_->sent("offer").size();
    vclock.advance(c.due - 2s);
    hclock.advance(c.due - 2s);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(viewer_->sent("turn").empty());
    EXPECT_TRUE(host_->sent("turn").empty());
    vclock.advance(3s);
    hclock.advance(3s);
    ASSERT_TRUE(eventually([&] { return viewer_->sent("turn").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return host_->sent("turn").size() == 1; }));
    EXPECT_EQ(viewer_->sent("turn")[0].SID, v_->SID);
    // The server's answer brings fresh servers; the viewer restarts ICE.
    ASSERT_TRUE(eventually([&] { return viewer_->sent("offer").size() == offers + 1; }));
    ASSERT_TRUE(eventually([&] { return host_->sent("answer").size() == 2; }));
    Inbox in;
    in.attach(h_->Channel("ctl"));
    ASSERT_TRUE(v_->Channel("ctl")->sendText("after renewal"));
    ASSERT_TRUE(eventually([&] { return in.size() == 1; }));
    EXPECT_TRUE(v_->Err());
    EXPECT_TRUE(h_->Err());
    EXPECT_EQ(v_->Fingerprints(), fps);
    EXPECT_EQ(h_->SafetyCode(), v_->SafetyCode());
    v_.reset();
    h_.reset();
    TearDown();
  }
}

// A "turn" answer sets the next renewal; servers the stack refuses end the
// renewals and leave the connection as it was.
TEST_F(LinkTest, TurnAnswersSetTheNextRenewalUnlessRefused) {
  struct Case {
    const char* name;
    std::vector<ICEServer> ice;
    int64_t expiresIn;         // seconds from now
    Duration due;              // of the next "turn"; zero: none
    size_t restartOffers;
  };
  const Case cases[] = {
      {"expiry already past", {{{"stun:127.0.0.1:3478"}, "", ""}}, -1000, 60s, 1},
      {"refused: TURN without a password", {{{"turn:127.0.0.1:3478?transport=udp"}, "", ""}}, 3600,
       Duration{}, 0},
      {"refused: not an ICE server", {{{"http://127.0.0.1/"}, "", ""}}, 3600, Duration{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock vclock;
    vclock.setWall(std::chrono::system_clock::now());
    start({}, vclock);
    connect();
    Msg t;
    t.T = "turn";
    t.SID = v_->SID;
    t.ICE = c.ice;
    t.Expires = std::chrono::duration_cast<std::chrono::seconds>(vclock.wall().time_since_epoch()).count() +
                c.expiresIn;
    v_->Signal(t);
    ASSERT_TRUE(eventually([&] { return viewer_->sent("offer").size() == 1 + c.restartOffers; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(viewer_->sent("offer").size(), 1 + c.restartOffers);
    if (c.due != Duration{}) {
      vclock.advance(c.due - 2s);
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(viewer_->sent("turn").empty());
      vclock.advance(3s);
      EXPECT_TRUE(eventually([&] { return viewer_->sent("turn").size() == 1; }));
    } else {
      vclock.advance(24h);
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(viewer_->sent("turn").empty());
    }
    EXPECT_TRUE(v_->Err());
    EXPECT_TRUE(h_->Err());
    TearDown();
  }
}

}  // namespace
}  // namespace tazu::peer
