// The real tazu-idserver on loopback, spoken to over raw WebSockets: the
// protocol as the program relies on it, and hostile clients that must not
// disturb anyone else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "company/file.h"
#include "base/sync.h"
#include "peer/crypto.h"
#include "peer/msg.h"
#include "server/turn.h"
#include "support/idserver.h"
#include "support/postgres.h"
#include "support/redis.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::idserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using peer::Key;
using peer::Msg;
using namespace std::chrono_literals;

// One raw WebSocket client. Its socket work runs on its own thread: a read
// loop queues every message the server sends, and writes go out in order,
// so the test never blocks on the socket and never misses a close frame.
class Raw {
 public:
  // Connecting and the handshake block on the calling thread, which is fine because the I/O thread
  // starts only afterwards. The constructor returns once "hello" has arrived, so every later
  // authFor() has a nonce to sign.
  explicit Raw(const test::IdServer& server, const std::string& path = "/v1/remote/signal")
      : work_(io_.get_executor()), ws_(io_) {
    tcp::resolver r(io_);
    beast::get_lowest_layer(ws_).connect(r.resolve("127.0.0.1", std::to_string(server.port())));
    // One mebibyte on the client side, well above the server's own message limit, so a large
    // relayed message is not refused here.
    ws_.read_message_max(1 << 20);
    ws_.handshake("127.0.0.1", path);
    // The first read is set up before run() starts; from then on the stream is touched only by
    // handlers on that thread.
    readLoop();
    thread_ = std::thread([this] { io_.run(); });
    auto hello = read();
    if (!hello || hello->T != "hello") throw std::runtime_error("no hello");
    nonce_ = hello->Nonce;
  }
  // Drops the TCP connection without a WebSocket close, so the server sees a client that vanished.
  // The socket is closed on the I/O thread, which fails the pending read; releasing the work guard
  // then lets run() return, and only after that can the join finish.
  ~Raw() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    work_.reset();
    thread_.join();
  }

  const std::string& nonce() const { return nonce_; }

  // The next message; empty when none comes within `limit` or the connection ended.
  std::optional<Msg> read(std::chrono::milliseconds limit = 5000ms) {
    auto text = in_.pop(Clock::real().now() + limit);
    if (!text) return std::nullopt;
    auto m = peer::decodeMsg(*text);
    if (!m) throw std::runtime_error("server sent an undecodable message: " + *text);
    return *m;
  }
  // Reads until a message of type `t` (skipping others); throws when none comes.
  Msg expect(std::string_view t, std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      auto m = read(limit);
      if (!m) throw std::runtime_error("no \"" + std::string(t) + "\" message");
      if (m->T == t) return *m;
    }
  }
  // True when nothing arrives within `d` (and the connection is still open).
  bool silent(std::chrono::milliseconds d = 300ms) {
    return !read(d).has_value() && !ended_.isSet();
  }
  // Waits (up to 5 s) for the connection to end and returns the server's
  // close code: 0 when it dropped without one, -1 when it stayed open.
  int closeCode() {
    if (!ended_.wait(Clock::real().now() + 5000ms)) return -1;
    return closeCode_.load();
  }

  void send(const Msg& m) { sendText(peer::encodeMsg(m)); }
  void sendText(const std::string& text) { queue(text, true); }
  void sendBinary(const std::string& data) { queue(data, false); }

  // Signs the fixed prefix, this connection's nonce and the asked ID, separated by newlines. With
  // nonce "abc" and no ID the text is "tzremote-auth-v1\nabc\n", so the last newline stays even
  // when the ID is empty. Tests change single fields of the result to break the signature.
  Msg authFor(const Key& key, const std::string& id = "") const {
    return Msg{.T = "auth",
               .V = 1,
               .Pub = key.Pub(),
               .ID = id,
               .Sig = key.sign("tzremote-auth-v1\n" + nonce_ + "\n" + id),
               .App = "1.0.0",
               .OS = "linux"};
  }
  // Signs in and returns the answer ("ready" or "error").
  Msg signIn(const Key& key, const std::string& id = "") {
    send(authFor(key, id));
    // Takes the very next message, not the next of a given type, so an unexpected one reaches the
    // caller's checks.
    auto m = read();
    if (!m) throw std::runtime_error("no answer to auth");
    return *m;
  }

 private:
  // Keeps exactly one read pending: each handler stores its message and starts the next read,
  // until an error ends the loop for good.
  void readLoop() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        // Only a proper close handshake yields a code; a reset or a plain disconnect becomes 0.
        // The code is stored before the event is set, so closeCode() never wakes up to the initial
        // -1.
        closeCode_ = ec == websocket::error::closed ? ws_.reason().code : 0;
        ended_.set();
        return;
      }
      in_.tryPush(beast::buffers_to_string(buf_.data()));
      // Without this the next message would be appended to the one already delivered.
      buf_.consume(buf_.size());
      readLoop();
    });
  }
  // Posting moves the data to the I/O thread, so out_ needs no lock and callers on the test thread
  // return at once.
  void queue(std::string data, bool text) {
    asio::post(io_, [this, data = std::move(data), text]() mutable {
      out_.emplace_back(std::move(data), text);
      // A size of one means no write was in progress. Otherwise the running write's handler picks
      // this entry up, which keeps to the stream's rule of one write at a time.
      if (out_.size() == 1) writeNext();
    });
  }
  // Write errors are left to the read loop (the server may have closed).
  void writeNext() {
    // Text or binary is a setting of the stream, so it is set again for each message just before
    // its write.
    ws_.text(out_.front().second);
    // The buffer points into the front entry, which therefore stays queued until the handler runs.
    // Adding to the back of a deque leaves that reference valid.
    ws_.async_write(asio::buffer(out_.front().first), [this](beast::error_code ec, size_t) {
      out_.pop_front();
      // After a failed write the remaining messages can't be delivered, so they are dropped and
      // writing stops.
      if (ec) out_.clear();
      if (!out_.empty()) writeNext();
    });
  }

  // Declared first because the guard and the stream are built on it and must be destroyed before
  // it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::pair<std::string, bool>> out_;
  Queue<std::string> in_{100000};
  Event ended_;
  std::atomic<int> closeCode_{-1};
  std::thread thread_;
  std::string nonce_;
};

