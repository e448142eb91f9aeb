// The hub's rules on fake connections: sign-in, the sessions between
// members, and the limits, with no socket and a fake clock for the limits.
#include "server/hub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/hubconn.h"
#include "support/tempdir.h"

namespace tazu::idserver {
namespace {

using peer::Key;
using peer::Msg;
using test::HubMember;

// The SQLite store with a blocked list the test changes by hand.
class ListedStore final : public Store {
 public:
  explicit ListedStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  Result<SignIn> signIn(std::string_view pub, std::string_view asked,
                        const std::function<bool(const std::string&)>& allowed) override {
    return inner_->signIn(pub, asked, allowed);
  }
  Result<std::string> keyOf(std::string_view id) override { return inner_->keyOf(id); }
  Result<int64_t> count() override { return inner_->count(); }
  void watchBlocked(std::function<void(BlockedList)> changed) override {
    changed_ = std::move(changed);
  }
  void block(BlockedList list) const {
    if (changed_) changed_(std::move(list));
  }

 private:
  std::unique_ptr<Store> inner_;
  std::function<void(BlockedList)> changed_;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    config_.signInsPerMinute = 0;
    config_.messagesPerSecond = 0;
    config_.ringTimeout = std::chrono::seconds(60);
    config_.blocked = {"111111111"};
  }
  Hub& hub() {
    if (!hub_) {
      auto s = Store::open(dir_ / "ids.db");
      if (!s) throw std::runtime_error(s.error().text());
      store_ = std::make_unique<ListedStore>(std::move(*s));
      hub_ = std::make_unique<Hub>(config_, *store_, io_, clock_);
    }
    return *hub_;
  }
  HubMember member(Key key = Key::generate(), std::string address = "192.0.2.1") {
    return HubMember::signIn(hub(), std::move(key), "", std::move(address));
  }
  // Rings `host` from `viewer`: the reply, then the request.
  std::string ring(HubMember& viewer, HubMember& host, const std::string& ref = "r1") {
    viewer.say(Msg{.T = "connect", .Ref = ref, .To = host.id, .Name = "Ann", .Mode = "password"});
    auto reply = viewer.next();
    EXPECT_EQ(reply.T, "ringing");
    EXPECT_EQ(reply.Ref, ref);
    auto req = host.next();
    EXPECT_EQ(req.T, "request");
    EXPECT_EQ(req.SID, reply.SID);
    EXPECT_EQ(req.From, viewer.id);
    EXPECT_EQ(req.Name, "Ann");
    return reply.SID;
  }
  std::string started(HubMember& viewer, HubMember& host) {
    auto sid = ring(viewer, host);
    host.say(Msg{.T = "allow", .SID = sid});
    EXPECT_EQ(host.next().T, "start");
    EXPECT_EQ(viewer.next().T, "start");
    return sid;
  }

