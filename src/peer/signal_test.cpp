// The signalling client against the real ID server on loopback.
#include "peer/signal.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/sync.h"
#include "support/idserver.h"

namespace tazu::peer {
namespace {

using namespace std::chrono_literals;

// A client running on its own thread, with every hook call recorded.
class Running {
 public:
  explicit Running(const std::string& url, std::string savedID = "", Clock& clock = Clock::real())
      : key_(Key::generate()), client_(key_, clock) {
    init(url, std::move(savedID));
  }
  Running(const std::string& url, const Key& key, std::string savedID = "",
          Clock& clock = Clock::real())
      : key_(key), client_(key_, clock) {
    init(url, std::move(savedID));
  }
  ~Running() { stop(); }

  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  Client& client() { return client_; }
  const Key& key() const { return key_; }

  // Waits for the next unsolicited message (up to 10 s).
  Msg next() {
    auto m = messages_.pop(Clock::real().now() + 10s);
    if (!m) throw std::runtime_error("no message within 10 s");
    return *m;
  }
  bool quiet(Duration d = 200ms) { return !messages_.pop(Clock::real().now() + d).has_value(); }
  // Waits until signed in (up to 10 s) and returns the ID.
  std::string online() {
    if (!onlineEv_.wait(Clock::real().now() + 10s)) throw std::runtime_error("not signed in");
    return client_.ID();
  }
  // Waits for Run to return.
  Status result(Duration limit = 10s) {
    if (!done_.wait(Clock::real().now() + limit)) return fail(Error("still running"));
    std::lock_guard g(mu_);
    return result_;
  }
  std::vector<bool> onlineCalls() {
    std::lock_guard g(mu_);
    return onlineCalls_;
  }
  std::vector<std::string> ids() {
    std::lock_guard g(mu_);
    return ids_;
  }

 private:
  void init(const std::string& url, std::string savedID) {
    client_.URL = url;
    client_.SavedID = std::move(savedID);
    client_.OnID = [this](const std::string& id) {
      std::lock_guard g(mu_);
      ids_.push_back(id);
    };
    client_.OnOnline = [this](bool on) {
      {
        std::lock_guard g(mu_);
        onlineCalls_.push_back(on);
      }
      if (on) onlineEv_.set();
    };
    client_.Handle = [this](const Msg& m) { messages_.tryPush(m); };
    thread_ = std::jthread([this](std::stop_token st) {
      auto r = client_.Run(st);
      {
        std::lock_guard g(mu_);
        result_ = r;
      }
      done_.set();
    });
  }

  Key key_;
  Client client_;
  Queue<Msg> messages_{1000};
  Event onlineEv_;
  Event done_;
  std::mutex mu_;
  Status result_;
  std::vector<bool> onlineCalls_;
  std::vector<std::string> ids_;
  std::jthread thread_;
};

TEST(SignalClient, SignsInAndGetsANineDigitID) {
  test::IdServer server;
  Running a(server.url());
  std::string id = a.online();
  ASSERT_EQ(id.size(), 9u);
  EXPECT_NE(id[0], '0');
  EXPECT_EQ(a.ids(), std::vector<std::string>{id});
}

TEST(SignalClient, RingAllowStartAndRelay) {
  test::IdServer server;
  Running viewer(server.url()), host(server.url());
  std::string vid = viewer.online(), hid = host.online();

  auto online = viewer.client().Online({}, hid);
  ASSERT_TRUE(online.has_value()) << online.error().text();
  EXPECT_TRUE(*online);

  std::string sid;
  auto rung = viewer.client().Ring({}, hid, "Alice's laptop", true,
                                   [&](const std::string& s) { sid = s; });
  ASSERT_TRUE(rung.has_value()) << rung.error().text();
  ASSERT_FALSE(sid.empty());

  Msg req = host.next();
  EXPECT_EQ(req.T, "request");
  EXPECT_EQ(req.SID, sid);
  EXPECT_EQ(req.From, vid);
  EXPECT_EQ(req.Name, "Alice's laptop");

  ASSERT_TRUE(host.client().Send(Msg{.T = "allow", .SID = sid}));
  Msg hs = host.next(), vs = viewer.next();
  EXPECT_EQ(hs.T, "start");
  EXPECT_EQ(hs.Peer, vid);
  EXPECT_EQ(hs.PeerPub, viewer.key().Pub());
  EXPECT_NE(hs.Role, "viewer");
  EXPECT_EQ(vs.T, "start");
  EXPECT_EQ(vs.Role, "viewer");
  EXPECT_EQ(vs.Peer, hid);
  EXPECT_EQ(vs.PeerPub, host.key().Pub());

  ASSERT_TRUE(viewer.client().Send(Msg{.T = "offer", .Sig = "sig1", .SID = sid, .SDP = "v=0 offer"}));
  Msg offer = host.next();
  EXPECT_EQ(offer.T, "offer");
  EXPECT_EQ(offer.SDP, "v=0 offer");
  EXPECT_EQ(offer.Sig, "sig1");

  ASSERT_TRUE(host.client().Send(Msg{.T = "answer", .Sig = "sig2", .SID = sid, .SDP = "v=0 answer"}));
  Msg answer = viewer.next();
  EXPECT_EQ(answer.T, "answer");
  EXPECT_EQ(answer.SDP, "v=0 answer");

  Json cand = {{"candidate", "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host"},
               {"sdpMid", "0"},
               {"sdpMLineIndex", 0}};
  ASSERT_TRUE(host.client().Send(Msg{.T = "ice", .SID = sid, .C = cand}));
  Msg ice = viewer.next();
  EXPECT_EQ(ice.T, "ice");
  EXPECT_EQ(ice.C, cand);

  ASSERT_TRUE(viewer.client().Send(Msg{.T = "end", .SID = sid, .Reason = "user"}));
  Msg end = host.next();
  EXPECT_EQ(end.T, "end");
  EXPECT_EQ(end.SID, sid);
  EXPECT_EQ(end.Reason, "user");
}

TEST(SignalClient, SameKeyElsewhereStopsTheOlderClient) {
  test::IdServer server;
  Key key = Key::generate();
  Running first(server.url(), key);
  std::string id = first.online();
  Running second(server.url(), key);
  EXPECT_EQ(second.online(), id);
  auto r = first.result();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kStartedElsewhere)) << r.error().text();
  EXPECT_EQ(first.onlineCalls(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace tazu::peer