// Marks a case where a drop without a code is accepted too; distinct from the -1 and 0 that
// closeCode() can return.
constexpr int kClosedAnyhow = -2;

// A signed-in raw client with its key and ID.
struct Member {
  // Passing an existing key brings the same identity back on a new connection; by default each
  // member gets a key of its own. A refused sign-in throws, so tests can use id without checking
  // it.
  explicit Member(const test::IdServer& server, Key k = Key::generate()) : key(k), raw(server) {
    auto r = raw.signIn(key);
    if (r.T != "ready") throw std::runtime_error("sign-in failed: " + r.Code);
    id = r.ID;
  }
  Key key;
  Raw raw;
  std::string id;
};

// Rings `host` from `viewer` and returns the session ID (after "request").
std::string ring(Member& viewer, Member& host, const std::string& ref = "r1") {
  viewer.raw.send(Msg{.T = "connect", .Ref = ref, .To = host.id, .Name = "Viewer", .Mode = "password"});
  // The viewer's next message must be the answer to this ring, so call it only when nothing else
  // is waiting for the viewer. The host side uses expect() and tolerates older messages.
  Msg reply = viewer.raw.read().value();
  if (reply.T == "error") throw std::runtime_error("ring failed: " + reply.Code);
  EXPECT_EQ(reply.Ref, ref);
  Msg req = host.raw.expect("request");
  EXPECT_EQ(req.SID, reply.SID);
  return reply.SID;
}

// A started session between two members.
std::string started(Member& viewer, Member& host) {
  // Both "start" messages are consumed here, so what either side reads afterwards belongs to the
  // test itself.
  std::string sid = ring(viewer, host);
  host.raw.send(Msg{.T = "allow", .SID = sid});
  host.raw.expect("start");
  viewer.raw.expect("start");
  return sid;
}

TEST(IdServerWire, SignInBindsOneIDToOneKey) {
  test::IdServer server;
  Key a = Key::generate(), b = Key::generate();
  Raw first(server);
  Msg ready = first.signIn(a);
  ASSERT_EQ(ready.T, "ready");
  ASSERT_EQ(ready.ID.size(), 9u);
  // New is true only for the sign-in that created the binding; the repeated one below reports
  // false.
  EXPECT_TRUE(ready.New);
  std::string id = ready.ID;

  // The same key again, with its ID or without: the same ID (and the older
  // connection is closed with 4009).
  Raw second(server);
  Msg again = second.signIn(a, id);
  EXPECT_EQ(again.T, "ready");
  EXPECT_EQ(again.ID, id);
  EXPECT_FALSE(again.New);
  // Waiting for the close here proves the second sign-in replaced the first connection, before the
  // third one repeats it without naming an ID.
  EXPECT_EQ(first.closeCode(), 4009);
  Raw third(server);
  EXPECT_EQ(third.signIn(a).ID, id);
  EXPECT_EQ(second.closeCode(), 4009);

  // Another key asking for that ID: "id_key_mismatch" and close 4001.
  Raw thief(server);
  Msg refused = thief.signIn(b, id);
  EXPECT_EQ(refused.T, "error");
  EXPECT_EQ(refused.Code, "id_key_mismatch");
  EXPECT_EQ(thief.closeCode(), 4001);
  // The owner was not disturbed.
  third.send(Msg{.T = "ping"});
  // Had the refused sign-in displaced the owner, this connection would be closed and no "pong"
  // would come.
  EXPECT_EQ(third.read()->T, "pong");
}