  test::TempDir dir_;
  boost::asio::io_context io_;
  FakeClock clock_;
  Config config_;
  std::unique_ptr<ListedStore> store_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(HubTest, SignInBindsOneIDToOneKey) {
  Key key = Key::generate();
  HubMember first(hub(), key);
  EXPECT_EQ(first.nonce.size(), 43u);  // 32 random bytes, base64url
  first.say(first.auth());
  auto ready = first.next();
  ASSERT_EQ(ready.T, "ready");
  EXPECT_TRUE(ready.New);
  ASSERT_EQ(ready.ID.size(), 9u);
  EXPECT_NE(ready.ID[0], '0');
  EXPECT_EQ(hub().signedIn(), 1u);

  // The same key again, asking for nothing and then for its ID: the same ID,
  // not new; each newer connection closes the older one with 4009.
  auto second = HubMember::signIn(hub(), key);
  EXPECT_EQ(second.id, ready.ID);
  EXPECT_EQ(first.conn->closeCode(), 4009);
  auto third = HubMember::signIn(hub(), key, ready.ID);
  EXPECT_EQ(third.id, ready.ID);
  EXPECT_EQ(second.conn->closeCode(), 4009);
  EXPECT_EQ(third.conn->closeCode(), 0);
  EXPECT_EQ(hub().signedIn(), 1u);

  // Each nonce is fresh: a signature over another connection's nonce fails.
  HubMember replay(hub(), key);
  Msg stale = third.auth(ready.ID);
  replay.say(stale);
  EXPECT_EQ(replay.next().Code, "bad_signature");
  EXPECT_EQ(replay.conn->closeCode(), 1008);
  EXPECT_EQ(third.conn->closeCode(), 0);

  // The old connection going away later does not sign the new one out.
  first.drop();
  second.drop();
  EXPECT_EQ(hub().signedIn(), 1u);
}

TEST_F(HubTest, SignInRefusals) {
  auto owner = member();
  struct Case {
    const char* what;
    std::function<Msg(HubMember&)> auth;
    std::string code;  // of the "error", empty when none comes
    uint16_t close;
  } cases[] = {
      {"another key's ID", [&](HubMember& m) { return m.auth(owner.id); }, "id_key_mismatch", 4001},
      {"another version",
       [](HubMember& m) {
         auto a = m.auth();
         a.V = 2;
         return a;
       },
       "version", 1008},
      {"a bad signature",
       [](HubMember& m) {
         auto a = m.auth();
         a.Sig = Key::generate().sign(peer::signInText(m.nonce, ""));
         return a;
       },
       "bad_signature", 1008},
      {"something else first", [](HubMember&) { return Msg{.T = "ping"}; }, "", 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HubMember m(hub(), Key::generate());
    m.say(c.auth(m));
    if (!c.code.empty()) {
      auto e = m.next();
      EXPECT_EQ(e.T, "error");
      EXPECT_EQ(e.Code, c.code);
    }
    EXPECT_FALSE(m.conn->pending());
    EXPECT_EQ(m.conn->closeCode(), c.close);
    // Nothing more is acted upon on a refused connection.
    m.say(Msg{.T = "ping"});
    EXPECT_FALSE(m.conn->pending());
  }
  HubMember garbage(hub(), Key::generate());
  garbage.sayText("{not json");
  EXPECT_EQ(garbage.conn->closeCode(), 1007);
  EXPECT_EQ(owner.conn->closeCode(), 0);
  EXPECT_EQ(hub().signedIn(), 1u);
}

TEST_F(HubTest, BlockedIDs) {
  Key key = Key::generate();
  std::string id = member(key).id;
  hub_.reset();  // the same store under a hub that blocks the key's ID
  config_.blocked = {id, "111111111"};
  HubMember m(hub(), key);
  m.say(m.auth(id));
  auto e = m.next();
  EXPECT_EQ(e.Code, "blocked");
  EXPECT_EQ(m.conn->closeCode(), 4003);
  // Asking for a blocked ID that nobody holds gives the key an ID of its own.
  auto other = HubMember::signIn(hub(), Key::generate(), "111111111");
  EXPECT_NE(other.id, "111111111");
  for (const std::string& to : {id, std::string("111111111")}) {
    other.say(Msg{.T = "lookup", .ID = to, .Ref = "q"});
    EXPECT_FALSE(other.next().Online);
    other.say(Msg{.T = "connect", .Ref = "r", .To = to});
    EXPECT_EQ(other.next().Code, "blocked");
  }
}

TEST_F(HubTest, StoreListBlocksSignedInMembers) {
  auto blocked = member();
  auto partner = member();
  auto bystander = member();
  auto sid = started(partner, blocked);
  store_->block({blocked.id, "222222222"});
  EXPECT_EQ(blocked.next().Code, "blocked");
  EXPECT_EQ(blocked.conn->closeCode(), 4003);
  auto end = partner.next();
  EXPECT_EQ(end.SID, sid);
  EXPECT_EQ(end.Reason, "disconnected");
  EXPECT_EQ(bystander.conn->closeCode(), 0);
  EXPECT_FALSE(bystander.conn->pending());
  blocked.drop();
  EXPECT_EQ(hub().signedIn(), 2u);
  HubMember again(hub(), blocked.key);
  again.say(again.auth(blocked.id));
  EXPECT_EQ(again.next().Code, "blocked");
  // Taken off the list: signs in again.
  store_->block({});
  EXPECT_EQ(HubMember::signIn(hub(), blocked.key, blocked.id).id, blocked.id);
}

TEST_F(HubTest, SessionFromRingToEnd) {
  auto viewer = member();
  auto host = member();
  viewer.say(Msg{.T = "lookup", .ID = host.id, .Ref = "q1"});
  auto online = viewer.next();
  EXPECT_EQ(online.Ref, "q1");
  EXPECT_TRUE(online.Online);
  viewer.say(Msg{.T = "lookup", .ID = "222222222", .Ref = "q2"});
  EXPECT_FALSE(viewer.next().Online);

  auto sid = ring(viewer, host);
  EXPECT_EQ(sid.size(), 24u);
  // Descriptions before "start" go nowhere; only the host may allow.
  viewer.say(Msg{.T = "offer", .Sig = "s", .SID = sid, .SDP = "early"});
  viewer.say(Msg{.T = "allow", .SID = sid});
  EXPECT_FALSE(host.conn->pending());
  EXPECT_FALSE(viewer.conn->pending());

  host.say(Msg{.T = "allow", .SID = sid});
  auto hs = host.next();
  auto vs = viewer.next();
  EXPECT_EQ(hs.T, "start");
  EXPECT_EQ(hs.Role, "host");
  EXPECT_EQ(hs.Peer, viewer.id);
  EXPECT_EQ(hs.PeerPub, viewer.key.Pub());
  EXPECT_EQ(vs.Role, "viewer");
  EXPECT_EQ(vs.Peer, host.id);
  EXPECT_EQ(vs.PeerPub, host.key.Pub());
  host.say(Msg{.T = "allow", .SID = sid});  // a second allow changes nothing
  EXPECT_FALSE(viewer.conn->pending());

  // Relayed with the known fields only, in order, each way.
  viewer.say(Msg{.T = "offer",
                 .ID = "999999999",
                 .Sig = "sig-o",
                 .SID = sid,
                 .From = host.id,
                 .SDP = "v=0 o"});
  viewer.say(Msg{.T = "ice", .SID = sid, .C = Json{{"candidate", "c1"}, {"sdpMid", "0"}}});
  host.say(Msg{.T = "answer", .Sig = "sig-a", .SID = sid, .SDP = "v=0 a"});
  auto offer = host.next();
  EXPECT_EQ(peer::encodeMsg(offer),
            peer::encodeMsg(Msg{.T = "offer", .Sig = "sig-o", .SID = sid, .SDP = "v=0 o"}));
  auto ice = host.next();
  EXPECT_EQ(ice.C, (Json{{"candidate", "c1"}, {"sdpMid", "0"}}));
  auto answer = viewer.next();
  EXPECT_EQ(answer.SDP, "v=0 a");
  EXPECT_EQ(answer.Sig, "sig-a");

  viewer.say(Msg{.T = "turn", .SID = sid});
  auto turn = viewer.next();
  EXPECT_EQ(turn.T, "turn");
  EXPECT_EQ(turn.SID, sid);
  EXPECT_FALSE(host.conn->pending());

  host.say(Msg{.T = "end", .SID = sid, .Reason = "user"});
  auto end = viewer.next();
  EXPECT_EQ(end.T, "end");
  EXPECT_EQ(end.Reason, "user");
  EXPECT_FALSE(host.conn->pending());
  EXPECT_EQ(hub().sessions(), 0u);
  // The session is gone: nothing more of it goes through.
  viewer.say(Msg{.T = "ice", .SID = sid, .C = Json{{"candidate", "late"}}});
  EXPECT_FALSE(host.conn->pending());
}

TEST_F(HubTest, OnlyMembersActOnASession) {
  auto viewer = member();
  auto host = member();
  auto stranger = member();
  auto sid = started(viewer, host);
  for (const char* t : {"offer", "answer", "ice", "turn", "allow", "end"})
    stranger.say(
        Msg{.T = t, .SID = sid, .SDP = "x", .C = Json{{"candidate", "x"}}, .Reason = "user"});
  EXPECT_FALSE(viewer.conn->pending());
  EXPECT_FALSE(host.conn->pending());
  EXPECT_FALSE(stranger.conn->pending());
  EXPECT_EQ(hub().sessions(), 1u);
}

TEST_F(HubTest, RingErrors) {
  config_.maxSessions = 1;
  auto viewer = member();
  auto host = member();
  auto other = member();
  ring(other, host);  // the host's one session
  struct Case {
    std::string to;
    std::string code;
  } cases[] = {
      {viewer.id, "self"},      {"222222222", "offline"}, {"12345", "offline"},
      {"111111111", "blocked"}, {host.id, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    viewer.say(Msg{.T = "connect", .Ref = "r-" + c.to, .To = c.to});
    auto e = viewer.next();
    EXPECT_EQ(e.T, "error");
    EXPECT_EQ(e.Ref, "r-" + c.to);
    EXPECT_EQ(e.Code, c.code);
  }
  // A ring without "ref" gets nothing: nobody could tell the reply apart.
  viewer.say(Msg{.T = "connect", .To = other.id});
  EXPECT_FALSE(viewer.conn->pending());
  EXPECT_FALSE(other.conn->pending());
  EXPECT_FALSE(host.conn->pending());
}

TEST_F(HubTest, RingTimesOutAndDisconnectEndsSessions) {
  config_.ringTimeout = std::chrono::seconds(0);
  auto viewer = member();
  auto host = member();
  auto sid = ring(viewer, host);
  io_.run();  // the time-out is the only work left
  for (auto* m : {&viewer, &host}) {
    auto end = m->next();
    EXPECT_EQ(end.T, "end");
    EXPECT_EQ(end.SID, sid);
    EXPECT_EQ(end.Reason, "timeout");
  }
  EXPECT_EQ(hub().sessions(), 0u);

  // A started session does not time out; a member leaving ends it for the
  // other one, and a newer sign-in of a member's key does the same.
  auto started1 = started(viewer, host);
  io_.restart();
  io_.run();
  EXPECT_FALSE(viewer.conn->pending());
  host.drop();
  auto end = viewer.next();
  EXPECT_EQ(end.SID, started1);
  EXPECT_EQ(end.Reason, "disconnected");
  EXPECT_FALSE(viewer.conn->pending());

  auto host2 = member();
  auto sid2 = started(viewer, host2);
  auto again = HubMember::signIn(hub(), viewer.key);
  EXPECT_EQ(viewer.conn->closeCode(), 4009);
  auto end2 = host2.next();
  EXPECT_EQ(end2.SID, sid2);
  EXPECT_EQ(end2.Reason, "disconnected");
  EXPECT_EQ(hub().sessions(), 0u);
}

TEST_F(HubTest, LimitsPerAddressCallerAndConnection) {
  config_.signInsPerMinute = 2;
  config_.ringsPerMinute = 2;
  config_.messagesPerSecond = 5;
  auto host = member(Key::generate(), "198.51.100.7");
  auto viewer = member(Key::generate(), "198.51.100.7");
  HubMember third(hub(), Key::generate(), "198.51.100.7");
  third.say(third.auth());
  auto e = third.next();
  EXPECT_EQ(e.Code, "rate_limited");
  EXPECT_GE(e.Retry, 1);
  EXPECT_EQ(third.conn->closeCode(), 1008);
  member(Key::generate(), "203.0.113.9");    // another address is not affected
  clock_.advance(std::chrono::seconds(31));  // one sign-in back
  member(Key::generate(), "198.51.100.7");

  ring(viewer, host, "r1");
  ring(viewer, host, "r2");
  viewer.say(Msg{.T = "connect", .Ref = "r3", .To = host.id});
  auto limited = viewer.next();
  EXPECT_EQ(limited.Code, "rate_limited");
  EXPECT_EQ(limited.Ref, "r3");
  EXPECT_FALSE(host.conn->pending());
  clock_.advance(std::chrono::seconds(30));
  ring(viewer, host, "r4");

  // Messages per connection: a burst of four times the rate, then closed.
  clock_.advance(std::chrono::seconds(10));
  for (int i = 0; i < 20; ++i) viewer.say(Msg{.T = "ping"});
  EXPECT_EQ(viewer.conn->closeCode(), 0);
  viewer.say(Msg{.T = "ping"});
  EXPECT_EQ(viewer.conn->closeCode(), 1008);
  EXPECT_EQ(viewer.conn->closeReason(), "too many messages");
}

}  // namespace
}  // namespace tazu::idserver