TEST(IdServerWire, SignInRefusals) {
  test::IdServer server;
  Key key = Key::generate();
  // Each message is built by a function, not stored ready-made, because it must start from the
  // nonce of the connection it is sent on.
  struct Case {
    const char* name;
    std::function<Msg(Raw&)> auth;
    std::string code;
    int close;
  } cases[] = {
      {"signature over another nonce (a replayed auth)",
       [&](Raw& r) {
         Msg m = r.authFor(key);
         // The text has the right form for an empty ID, so the nonce is the only thing wrong with
         // it.
         m.Sig = key.sign("tzremote-auth-v1\nsome-older-nonce\n");
         return m;
       },
       "bad_signature", 1008},
      {"signature by another key",
       [&](Raw& r) {
         Msg m = r.authFor(key);
         // A well-formed key that simply did not make this signature.
         m.Pub = Key::generate().Pub();
         return m;
       },
       "bad_signature", 1008},
      {"signature over another ID",
       [&](Raw& r) {
         Msg m = r.authFor(key, "123456789");
         // The signature covers 123456789 while the message asks for 987654321, so the ID can't be
         // swapped after signing.
         m.ID = "987654321";
         return m;
       },
       "bad_signature", 1008},
      {"not a key",
       [&](Raw& r) {
         Msg m = r.authFor(key);
         m.Pub = "short";
         return m;
       },
       "bad_signature", 1008},
      {"protocol version 2",
       [&](Raw& r) {
         Msg m = r.authFor(key);
         // The signature stays valid, which leaves the version as the only reason to refuse.
         m.V = 2;
         return m;
       },
       "version", 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(server);
    r.send(c.auth(r));
    auto answer = r.read();
    // Stops the test here if nothing came, since the lines below dereference the answer.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->T, "error");
    EXPECT_EQ(answer->Code, c.code);
    EXPECT_EQ(r.closeCode(), c.close);
  }
  // A replayed auth: the very message that signed in on one connection
  // fails on another, whose nonce differs.
  Raw one(server), two(server);
  Msg auth = one.authFor(key);
  one.send(auth);
  EXPECT_EQ(one.read()->T, "ready");
  two.send(auth);
  EXPECT_EQ(two.read()->Code, "bad_signature");
  // Anything before sign-in closes the connection.
  Raw early(server);
  early.send(Msg{.T = "ping"});
  EXPECT_EQ(early.closeCode(), 1008);
  // The log has one line per refusal and nothing secret.
  std::string log = server.log();
  // The reason and the address are logged; the checks at the end make sure the key, the signature
  // and the nonce are not.
  EXPECT_NE(log.find("sign-in refused from 127.0.0.1: bad signature"), std::string::npos) << log;
  EXPECT_NE(log.find("sign-in refused from 127.0.0.1: \"ping\" before signing in"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(key.Pub()), std::string::npos) << log;
  EXPECT_EQ(log.find(auth.Sig), std::string::npos) << log;
  EXPECT_EQ(log.find(one.nonce()), std::string::npos) << log;
}

TEST(IdServerWire, SessionFromRingToEnd) {
  // The secret and the TTL of 600 seconds are repeated in the checks of the "start" messages
  // below.
  test::IdServer server({"--stun", "stun:127.0.0.1:3478", "--turn", "turn:127.0.0.1:3478",
                         "--turn-secret", "tazu-test-secret", "--turn-ttl", "600"});
  Member viewer(server), host(server);
  viewer.raw.send(Msg{.T = "lookup", .ID = host.id, .Ref = "r1"});
  Msg lookup = viewer.raw.read().value();
  EXPECT_EQ(lookup.Ref, "r1");
  EXPECT_TRUE(lookup.Online);
  viewer.raw.send(Msg{.T = "lookup", .ID = "555555555", .Ref = "r2"});
  // An ID nobody is signed in with gets an ordinary reply saying offline, not an error.
  EXPECT_FALSE(viewer.raw.read()->Online);

  viewer.raw.send(Msg{.T = "connect", .Ref = "r3", .To = host.id, .Name = "Bob", .Mode = "password"});
  Msg reply = viewer.raw.read().value();
  EXPECT_EQ(reply.Ref, "r3");
  ASSERT_GE(reply.SID.size(), 22u);  // 18 random bytes
  std::string sid = reply.SID;
  Msg req = host.raw.read().value();
  EXPECT_EQ(req.T, "request");
  EXPECT_EQ(req.SID, sid);
  EXPECT_EQ(req.From, viewer.id);
  EXPECT_EQ(req.Name, "Bob");

  // Descriptions before "start" go nowhere.
  viewer.raw.send(Msg{.T = "offer", .Sig = "s", .SID = sid, .SDP = "early"});
  // The session is still ringing here; the host has been asked but has not allowed it.
  EXPECT_TRUE(host.raw.silent());

  // Taken before "allow", so the expiry can't be earlier than this plus the TTL. With before at
  // 1000 it must lie from 1600 to 1602, which leaves two seconds for the round trip and rounding.
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  host.raw.send(Msg{.T = "allow", .SID = sid});
  Msg hs = host.raw.read().value(), vs = viewer.raw.read().value();
  ASSERT_EQ(hs.T, "start");
  ASSERT_EQ(vs.T, "start");
  EXPECT_EQ(vs.Role, "viewer");
  EXPECT_EQ(hs.Role, "host");
  EXPECT_EQ(vs.Peer, host.id);
  EXPECT_EQ(vs.PeerPub, host.key.Pub());
  EXPECT_EQ(hs.Peer, viewer.id);
  EXPECT_EQ(hs.PeerPub, viewer.key.Pub());
  // Both sides get the same two servers in the same order, STUN and then TURN, but each gets a
  // TURN user name ending in its own ID.
  for (const Msg* s : {&hs, &vs}) {
    EXPECT_GE(s->Expires, before + 600);
    EXPECT_LE(s->Expires, before + 602);
    ASSERT_EQ(s->ICE.size(), 2u);
    EXPECT_EQ(s->ICE[0].URLs, std::vector<std::string>{"stun:127.0.0.1:3478"});
    EXPECT_EQ(s->ICE[1].URLs, std::vector<std::string>{"turn:127.0.0.1:3478"});
    std::string who = s == &hs ? host.id : viewer.id;
    EXPECT_EQ(s->ICE[1].Username, std::to_string(s->Expires) + ":" + who);
    // Recomputed from the secret and the received user name, which shows that the password belongs
    // to exactly that name.
    EXPECT_EQ(s->ICE[1].Credential, turnPassword("tazu-test-secret", s->ICE[1].Username));
  }

  // Relayed unchanged, in order, only to the other side; extra fields stay behind.
  viewer.raw.sendText(R"({"t":"offer","sid":")" + sid +
                      R"(","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n","sig":"abc","from":"999999999"})");
  // The viewer's offer and the host's three messages cross. Order is only checked within one
  // direction, as each side reads its own queue.
  Json cand = {{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}, {"sdpMid", "0"}};
  host.raw.send(Msg{.T = "answer", .Sig = "def", .SID = sid, .SDP = "answer-sdp"});
  host.raw.send(Msg{.T = "ice", .SID = sid, .C = cand});
  host.raw.sendText(R"({"t":"ice","sid":")" + sid + R"(","c":null})");
  Msg offer = host.raw.read().value();
  EXPECT_EQ(offer.T, "offer");
  EXPECT_EQ(offer.SDP, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n");
  EXPECT_EQ(offer.Sig, "abc");
  // The sender had put a made-up "from" in the raw text; it must not reach the host.
  EXPECT_TRUE(offer.From.empty());
  EXPECT_EQ(viewer.raw.read()->SDP, "answer-sdp");
  EXPECT_EQ(viewer.raw.read()->C, cand);
  Msg endOfCandidates = viewer.raw.read().value();
  EXPECT_EQ(endOfCandidates.T, "ice");
  // A null candidate is passed on as a message of its own and not dropped as empty.
  EXPECT_TRUE(endOfCandidates.C.is_null());

  // "turn": fresh credentials for the asking side only.
  viewer.raw.send(Msg{.T = "turn", .SID = sid});
  Msg turn = viewer.raw.read().value();
  EXPECT_EQ(turn.T, "turn");
  EXPECT_EQ(turn.SID, sid);
  ASSERT_EQ(turn.ICE.size(), 2u);
  EXPECT_EQ(turn.ICE[1].Username, std::to_string(turn.Expires) + ":" + viewer.id);
  // The host must not learn that the viewer asked for new credentials.
  EXPECT_TRUE(host.raw.silent());

  // "ping" gets "pong".
  host.raw.send(Msg{.T = "ping"});
  EXPECT_EQ(host.raw.read()->T, "pong");

  host.raw.send(Msg{.T = "end", .SID = sid, .Reason = "user"});
  Msg end = viewer.raw.read().value();
  EXPECT_EQ(end.T, "end");
  EXPECT_EQ(end.SID, sid);
  EXPECT_EQ(end.Reason, "user");
  // The session is gone: its messages are dropped now.
  viewer.raw.send(Msg{.T = "offer", .Sig = "s", .SID = sid, .SDP = "late"});
  EXPECT_TRUE(host.raw.silent());
  std::string log = server.log();
  EXPECT_NE(log.find("session started: " + viewer.id + " -> " + host.id), std::string::npos) << log;
  EXPECT_NE(log.find("session ended: " + viewer.id + " -> " + host.id + " (user)"), std::string::npos)
      << log;
  // Neither the shared secret nor a password derived from it may appear in the log.
  EXPECT_EQ(log.find("tazu-test-secret"), std::string::npos);
  EXPECT_EQ(log.find(turn.ICE[1].Credential), std::string::npos);
}

TEST(IdServerWire, RingErrors) {
  test::IdServer server;
  // This first run exists to obtain the IDs: the blocked one has to be known before it can be
  // given as a flag to the second run.
  Member viewer(server), host(server), other(server);
  server.stop();
  server.start({"--max-sessions", "1", "--rings-per-minute", "5", "--block", other.id});
  // Signing in with the same keys gives back the same IDs from the database, so other.id still
  // names the blocked key.
  Member v(server, viewer.key), h(server, host.key);
  Raw blockedOne(server);
  Msg refused = blockedOne.signIn(other.key);
  EXPECT_EQ(refused.Code, "blocked");
  EXPECT_EQ(blockedOne.closeCode(), 4003);

  struct Case {
    std::string to;
    std::string code;
  } cases[] = {
      {v.id, "self"},
      {"555555555", "offline"},
      {"not an id", "offline"},
      {other.id, "blocked"},
  };
  int ref = 0;
  for (const auto& c : cases) {
    // Names the failing target in the output, since all cases share the same checks.
    SCOPED_TRACE(c.to);
    std::string r = "r" + std::to_string(++ref);
    v.raw.send(Msg{.T = "connect", .Ref = r, .To = c.to, .Name = "V", .Mode = "password"});
    Msg e = v.raw.read().value();
    EXPECT_EQ(e.T, "error");
    // An error carries the ref of its request, so a client can match it to the right ring.
    EXPECT_EQ(e.Ref, r);
    EXPECT_EQ(e.Code, c.code);
  }
  // A blocked ID is never online.
  v.raw.send(Msg{.T = "lookup", .ID = other.id, .Ref = "x"});
  EXPECT_FALSE(v.raw.read()->Online);

  // One session per host: the second ring is "busy".
  Member third(server);
  // Rung by another member, so that it doesn't use up the last ring the viewer has left.
  ring(third, h, "a");
  v.raw.send(Msg{.T = "connect", .Ref = "b", .To = h.id, .Name = "V", .Mode = "password"});
  // This was the viewer's fifth ring, still judged on its merits. The next one, to the same busy
  // host, is the sixth and gets "rate_limited" instead.
  EXPECT_EQ(v.raw.read()->Code, "busy");
  // Five rings a minute (whatever their outcome), then "rate_limited" with a wait.
  v.raw.send(Msg{.T = "connect", .Ref = "c", .To = h.id, .Name = "V", .Mode = "password"});
  Msg limited = v.raw.read().value();
  EXPECT_EQ(limited.Code, "rate_limited");
  // The wait is positive and no longer than the minute the limit is counted over.
  EXPECT_GT(limited.Retry, 0);
  EXPECT_LE(limited.Retry, 60);
}

TEST(IdServerWire, SignInsPerAddressAreLimited) {
  test::IdServer server({"--sign-ins-per-minute", "3"});
  Key key = Key::generate();
  // Each round is a new connection with the same key, all from 127.0.0.1. Three are let in and the
  // fourth, below, is refused although its key and signature are good.
  for (int i = 0; i < 3; ++i) {
    Raw r(server);
    EXPECT_EQ(r.signIn(key).T, "ready");
  }
  Raw r(server);
  Msg m = r.signIn(key);
  EXPECT_EQ(m.Code, "rate_limited");
  EXPECT_GT(m.Retry, 0);
  EXPECT_NE(server.log().find("too many sign-ins"), std::string::npos);
}

TEST(IdServerWire, RingTimesOutAndDisconnectEndsSessions) {
  test::IdServer server({"--ring-timeout", "1"});
  Member viewer(server), host(server);
  std::string sid = ring(viewer, host);
  // Both sides are told, so neither keeps ringing for a call that is over.
  Msg ve = viewer.raw.expect("end"), he = host.raw.expect("end");
  EXPECT_EQ(ve.SID, sid);
  EXPECT_EQ(ve.Reason, "timeout");
  EXPECT_EQ(he.Reason, "timeout");
  // "allow" after the time-out starts nothing.
  host.raw.send(Msg{.T = "allow", .SID = sid});
  // Had the late "allow" been honoured, the viewer would have received "start" here.
  EXPECT_TRUE(viewer.raw.silent());

  // A started session outlives the ring time-out, and ends for the other
  // side when one side's connection goes.
  std::string live = started(viewer, host);
  // Waits half a second longer than the ring time-out of 1 s, so a timer left running after
  // "allow" would show up as an "end".
  EXPECT_TRUE(viewer.raw.silent(1500ms));
  {
    Member gone(server);  // unrelated sessions are not touched
  }
  // The viewer's silence was checked before the unrelated member came and went; this shows that
  // the host is still connected and has no "end" waiting.
  host.raw.send(Msg{.T = "ping"});
  EXPECT_EQ(host.raw.read()->T, "pong");
  auto h = std::make_unique<Member>(server, host.key);  // same key elsewhere: the old connection goes
  Msg end = viewer.raw.expect("end");
  EXPECT_EQ(end.SID, live);
  EXPECT_EQ(end.Reason, "disconnected");
  std::string live2 = started(viewer, *h);
  // Destroying the member closes its socket without a close frame, so this covers a vanished host,
  // while the case above covered a replaced one.
  h.reset();
  Msg end2 = viewer.raw.expect("end");
  EXPECT_EQ(end2.SID, live2);
  EXPECT_EQ(end2.Reason, "disconnected");
}

TEST(IdServerWire, OnlyMembersActOnASession) {
  test::IdServer server;
  Member viewer(server), host(server), stranger(server);
  // The session is only ringing at this point, so the first round of messages tests the rules
  // before "start" and the second those after it.
  std::string sid = ring(viewer, host);
  // Neither a stranger nor the viewer can allow; the stranger can't end it
  // or get credentials for it.
  stranger.raw.send(Msg{.T = "allow", .SID = sid});
  viewer.raw.send(Msg{.T = "allow", .SID = sid});
  stranger.raw.send(Msg{.T = "end", .SID = sid, .Reason = "user"});
  stranger.raw.send(Msg{.T = "turn", .SID = sid});
  EXPECT_TRUE(viewer.raw.silent());
  EXPECT_TRUE(host.raw.silent());
  // The stranger gets no error either, so the replies don't reveal that the session exists.
  EXPECT_TRUE(stranger.raw.silent());
  host.raw.send(Msg{.T = "allow", .SID = sid});
  host.raw.expect("start");
  viewer.raw.expect("start");
  // Covers each message that acts on a running session. Knowing its SID is not enough; the sender
  // has to be one of the two sides.
  for (const char* t : {"offer", "answer", "ice", "end"}) {
    stranger.raw.send(Msg{.T = t, .Sig = "x", .SID = sid, .SDP = "x", .Reason = "user"});
  }
  EXPECT_TRUE(viewer.raw.silent());
  EXPECT_TRUE(host.raw.silent());
  // The stranger is still connected, and the session still works.
  stranger.raw.send(Msg{.T = "ping"});
  EXPECT_EQ(stranger.raw.read()->T, "pong");
  // Proves the stranger's "end" changed nothing: the session still relays.
  viewer.raw.send(Msg{.T = "offer", .Sig = "s", .SID = sid, .SDP = "ok"});
  EXPECT_EQ(host.raw.read()->SDP, "ok");
}

TEST(IdServerWire, HostileInputClosesOnlyTheOffender) {
  test::IdServer server;
  Member viewer(server), host(server);
  // Stays open through all the cases below and is used at the end to show that nobody else was
  // affected.
  std::string sid = started(viewer, host);
  struct Case {
    const char* name;
    std::function<void(Raw&)> send;
    int close;
  } cases[] = {
      // The server answers 1009, but the close frame may be lost to the
      // offender's own write still in flight: closed either way.
      {"message over 65,536 bytes",
       [&](Raw& r) {
         // The SDP alone is 70,000 bytes, so the message exceeds the limit whatever the other
         // fields add.
         Msg m{.T = "offer", .Sig = "s", .SID = sid, .SDP = std::string(70000, 'a')};
         r.send(m);
       },
       kClosedAnyhow},
      {"not JSON", [](Raw& r) { r.sendText("{\"t\":\"ping\""); }, 1007},
      {"JSON but not an object", [](Raw& r) { r.sendText("[1,2,3]"); }, 1007},
      {"a field of the wrong type", [](Raw& r) { r.sendText(R"({"t":"lookup","ref":7})"); }, 1007},
      {"no type", [](Raw& r) { r.sendText(R"({"ref":"r1"})"); }, 1007},
      {"invalid UTF-8", [](Raw& r) { r.sendText("{\"t\":\"ping\",\"name\":\"\xff\xfe\"}"); }, 1007},
      {"a binary frame", [](Raw& r) { r.sendBinary("\x01\x02"); }, 1003},
      {"nested 30,000 deep",
       [](Raw& r) { r.sendText(R"({"t":"auth","c":)" + std::string(30000, '[') + std::string(30000, ']') + "}"); },
       1007},
      {"an object of 5,000 keys",
       [](Raw& r) {
         std::string text = R"({"t":"auth")";
         // The keys are all different, k0 to k4999, so the object really holds that many and none
         // replace each other.
         for (int i = 0; i < 5000; ++i) text += ",\"k" + std::to_string(i) + "\":0";
         r.sendText(text + "}");
       },
       1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every input is tried on a fresh connection both before and after signing in, as the limits
    // must hold in either state.
    for (bool signedIn : {false, true}) {
      Raw r(server);
      if (signedIn) {
        ASSERT_EQ(r.signIn(Key::generate()).T, "ready");
      }
      c.send(r);
      int code = r.closeCode();
      if (c.close == kClosedAnyhow) {
        // -1 is not accepted: the connection has to end, with or without the code.
        EXPECT_TRUE(code == 1009 || code == 0) << code;
      } else {
        EXPECT_EQ(code, c.close);
      }
    }
  }
  // A message of exactly 65,536 bytes is still taken.
  Msg big{.T = "offer", .Sig = "s", .SID = sid, .SDP = "b"};
  // The encoded size already includes the one "b", hence the + 1. If it were 60 bytes, 65,477
  // letters would replace that one and 59 + 65,477 gives 65,536. A "b" needs no escaping, so each
  // letter adds exactly one byte.
  big.SDP = std::string(65536 - peer::encodeMsg(big).size() + 1, 'b');
  // Checks the arithmetic above, so that a change in the encoding fails here and not as a puzzling
  // relay error.
  ASSERT_EQ(peer::encodeMsg(big).size(), 65536u);
  viewer.raw.send(big);
  EXPECT_EQ(host.raw.read()->SDP, big.SDP);
  // Everyone else carried on.
  viewer.raw.send(Msg{.T = "ice", .SID = sid, .C = Json{{"candidate", "c"}}});
  EXPECT_EQ(host.raw.read()->T, "ice");
  host.raw.send(Msg{.T = "ping"});
  EXPECT_EQ(host.raw.read()->T, "pong");
}

TEST(IdServerWire, IdleClientsAreClosed) {
  test::IdServer server({"--idle-timeout", "1"});
  // Never signs in and never sends, so the idle time-out must also apply to a connection that only
  // received "hello".
  Raw silentOne(server);
  Member talker(server);
  // Two and a half seconds is well past the limit of 1 s, so the talker survives only because its
  // pings count as activity. They come about every 300 ms, several within each limit.
  auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    talker.raw.send(Msg{.T = "ping"});
    ASSERT_EQ(talker.raw.read()->T, "pong");
    std::this_thread::sleep_for(300ms);
  }
  int code = silentOne.closeCode();
  // Which code arrives is left open; what matters is that the connection ended.
  EXPECT_NE(code, -1);  // closed, not silent
}

TEST(IdServerWire, FloodingClientIsClosed) {
  test::IdServer server({"--messages-per-second", "5"});
  Member flooder(server), other(server);
  // Sent without waiting for replies, so 200 messages arrive far faster than the five a second
  // allowed.
  for (int i = 0; i < 200; ++i) flooder.raw.send(Msg{.T = "ping"});
  EXPECT_EQ(flooder.raw.closeCode(), 1008);
  // The limit is counted per client, so the other member's single ping is still answered.
  other.raw.send(Msg{.T = "ping"});
  EXPECT_EQ(other.raw.read()->T, "pong");
}

TEST(IdServerWire, OnlyTheWebSocketPathIsServed) {
  test::IdServer server;
  // Ordinary GET requests without upgrade headers: the configured path answers 426 because it
  // wants an upgrade, and other paths don't exist.
  for (auto [target, status] : {std::pair{"/", 404}, {"/v1/remote/signal", 426}, {"/other", 404}}) {
    // All calls on this stream are blocking, so the context is never run.
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.port())));
    // The 11 stands for HTTP/1.1.
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(static_cast<int>(res.result_int()), status) << target;
  }
}

TEST(IdServerWire, BindingsSurviveARestart) {
  test::IdServer server;
  Key key = Key::generate();
  std::string id;
  {
    // The scope ends this connection before the restart, so only the database can carry the ID
    // over.
    Raw r(server);
    id = r.signIn(key).ID;
  }
  server.restart();
  Raw again(server);
  // Asks for the ID by name, which succeeds only if the restarted server still ties it to this
  // key.
  Msg m = again.signIn(key, id);
  EXPECT_EQ(m.T, "ready");
  EXPECT_EQ(m.ID, id);
  Raw thief(server);
  // The restart must not free the ID for another key either.
  EXPECT_EQ(thief.signIn(Key::generate(), id).Code, "id_key_mismatch");
}

// Nodes sharing one PostgreSQL database.
class IdServerShared : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = new test::Postgres(); }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  static std::vector<std::string> flags() { return {"--store", pg_->conninfo()}; }
  static test::Postgres* pg_;
};
test::Postgres* IdServerShared::pg_ = nullptr;

TEST_F(IdServerShared, OneKeyOneIDAcrossNodesAndBlockedEverywhere) {
  std::vector<std::unique_ptr<test::IdServer>> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(std::make_unique<test::IdServer>(flags()));
  Key key = Key::generate();
  std::vector<std::unique_ptr<Raw>> conns;
  for (auto& n : nodes) conns.push_back(std::make_unique<Raw>(*n));
  for (auto& c : conns) c->send(c->authFor(key));
  std::string id;
  for (auto& c : conns) {
    auto m = c->read();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->T, "ready") << m->Code;
    if (id.empty()) id = m->ID;
    EXPECT_EQ(m->ID, id);
  }
  // The URI form reaches the same database.
  test::IdServer byUri({"--store", pg_->uri()});
  Member other(byUri);
  Raw thief(byUri);
  EXPECT_EQ(thief.signIn(Key::generate(), id).Code, "id_key_mismatch");

  // Blocked in the table: every node closes its connection of that ID.
  pg_->sql("INSERT INTO tazu_blocked (id) VALUES ('" + id + "')");
  for (auto& c : conns) {
    EXPECT_EQ(c->expect("error").Code, "blocked");
    EXPECT_EQ(c->closeCode(), 4003);
  }
  Raw again(*nodes[1]);
  EXPECT_EQ(again.signIn(key, id).Code, "blocked");
  EXPECT_EQ(again.closeCode(), 4003);
  other.raw.send(Msg{.T = "connect", .Ref = "r1", .To = id});
  EXPECT_EQ(other.raw.expect("error").Code, "blocked");
  // Taken off the list: signs in again once the node has heard of it.
  pg_->sql("DELETE FROM tazu_blocked");
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       answer != "ready" && std::chrono::steady_clock::now() < until;) {
    Raw unblocked(*nodes[2]);
    answer = unblocked.signIn(key, id).T;
  }
  EXPECT_EQ(answer, "ready");
}

TEST_F(IdServerShared, DatabaseAwayRefusesSignInsOnly) {
  test::IdServer node(flags());
  Member viewer(node), host(node);
  pg_->stop();
  Raw refused(node);
  auto r = refused.signIn(Key::generate());
  EXPECT_EQ(r.T, "error");
  EXPECT_EQ(r.Code, "unavailable");
  EXPECT_EQ(refused.closeCode(), 1011);  // any code but 4001/4003/4009: the client retries
  EXPECT_NE(node.log().find("PostgreSQL: can't connect"), std::string::npos) << node.log();
  // Those signed in keep ringing each other.
  auto sid = started(viewer, host);
  EXPECT_FALSE(sid.empty());
  pg_->start();
  Raw back(node);
  EXPECT_EQ(back.signIn(Key::generate()).T, "ready");
}

// Nodes of one cluster: a shared database and Redis.
class IdServerCluster : public IdServerShared {
 protected:
  std::unique_ptr<test::IdServer> node() {
    return std::make_unique<test::IdServer>(
        std::vector<std::string>{"--store", pg_->conninfo(), "--bus", redis_.address()});
  }
  test::Redis redis_;
};

TEST_F(IdServerCluster, SessionBetweenNodes) {
  auto a = node(), b = node();
  Member viewer(*a), host(*b), stranger(*b);
  viewer.raw.send(Msg{.T = "lookup", .ID = host.id, .Ref = "q1"});
  EXPECT_TRUE(viewer.raw.expect("lookup").Online);

  std::string sid = ring(viewer, host);
  // Nothing of the session but "allow" goes through before "start".
  viewer.raw.send(Msg{.T = "offer", .Sig = "s", .SID = sid, .SDP = "early"});
  viewer.raw.send(Msg{.T = "ping"});
  viewer.raw.expect("pong");  // the offer was handled before the host allows
  host.raw.send(Msg{.T = "allow", .SID = sid});
  auto hs = host.raw.expect("start");
  auto vs = viewer.raw.expect("start");
  EXPECT_EQ(hs.Role, "host");
  EXPECT_EQ(hs.Peer, viewer.id);
  EXPECT_EQ(hs.PeerPub, viewer.key.Pub());
  EXPECT_EQ(vs.Role, "viewer");
  EXPECT_EQ(vs.Peer, host.id);
  EXPECT_EQ(vs.PeerPub, host.key.Pub());

  // Both ways, in order, with only the known fields.
  for (int i = 0; i < 50; ++i)
    viewer.raw.send(Msg{.T = "ice", .SID = sid, .C = Json{{"candidate", "v" + std::to_string(i)}}});
  host.raw.send(Msg{.T = "answer", .Sig = "sig-a", .SID = sid, .From = "x", .SDP = "v=0 a"});
  for (int i = 0; i < 50; ++i) {
    auto m = host.raw.read();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->T, "ice");
    EXPECT_EQ(m->C["candidate"], "v" + std::to_string(i));
  }
  auto answer = viewer.raw.expect("answer");
  EXPECT_EQ(peer::encodeMsg(answer),
            peer::encodeMsg(Msg{.T = "answer", .Sig = "sig-a", .SID = sid, .SDP = "v=0 a"}));
  host.raw.send(Msg{.T = "turn", .SID = sid});
  EXPECT_EQ(host.raw.expect("turn").SID, sid);
  // A stranger on the host's node can't act on it.
  stranger.raw.send(Msg{.T = "end", .SID = sid, .Reason = "user"});
  stranger.raw.send(Msg{.T = "ice", .SID = sid, .C = Json{{"candidate", "x"}}});
  host.raw.send(Msg{.T = "end", .SID = sid, .Reason = "user"});
  auto end = viewer.raw.expect("end");
  EXPECT_EQ(end.Reason, "user");
  EXPECT_TRUE(viewer.raw.silent());
  EXPECT_TRUE(host.raw.silent(50ms));

  // The other way round: the host on the first node ends it.
  std::string back = started(host, viewer);
  viewer.raw.send(Msg{.T = "end", .SID = back, .Reason = "denied"});
  EXPECT_EQ(host.raw.expect("end").Reason, "denied");
  // A host leaving ends the session for the viewer on the other node.
  {
    Member leaving(*b);
    started(viewer, leaving);
  }
  auto gone = viewer.raw.expect("end");
  EXPECT_EQ(gone.Reason, "disconnected");
}

TEST_F(IdServerCluster, RingErrorsAndTimeOutBetweenNodes) {
  auto a = std::make_unique<test::IdServer>(std::vector<std::string>{
      "--store", pg_->conninfo(), "--bus", redis_.address(), "--ring-timeout", "1"});
  auto b = std::make_unique<test::IdServer>(std::vector<std::string>{
      "--store", pg_->conninfo(), "--bus", redis_.address(), "--max-sessions", "1"});
  // `other` rings from the host's node, whose rings do not time out meanwhile.
  Member viewer(*a), host(*b), other(*b);
  std::string sid = ring(viewer, host);
  auto t1 = viewer.raw.expect("end");
  auto t2 = host.raw.expect("end");
  EXPECT_EQ(t1.SID, sid);
  EXPECT_EQ(t1.Reason, "timeout");
  EXPECT_EQ(t2.Reason, "timeout");
  ring(other, host);  // the host's one session
  viewer.raw.send(Msg{.T = "connect", .Ref = "busy", .To = host.id});
  auto busy = viewer.raw.expect("error");
  EXPECT_EQ(busy.Ref, "busy");
  EXPECT_EQ(busy.Code, "busy");
  std::string gone;
  {
    Member away(*b);
    gone = away.id;
  }
  // Its node learns of the close in its own time, and then takes the ID
  // out of the shared presence: look until it is gone.
  bool offline = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !offline && std::chrono::steady_clock::now() < until;) {
    viewer.raw.send(Msg{.T = "lookup", .ID = gone, .Ref = "q"});
    offline = !viewer.raw.expect("lookup").Online;
    if (!offline) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(offline);
  viewer.raw.send(Msg{.T = "connect", .Ref = "off", .To = gone});
  EXPECT_EQ(viewer.raw.expect("error").Code, "offline");

  // A node that is alive but never answers (its answer lost): offline in time.
  std::string out;
  ASSERT_EQ(test::run({"redis-cli", "-s", redis_.socket(), "SET", "tazu:node:ghost", "1", "EX",
                       "600"},
                      &out),
            0)
      << out;
  ASSERT_EQ(test::run({"redis-cli", "-s", redis_.socket(), "SET", "tazu:id:333333333",
                       "ghost tok", "EX", "600"},
                      &out),
            0)
      << out;
  viewer.raw.send(Msg{.T = "lookup", .ID = "333333333", .Ref = "q2"});
  EXPECT_TRUE(viewer.raw.expect("lookup").Online);
  viewer.raw.send(Msg{.T = "connect", .Ref = "ghost", .To = "333333333"});
  auto lost = viewer.raw.expect("error");
  EXPECT_EQ(lost.Ref, "ghost");
  EXPECT_EQ(lost.Code, "offline");
}

TEST_F(IdServerCluster, SignInOnAnotherNodeReplacesTheOlder) {
  auto a = node(), b = node(), c = node();
  Key key = Key::generate();
  Member first(*a, key), partner(*c);
  std::string sid = started(partner, first);
  Member second(*b, key);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(first.raw.closeCode(), 4009);
  auto end = partner.raw.expect("end");
  EXPECT_EQ(end.SID, sid);
  EXPECT_EQ(end.Reason, "disconnected");
  partner.raw.send(Msg{.T = "connect", .Ref = "r2", .To = second.id});
  EXPECT_EQ(partner.raw.expect("ringing").Ref, "r2");
  second.raw.expect("request");

  // One new key on three nodes at once: one ID, and one connection left.
  Key fresh = Key::generate();
  std::vector<std::unique_ptr<Raw>> conns;
  for (auto* n : {a.get(), b.get(), c.get()}) conns.push_back(std::make_unique<Raw>(*n));
  for (auto& r : conns) r->send(r->authFor(fresh));
  std::string id;
  for (auto& r : conns) {
    auto m = r->read();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->T, "ready") << m->Code;
    if (id.empty()) id = m->ID;
    EXPECT_EQ(m->ID, id);
  }
  int replaced = 0;
  for (auto& r : conns) replaced += r->closeCode() == 4009;
  EXPECT_EQ(replaced, 2);
}

TEST_F(IdServerCluster, NodeKilledMidSession) {
  auto a = node(), b = node();
  Member viewer(*a), host(*b);
  started(viewer, host);
  Member viewer2(*b), host2(*a);
  started(viewer2, host2);
  b->stop(SIGKILL);
  // The owner's side and the stand-in's side both hear of it, once the
  // node's mark in Redis has expired (a few seconds).
  EXPECT_EQ(viewer.raw.expect("end", 30s).Reason, "disconnected");
  EXPECT_EQ(host2.raw.expect("end", 30s).Reason, "disconnected");
  viewer.raw.send(Msg{.T = "lookup", .ID = host.id, .Ref = "q"});
  EXPECT_FALSE(viewer.raw.expect("lookup").Online);
}

TEST_F(IdServerCluster, DrainedNodeSendsItsClientsOnAtOnce) {
  auto a = node(), b = node();
  Member viewer(*a), host(*b);
  started(viewer, host);
  EXPECT_EQ(b->stop(SIGTERM), 0);
  EXPECT_EQ(host.raw.closeCode(), 4012);
  EXPECT_EQ(viewer.raw.expect("end").Reason, "disconnected");
  // Signed in again on the node that stays, it is rung as before.
  Member back(*a, host.key);
  EXPECT_EQ(back.id, host.id);
  started(viewer, back);
}

TEST_F(IdServerCluster, RedisRestartedPresenceRebuilt) {
  auto a = node(), b = node();
  Member viewer(*a), host(*b);
  redis_.restart();
  // Each node registers what it holds again once it is back (and listens
  // again before that): wait until each side sees the other.
  auto seen = [](Member& from, const Member& to) {
    for (int i = 0; i < 200; ++i) {
      from.raw.send(Msg{.T = "lookup", .ID = to.id, .Ref = "q" + std::to_string(i)});
      auto reply = from.raw.read();
      if (!reply) return false;
      if (reply->Online) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(seen(viewer, host)) << a->log();
  ASSERT_TRUE(seen(host, viewer)) << b->log();
  started(viewer, host);
}

TEST(IdServerWire, ExitsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A stopped server can't take a second signal, so each one gets a server of its own.
    test::IdServer server;
    Member m(server);
    // The result is the exit status: a handled signal ends in 0, not in death by that signal.
    EXPECT_EQ(server.stop(sig), 0) << server.log();
    EXPECT_NE(server.log().find("tazu-idserver: stopped"), std::string::npos) << server.log();
    // Clients are told with a proper close frame (1001, going away) before the process exits,
    // instead of finding the connection cut.
    EXPECT_EQ(m.raw.closeCode(), 1001);
  }
}

TEST(IdServerCommand, HelpAndBadFlags) {
  std::string out;
  EXPECT_EQ(test::run({test::IdServer::binary().string(), "--help"}, &out), 0);
  EXPECT_NE(out.find("--listen HOST:PORT"), std::string::npos);
  EXPECT_NE(out.find("--turn-secret"), std::string::npos);
  // Wrong usage exits with 2, while a failure at run time, such as the database that can't be
  // created below, exits with 1.
  EXPECT_EQ(test::run({test::IdServer::binary().string(), "--listen", "127.0.0.1:0"}, &out), 2);
  EXPECT_EQ(out, "tazu-idserver: no database: give --db FILE\n");
  test::TempDir dir;
  // The directory "nowhere" doesn't exist, so the file can't be created in it. The message must
  // name the path.
  EXPECT_EQ(test::run({test::IdServer::binary().string(), "--listen", "127.0.0.1:0", "--db",
                       (dir / "nowhere" / "ids.db").string()},
                      &out),
            1);
  EXPECT_NE(out.find("nowhere"), std::string::npos) << out;
}

TEST(IdServerCommand, CompanyKeyAndSignedFile) {
  test::TempDir dir;
  std::string bin = test::IdServer::binary().string(), key = (dir / "org" / "company.key").string();
  std::string out;
  ASSERT_EQ(test::run({bin, "company-keygen", "--key", key}, &out), 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the private key is readable by
  // its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Trimmed because the file may end in a newline, which would spoil the comparisons with the
  // printed and the parsed key.
  std::string pub(trimSpace(test::slurp(key + ".pub")));
  EXPECT_NE(out.find(pub), std::string::npos) << out;
  // An existing key is never replaced.
  std::string seed = test::slurp(key);
  // The refusal has to leave the file untouched, so its content is compared with what was read
  // before.
  EXPECT_EQ(test::run({bin, "company-keygen", "--key", key}, &out), 1);
  EXPECT_NE(out.find("already exists"), std::string::npos) << out;
  EXPECT_EQ(test::slurp(key), seed);

  // The signed file is one the program accepts.
  std::string file;
  // The signed file is written to the output, so it is captured here and parsed as text.
  ASSERT_EQ(test::run({bin, "company-sign", "--key", key, "--api", "https://api.example.com:8443/v1",
                       "--tunnel-domain", "tunnel.example.net"},
                      &file),
            0)
      << file;
  auto parsed = company::Parse(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text() << "\n" << file;
  EXPECT_EQ(parsed->API, "https://api.example.com:8443/v1");
  EXPECT_EQ(parsed->TunnelDomain, "tunnel.example.net");
  EXPECT_EQ(parsed->Key, pub);
  // Parsing and writing it again gives the same bytes, so the command prints the exact form
  // Marshal produces.
  EXPECT_EQ(file, parsed->Marshal());

  // Each case breaks one thing: plain http, an API host inside the tunnel domain
  // (api.tunnel.example.net under example.net), a capital letter in the domain, no key, a missing
  // key file, the public half in place of the private one, and an unknown flag.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--key", key, "--api", "http://api.example.com/v1", "--tunnel-domain", "example.net"},
       "is not an API address"},
      {{"--key", key, "--api", "https://api.tunnel.example.net/v1", "--tunnel-domain", "example.net"},
       "outside the tunnel domain"},
      {{"--key", key, "--api", "https://api.example.com/v1", "--tunnel-domain", "Example.net"},
       "is not a valid tunnel domain"},
      {{"--api", "https://api.example.com/v1", "--tunnel-domain", "example.net"}, "--key is missing"},
      {{"--key", (dir / "missing.key").string(), "--api", "https://api.example.com/v1",
        "--tunnel-domain", "example.net"},
       "missing.key"},
      {{"--key", key + ".pub", "--api", "https://api.example.com/v1", "--tunnel-domain", "example.net"},
       "is not a key made by company-keygen"},
      {{"--key", key, "--frob", "x"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {bin, "company-sign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(test::run(args, &out), 1) << c.error;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    // Exactly one newline means one line of error, with no usage text or second message around it.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

}  // namespace
}  // namespace tazu::idserver
