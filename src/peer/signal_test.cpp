// The signalling client: against the real ID server on loopback for the
// protocol, and against a scripted WebSocket peer for what a well-behaved
// server never does (wrong hello, silence, oversized messages, late replies,
// close codes). Timing runs on a FakeClock.
#include "peer/signal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "base/sync.h"
#include "support/idserver.h"
#include "support/process.h"

namespace tazu::peer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Test threads wait against the real clock even when the client runs on a FakeClock. The fake time
// moves only when the test advances it, so a deadline on it would never pass while the test itself
// is blocked.
Instant realIn(Duration d) { return Clock::real().now() + d; }

// ---------------------------------------------------------------------------
// A client running Run() on its own thread, with every hook call recorded.

class Running {
 public:
  // Owns one client together with the thread that runs it. The hooks write on that thread, while
  // the test reads through blocking queues or through copies taken under mu_.
  struct Options {
    std::string url;
    // Without a key a fresh one is generated, so two instances count as two computers. Tests that
    // need the same identity twice, such as a second start or a return after a server restart,
    // pass the key in.
    std::optional<Key> key;
    std::string savedID;
    // Held by pointer only, so the clock must outlive the client. Tests declare their FakeClock
    // before the Running object for that reason.
    Clock* clock = &Clock::real();
    std::string caFile;
    std::function<void(const Msg&, Client&)> handle;  // runs inside Handle
    bool pingOnID = false;  // OnID also sends a ping and records whether it went
  };
  // Each hook is set before the thread starts, because Run reads the hooks from that thread and
  // they must not change afterwards.
  explicit Running(Options o) : key_(o.key ? *o.key : Key::generate()), client_(key_, *o.clock) {
    client_.URL = o.url;
    client_.SavedID = o.savedID;
    client_.CAFile = o.caFile;
    // The flag is copied into the lambda because the options are gone once the constructor
    // returns. The ping is sent before mu_ is taken, so the lock is not held across a socket
    // write.
    client_.OnID = [this, ping = o.pingOnID](const std::string& id) {
      const bool sent = ping && static_cast<bool>(client_.Send(Msg{.T = "ping"}));
      std::lock_guard g(mu_);
      ids_.push_back(id);
      if (ping) pingsOnID_.push_back(sent);
    };
    // The call is recorded twice: onlineCalls_ keeps the whole history for comparison at the end,
    // while online_ is used up one entry at a time by online().
    client_.OnOnline = [this](bool on) {
      {
        std::lock_guard g(mu_);
        onlineCalls_.push_back(on);
      }
      online_.tryPush(on);
    };
    // The test's own handler runs first and the message is queued after it. Once next() returns a
    // message, the handler has therefore finished with it, and what it recorded can be checked.
    client_.Handle = [this, h = o.handle](const Msg& m) {
      if (h) h(m, client_);
      messages_.tryPush(m);
    };
    client_.OnRetry = [this](Duration d, const Error& why) { retries_.tryPush({d, why}); };
    // The result is stored before done_ is set, so a caller that finds done_ set reads the final
    // value and not the initial one.
    thread_ = std::jthread([this](std::stop_token st) {
      auto r = client_.Run(st);
      {
        std::lock_guard g(mu_);
        result_ = r;
      }
      done_.set();
    });
  }
  explicit Running(const std::string& url) : Running(Options{.url = url}) {}
  ~Running() { stop(); }

  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor does nothing when a test has already stopped the client. After it returns no hook
  // runs any more.
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  Client& client() { return client_; }
  const Key& key() const { return key_; }

  // The next unsolicited message (up to 10 s).
  Msg next() {
    auto m = messages_.pop(realIn(10s));
    // The fatal GoogleTest assertions need a function that returns void, so a missing message is
    // thrown instead and fails the test that way.
    if (!m) throw std::runtime_error("no message within 10 s");
    return *m;
  }
  // A message that does arrive is taken out of the queue, so a later next() will not see it.
  bool quiet(Duration d = 200ms) { return !messages_.pop(realIn(d)).has_value(); }
  // Waits for the next OnOnline call to be `on` (up to 10 s); returns the ID.
  std::string online(bool on = true) {
    // Calls are consumed strictly in order, so a test has to ask for the loss before the next
    // sign-in: true, false, true. The ID returned is the client's current one at this moment,
    // which may be newer than the call just taken from the queue.
    auto v = online_.pop(realIn(10s));
    if (!v) throw std::runtime_error("OnOnline was not called");
    if (*v != on) throw std::runtime_error("OnOnline had the other value");
    return client_.ID();
  }
  // The next back-off the client starts (up to 10 s).
  std::pair<Duration, Error> retry() {
    auto r = retries_.pop(realIn(10s));
    if (!r) throw std::runtime_error("no retry within 10 s");
    return *r;
  }
  bool noRetry(Duration d = 200ms) { return !retries_.pop(realIn(d)).has_value(); }
  // Waits for Run to return.
  Status result(Duration limit = 10s) {
    // With a limit of zero this only checks whether Run has already returned, which is enough
    // after stop(). On a timeout the error is "still running", so a check for a particular tag
    // fails.
    if (!done_.wait(realIn(limit))) return fail(Error("still running"));
    std::lock_guard g(mu_);
    return result_;
  }
  bool finished() const { return done_.isSet(); }
  std::vector<bool> onlineCalls() {
    std::lock_guard g(mu_);
    return onlineCalls_;
  }
  std::vector<std::string> ids() {
    std::lock_guard g(mu_);
    return ids_;
  }
  std::vector<bool> pingsOnID() {
    std::lock_guard g(mu_);
    return pingsOnID_;
  }

 private:
  // Declared before client_, which keeps a reference to it: the key must be constructed first and
  // destroyed last.
  Key key_;
  Client client_;
  Queue<Msg> messages_{1000};
  Queue<bool> online_{100};
  Queue<std::pair<Duration, Error>> retries_{100};
  Event done_;
  std::mutex mu_;
  std::vector<bool> pingsOnID_;
  Status result_;
  std::vector<bool> onlineCalls_;
  std::vector<std::string> ids_;
  // Last member, so it is destroyed first. The queues, the mutex and the client that the hooks use
  // outlive the thread.
  std::jthread thread_;
};

// ---------------------------------------------------------------------------
// A scripted WebSocket server: each accepted connection runs the script on a
// thread of its own.

class Peer {
 public:
  // A second descriptor of the socket, owned by the Peer: the server's end
  // shuts the connection down through it while the script's thread may be
  // closing the stream's own descriptor.
  explicit Peer(tcp::socket s) : ws_(std::move(s)), watch_(::dup(ws_.next_layer().native_handle())) {}
  // Closes the duplicate only; the stream closes its own descriptor.
  ~Peer() {
    if (watch_ >= 0) ::close(watch_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // The stream's descriptor, for the script's own thread only.
  int fd() { return ws_.next_layer().native_handle(); }
  // Ends every read and write on the connection, from any thread.
  void interrupt() {
    // A shutdown acts on the connection and not on one descriptor, so doing it through the
    // duplicate also wakes a read blocked on the stream's descriptor. Closing the duplicate would
    // not.
    if (watch_ >= 0) ::shutdown(watch_, SHUT_RDWR);
  }
  void accept() {
    // Limits what this side reads, to 1,048,576 bytes. It has no effect on what a script sends, so
    // the oversized message of a test still goes out.
    ws_.read_message_max(1 << 20);
    // Throws when the handshake fails, for instance because the client has gone; the script's
    // thread catches it and ends without running the script.
    ws_.accept();
  }
  // The next text message; empty when the client closed or the socket ended.
  std::optional<std::string> readText() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  // Returns nothing both when the connection ended and when the text could not be decoded, so a
  // loop over read() stops in either case.
  std::optional<Msg> read() {
    auto t = readText();
    if (!t) return std::nullopt;
    auto m = decodeMsg(*t);
    if (!m) return std::nullopt;
    return *m;
  }
  void sendText(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    // A failed write is ignored, since the client may have hung up already. The script notices at
    // its next read.
    ws_.write(asio::buffer(text), ec);
  }
  void send(const Msg& m) { sendText(encodeMsg(m)); }
  void close(uint16_t code) {
    beast::error_code ec;
    // The cast lets a script send codes that have no name in the enumeration, such as 4001 or
    // 4444. The call blocks until the client's close frame arrives or the connection fails, and
    // drops messages that come in between, so a drain() after it ends at once.
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
  }
  // "hello" with a nonce, then the client's "auth" (raw text and decoded).
  std::pair<std::string, Msg> hello(int64_t version = 1) {
    // The nonce comes from the object's address. The server keeps each Peer until it is destroyed,
    // so two connections to the same server never share a nonce.
    nonce = "nonce-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    send(Msg{.T = "hello", .V = version, .Nonce = nonce});
    auto raw = readText();
    // Both parts are empty when the client hangs up instead of answering, as it may after a hello
    // it does not accept. An answer that cannot be decoded still comes back as raw text, with an
    // empty message beside it.
    if (!raw) return {};
    return {*raw, decodeMsg(*raw).value_or(Msg{})};
  }
  // Signs the client in as `id`.
  Msg signIn(const std::string& id) {
    // "ready" is sent whatever the "auth" contained. A script that cares about the sign-in checks
    // the message returned.
    auto [raw, auth] = hello();
    send(Msg{.T = "ready", .ID = id});
    return auth;
  }
  // Waits for the client to close.
  void drain() {
    // The messages are thrown away, but the reading matters: Beast answers a close frame only
    // while a read is running, so a script that merely slept would leave the client waiting for
    // its close.
    while (readText()) {
    }
  }

  std::string nonce;

 private:
  websocket::stream<tcp::socket> ws_;
  const int watch_;
};

class ScriptServer {
 public:
  using Script = std::function<void(Peer&, int index)>;
  // Port 0 lets the system choose a free port, which url() reads back. The acceptor already
  // listens when the constructor returns, so a client may connect at once. With `upgrade` false,
  // connections are taken but the WebSocket handshake is never answered and the script is not
  // called.
  explicit ScriptServer(Script script, bool upgrade = true)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        upgrade_(upgrade) {
    thread_ = std::jthread([this] { acceptLoop(); });
  }
  ~ScriptServer() {
    // The order matters. The flag and the shutdown end the blocking accept, and joining that
    // thread guarantees that no peer or script is added afterwards. Only then are the connections
    // interrupted, which ends scripts blocked in a read, and their threads joined. A script that
    // waits for something else must have a time limit of its own.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard g(mu_);
      for (auto& p : peers_) p->interrupt();
    }
    for (auto& t : scripts_) t.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/signal";
  }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    // The index counts connections from 0, so a script can treat the first sign-in and the
    // reconnects differently.
    for (int i = 0;; ++i) {
      beast::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec || stopping_) return;
      accepted_++;
      auto peer = std::make_shared<Peer>(std::move(s));
      std::lock_guard g(mu_);
      peers_.push_back(peer);
      // The thread holds a share of its Peer, and so does peers_. The connection therefore stays
      // open when a script returns; it ends through close(), the client or the destructor.
      scripts_.emplace_back([this, peer, i] {
        if (upgrade_) {
          try {
            peer->accept();
          } catch (const std::exception&) {
            return;
          }
          // Runs outside the try block, so a script must not let an exception escape: on a plain
          // std::thread that would end the whole test program.
          script_(*peer, i);
        } else {
          // Take the connection, answer nothing.
          char buf[512];
          // Swallows the client's handshake request and blocks until the client hangs up or
          // interrupt() shuts the socket down.
          while (::recv(peer->fd(), buf, sizeof buf, 0) > 0) {
          }
        }
      });
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  bool upgrade_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::thread> scripts_;
  std::jthread thread_;
};

// ---------------------------------------------------------------------------
// Against the real server

TEST(SignalClient, SignsInAndKeepsItsIDAcrossServerRestarts) {
  test::IdServer server;
  // Whoever learns the ID can use the connection at once.
  Running a(Running::Options{.url = server.url(), .pingOnID = true});
  std::string id = a.online();
  ASSERT_EQ(id.size(), 9u);
  EXPECT_NE(id[0], '0');
  EXPECT_EQ(a.client().ID(), id);

  server.restart();
  a.online(false);
  auto [wait, why] = a.retry();
  // The first back-off is one second plus up to 30 %, hence 1000 to 1300 ms. This test runs on the
  // real clock, so the online() below really waits it out.
  EXPECT_GE(wait, 1s);
  EXPECT_LE(wait, 1300ms);
  EXPECT_EQ(a.online(), id);
  // OnID runs for each sign-in, even when the ID is the same as before.
  EXPECT_EQ(a.ids(), (std::vector<std::string>{id, id}));
  EXPECT_EQ(a.onlineCalls(), (std::vector<bool>{true, false, true}));
  // Both pings went out, so the connection is already usable by Send when OnID runs, on a
  // reconnect as well.
  EXPECT_EQ(a.pingsOnID(), (std::vector<bool>{true, true}));
}

TEST(SignalClient, RingAllowStartAndRelay) {
  test::IdServer server;
  Running viewer(server.url()), host(server.url());
  std::string vid = viewer.online(), hid = host.online();

  // An empty stop token never fires, so only the reply, the time limit or a lost connection can
  // end the request.
  auto online = viewer.client().Online({}, hid);
  ASSERT_TRUE(online.has_value()) << online.error().text();
  EXPECT_TRUE(*online);
  // An ID that is not online is an ordinary answer, false, and not an error.
  auto offline = viewer.client().Online({}, "555555555");
  ASSERT_TRUE(offline.has_value());
  EXPECT_FALSE(*offline);

  std::string sid;
  // The lambda may write to a local variable without a lock, because onSID runs before Ring
  // returns and `sid` is read only after that.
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
  // The details cross over: each side is told the ID and the public key of the other.
  EXPECT_EQ(hs.Peer, vid);
  EXPECT_EQ(hs.PeerPub, viewer.key().Pub());
  EXPECT_NE(hs.Role, "viewer");
  EXPECT_EQ(vs.T, "start");
  EXPECT_EQ(vs.Role, "viewer");
  EXPECT_EQ(vs.Peer, hid);
  EXPECT_EQ(vs.PeerPub, host.key().Pub());

  // The description and the signature are mere placeholders. They must arrive unchanged, which
  // shows that the server passes them on without interpreting them.
  ASSERT_TRUE(viewer.client().Send(Msg{.T = "offer", .Sig = "sig1", .SID = sid, .SDP = "v=0 offer"}));
  Msg offer = host.next();
  EXPECT_EQ(offer.T, "offer");
  EXPECT_EQ(offer.SDP, "v=0 offer");
  EXPECT_EQ(offer.Sig, "sig1");

  ASSERT_TRUE(host.client().Send(Msg{.T = "answer", .Sig = "sig2", .SID = sid, .SDP = "v=0 answer"}));
  Msg answer = viewer.next();
  EXPECT_EQ(answer.T, "answer");
  EXPECT_EQ(answer.SDP, "v=0 answer");

  // Compared as a whole after the relay, so the types must survive too: "sdpMid" stays a string
  // and "sdpMLineIndex" a number.
  Json cand = {{"candidate", "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host"},
               {"sdpMid", "0"},
               {"sdpMLineIndex", 0}};
  ASSERT_TRUE(host.client().Send(Msg{.T = "ice", .SID = sid, .C = cand}));
  Msg ice = viewer.next();
  EXPECT_EQ(ice.T, "ice");
  EXPECT_EQ(ice.C, cand);

  // Success here only means that the request was sent. The credentials arrive later as a "turn"
  // message through Handle.
  ASSERT_TRUE(viewer.client().RefreshTURN(sid));
  EXPECT_EQ(viewer.next().T, "turn");

  ASSERT_TRUE(viewer.client().Send(Msg{.T = "end", .SID = sid, .Reason = "user"}));
  Msg end = host.next();
  EXPECT_EQ(end.T, "end");
  EXPECT_EQ(end.SID, sid);
  EXPECT_EQ(end.Reason, "user");
}

TEST(SignalClient, OnSIDRunsBeforeTheSessionsNextMessage) {
  test::IdServer server;
  std::mutex mu;
  std::vector<std::string> order;
  // The host allows from inside its hook: a hook may send.
  Running host(Running::Options{.url = server.url(), .handle = [](const Msg& m, Client& c) {
                                  // Allowing straight from the hook makes "start" follow the ring
                                  // as closely as possible, which is when a late onSID would show.
                                  if (m.T == "request") (void)c.Send(Msg{.T = "allow", .SID = m.SID});
                                }});
  Running viewer(Running::Options{.url = server.url(), .handle = [&](const Msg& m, Client&) {
                                    std::lock_guard g(mu);
                                    order.push_back(m.T + " " + m.SID);
                                  }});
  std::string hid = host.online();
  viewer.online();
  std::string sid;
  // Runs on the viewer's Run thread, as its Handle does, so `order` records the true sequence of
  // the two. The mutex is there for the test thread, which reads the list at the end.
  auto r = viewer.client().Ring({}, hid, "V", true, [&](const std::string& s) {
    std::lock_guard g(mu);
    order.push_back("sid " + s);
    sid = s;
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Waiting for "start" also makes sure that the handler has added its entry, since a message is
  // queued only after the handler returns.
  EXPECT_EQ(viewer.next().T, "start");
  std::lock_guard g(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"sid " + sid, "start " + sid}));
}

TEST(SignalClient, ServerErrorsOfRequests) {
  // With two rings allowed per minute, the ring to itself and the one to the offline ID use up the
  // allowance, and the third is refused.
  test::IdServer server({"--rings-per-minute", "2"});
  Running viewer(server.url());
  std::string vid = viewer.online();
  bool called = false;
  auto self = viewer.client().Ring({}, vid, "V", true, [&](const std::string&) { called = true; });
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(self.error().is(kServerError));
  EXPECT_EQ(self.error().text(), "id server: self");
  EXPECT_EQ(self.error().code(), "self");
  auto off = viewer.client().Ring({}, "555555555", "V", true, [&](const std::string&) { called = true; });
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), ServerError("offline", 0));
  auto limited = viewer.client().Ring({}, "555555555", "V", true, [&](const std::string&) { called = true; });
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().code(), "rate_limited");
  // For a rate limit the server says when to try again; that "retry" value comes through as
  // value().
  EXPECT_GT(limited.error().value(), 0);
  EXPECT_FALSE(called);  // an "error" reply never calls onSID
}

TEST(SignalClient, SameKeyElsewhereStopsTheOlderClient) {
  test::IdServer server;
  Key key = Key::generate();
  Running first(Running::Options{.url = server.url(), .key = key});
  std::string id = first.online();
  Running second(Running::Options{.url = server.url(), .key = key});
  // The ID belongs to the key, so the second client gets the same one and the first is closed.
  EXPECT_EQ(second.online(), id);
  auto r = first.result();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kStartedElsewhere)) << r.error().text();
  EXPECT_EQ(r.error().text(), "Tazu Remote was started somewhere else with this computer's key");
  EXPECT_EQ(first.onlineCalls(), (std::vector<bool>{true, false}));
  // Run has already returned, so no further back-off can be reported and there is nothing to wait
  // for.
  EXPECT_TRUE(first.noRetry(0ms));
}

TEST(SignalClient, IDOfAnotherKeyIsForgotten) {
  test::IdServer server;
  Running owner(server.url());
  std::string taken = owner.online();
  // The fake clock holds the client in its back-off until the test moves it, so the cleared ID can
  // be checked before the next sign-in assigns a new one.
  FakeClock clock;
  Running other(Running::Options{.url = server.url(), .savedID = taken, .clock = &clock});
  auto [wait, why] = other.retry();
  EXPECT_EQ(why, ServerError("id_key_mismatch", 0));
  EXPECT_GE(wait, 1s);
  EXPECT_LE(wait, 1300ms);
  EXPECT_EQ(other.client().ID(), "");
  clock.advance(wait);
  std::string mine = other.online();
  EXPECT_NE(mine, taken);
  // The refused attempt did not run OnID; only the ID assigned afterwards is reported.
  EXPECT_EQ(other.ids(), std::vector<std::string>{mine});
}

TEST(SignalClient, BlockedIDStopsForGood) {
  test::IdServer server;
  Key key = Key::generate();
  std::string id;
  {
    // The inner scope signs this client out before the server restarts with the ID it obtained on
    // the block list.
    Running once(Running::Options{.url = server.url(), .key = key});
    id = once.online();
  }
  server.stop();
  server.start({"--block", id});
  Running blocked(Running::Options{.url = server.url(), .key = key, .savedID = id});
  auto r = blocked.result();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kBlocked));
  EXPECT_EQ(r.error().text(), "this ID is blocked");
  EXPECT_TRUE(blocked.noRetry(0ms));
  // The refusal comes in place of a completed sign-in, so OnOnline was never called, not even with
  // false.
  EXPECT_TRUE(blocked.onlineCalls().empty());
}

TEST(SignalClient, WorksOverTLS) {
  if (!test::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  test::IdServer plain;  // for its scratch folder
  auto cert = plain.dir() / "cert.pem", key = plain.dir() / "key.pem";
  std::string out;
  // The certificate is self-signed and so acts as its own authority: passing the same file as
  // caFile is enough for the client to accept it.
  ASSERT_EQ(test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                       cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"},
                      &out),
            0)
      << out;
  test::IdServer server({"--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_TRUE(server.url().starts_with("wss://")) << server.url();
  Running trusted(Running::Options{.url = server.url(), .caFile = cert.string()});
  EXPECT_EQ(trusted.online().size(), 9u);

  // Without trusting the certificate there is no sign-in.
  FakeClock clock;
  // Without caFile the system's authorities decide, and they do not know this certificate. The
  // fake clock keeps the client in its first back-off instead of trying again and again.
  Running untrusted(Running::Options{.url = server.url(), .clock = &clock});
  auto [wait, why] = untrusted.retry();
  EXPECT_NE(why.text().find("certificate verify failed"), std::string::npos) << why.text();
  EXPECT_TRUE(untrusted.onlineCalls().empty());
}

// ---------------------------------------------------------------------------
// Timing, on a FakeClock

TEST(SignalClient, BackoffDoublesUpToAMinuteAndRestartsAfterALongConnection) {
  FakeClock clock;
  int port = test::freePort();  // nothing listens there
  Running c(Running::Options{.url = "ws://127.0.0.1:" + std::to_string(port) + "/x", .clock = &clock});
  // The base doubles until 64 would exceed the limit of 60; the second 60 shows that it stays
  // there.
  for (int base : {1, 2, 4, 8, 16, 32, 60, 60}) {
    auto [wait, why] = c.retry();
    EXPECT_GE(wait, std::chrono::seconds(base)) << why.text();
    // The random part is added after the limit, so a base of 60 gives 60 to 78 s and a base of 32
    // gives 32 to 41.6 s.
    EXPECT_LE(wait, std::chrono::milliseconds(base * 1300));
    // The clock stands still, so no new attempt may start. The real 20 ms also let the client get
    // from the OnRetry hook into its wait before the time moves.
    EXPECT_TRUE(c.noRetry(20ms));
    clock.advance(wait - 1ms);
    EXPECT_TRUE(c.noRetry(50ms));  // not a moment early
    clock.advance(1ms);
  }
}

TEST(SignalClient, BackoffResetsAfterAConnectionOfTwoMinutes) {
  test::IdServer server;
  FakeClock clock;
  Running c(Running::Options{.url = server.url(), .clock = &clock});
  c.online();
  // 24 steps of 5 s make 120 s. A single jump would pass the 50 s limit for silence before a pong
  // could arrive; the real pause in each step gives ping and pong time to cross the socket.
  for (int i = 0; i < 24; ++i) {  // two minutes in steps; the pongs keep it alive
    clock.advance(5s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(c.noRetry(0ms));
  server.stop();
  auto [first, why] = c.retry();
  EXPECT_GE(first, 1s) << why.text();
  EXPECT_LE(first, 1300ms);
  clock.advance(first);
  auto [second, why2] = c.retry();  // the server is still down
  // The attempt after the first wait fails as well, so the base goes from 1 to 2 s, and with up to
  // 30 % more the wait is at most 2.6 s.
  EXPECT_GE(second, 2s) << why2.text();
  EXPECT_LE(second, 2600ms);
}

TEST(SignalClient, PingsEvery25Seconds) {
  FakeClock clock;
  Queue<Instant> pings(100);
  ScriptServer script([&](Peer& p, int) {
    p.signIn("123456789");
    while (auto m = p.read()) {
      if (m->T != "ping") continue;
      // Stamped with the shared fake time, which changes only when the test advances it. The
      // arrival times are therefore exact, however slow the machine is.
      pings.tryPush(clock.now());
      p.send(Msg{.T = "pong"});
    }
  });
  Running c(Running::Options{.url = script.url(), .clock = &clock});
  c.online();
  Instant signedIn = clock.now();
  clock.advance(24s);
  EXPECT_FALSE(pings.pop(realIn(200ms)).has_value());
  clock.advance(1s);
  auto first = pings.pop(realIn(5s));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first - signedIn, 25s);
  clock.advance(24s);
  EXPECT_FALSE(pings.pop(realIn(200ms)).has_value());
  clock.advance(1s);
  auto second = pings.pop(realIn(5s));
  ASSERT_TRUE(second.has_value());
  // Fifty seconds after the sign-in the connection is still up, because the pong at 25 s restarted
  // the 50 s limit for silence.
  EXPECT_EQ(*second - signedIn, 50s);
}

TEST(SignalClient, TimeLimitsOfEachStep) {
  struct Case {
    const char* name;
    bool upgrade;
    // Left null when `upgrade` is false, since the server does not call the script then.
    std::function<void(Peer&)> script;
    Duration limit;
    std::string why;
  } cases[] = {
      {"no WebSocket answer", false, nullptr, 15s, "id server: handshake timed out"},
      {"no hello", true, [](Peer& p) { p.drain(); }, 20s, "id server: nothing received in time"},
      {"no answer to auth", true,
       [](Peer& p) {
         p.hello();
         p.drain();
       },
       20s, "id server: nothing received in time"},
      {"nothing after sign-in", true,
       [](Peer& p) {
         p.signIn("123456789");
         p.drain();
       },
       50s, "id server: nothing received in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a clock, a server and a client of its own. They are destroyed in reverse
    // order, so the client stops while its server and clock still exist.
    FakeClock clock;
    ScriptServer script([&](Peer& p, int) { c.script(p); }, c.upgrade);
    Running r(Running::Options{.url = script.url(), .clock = &clock});
    // Let the client reach the step that waits: signed in, or (before that)
    // a moment after its connection was taken.
    if (c.limit == 50s) {
      r.online();
    } else {
      while (script.accepted() == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(500ms);
    }
    // One second before the limit nothing may have happened, and the next second reaches it
    // exactly. In the 50 s case this jump also passes the ping at 25 s, which the script leaves
    // unanswered: sending alone does not keep a connection alive.
    clock.advance(c.limit - 1s);
    EXPECT_TRUE(r.noRetry(200ms));
    clock.advance(1s);
    auto [wait, why] = r.retry();
    EXPECT_EQ(why.text(), c.why);
  }
}

TEST(SignalClient, BadServerAnswersEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    // Compared with the complete error text. For a wrong first message the text includes its
    // version, which is 0 when the message carries none.
    std::string why;
  } cases[] = {
      {"hello of version 2", [](Peer& p) { p.hello(2); }, R"(id server: unexpected "hello" (version 2))"},
      {"another first message",
       [](Peer& p) { p.send(Msg{.T = "ready", .ID = "123456789"}); },
       R"(id server: unexpected "ready" (version 0))"},
      {"ready without an ID",
       [](Peer& p) {
         p.hello();
         p.send(Msg{.T = "ready"});
       },
       R"(id server: unexpected "ready")"},
      {"something else after auth",
       [](Peer& p) {
         p.hello();
         // The line break must appear as a backslash and an "n" in the error, as the raw string
         // below expects, so text from the server cannot break a status line in two.
         p.send(Msg{.T = "pong\n"});
       },
       R"(id server: unexpected "pong\n")"},
      {"an error code at sign-in",
       [](Peer& p) {
         p.hello();
         p.send(Msg{.T = "error", .Code = "maintenance", .Retry = 30});
       },
       "id server: maintenance"},
      {"a message over 65,536 bytes",
       [](Peer& p) {
         p.signIn("123456789");
         // 70,000 characters in one field are enough to pass the limit of 65,536 bytes for the
         // whole message.
         p.send(Msg{.T = "x", .SDP = std::string(70000, 'x')});
         p.drain();
       },
       "id server: message too large"},
      {"not JSON",
       [](Peer& p) {
         p.signIn("123456789");
         p.sendText("{oops");
         p.drain();
       },
       "id server: invalid JSON"},
      {"a close code the program does not know",
       [](Peer& p) {
         p.signIn("123456789");
         p.close(4444);
       },
       "id server: connection closed (4444)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptServer script([&](Peer& p, int) { c.script(p); });
    Running r(Running::Options{.url = script.url(), .clock = &clock});
    // The clock is never advanced, so the client makes a single attempt per case and this is the
    // error that ended it.
    auto [wait, why] = r.retry();
    EXPECT_EQ(why.text(), c.why);
    EXPECT_GE(wait, 1s);  // every one of them is retried
  }
}

TEST(SignalClient, CloseCodes) {
  // 4001: forget the ID and sign in again without one.
  {
    FakeClock clock;
    Queue<Msg> auths(10);
    ScriptServer script([&](Peer& p, int i) {
      // The two connections hand out different IDs, so the test can tell a new assignment from the
      // old ID being kept.
      Msg auth = p.signIn(i == 0 ? "123456789" : "222222222");
      auths.tryPush(auth);
      if (i == 0) p.close(4001);
      p.drain();
    });
    Running r(Running::Options{.url = script.url(), .savedID = "123456789", .clock = &clock});
    EXPECT_EQ(auths.pop(realIn(5s)).value().ID, "123456789");
    auto [wait, why] = r.retry();
    EXPECT_TRUE(why.is(kServerClosed));
    EXPECT_EQ(why.value(), 4001);
    EXPECT_EQ(r.client().ID(), "");
    clock.advance(wait);
    // SavedID still holds the old value, yet the second "auth" carries no ID: once forgotten, the
    // saved one is not picked up again.
    EXPECT_EQ(auths.pop(realIn(5s)).value().ID, "");
    // These calls work through the recorded OnOnline values in order. Both sign-ins may be over by
    // now, so only the ID after the last one is compared.
    r.online();
    r.online(false);
    EXPECT_EQ(r.online(), "222222222");
    EXPECT_EQ(r.ids(), (std::vector<std::string>{"123456789", "222222222"}));
  }
  // 4012: the node goes away; sign in again at once, and the back-off starts
  // again from a second.
  {
    FakeClock clock;
    Queue<int> signIns(10);
    ScriptServer script([&](Peer& p, int i) {
      p.signIn("123456789");
      signIns.tryPush(i);
      if (i == 0) p.close(4012);
      else p.close(1011);
      p.drain();
    });
    Running r(Running::Options{.url = script.url(), .clock = &clock});
    EXPECT_EQ(signIns.pop(realIn(5s)), 0);
    auto [wait, why] = r.retry();
    EXPECT_TRUE(why.is(kServerClosed));
    EXPECT_EQ(why.value(), 4012);
    // Well under the usual minimum of one second, so this close is not treated as an ordinary
    // failure.
    EXPECT_LE(wait, 500ms);
    clock.advance(wait);
    EXPECT_EQ(signIns.pop(realIn(5s)), 1);
    auto [next, why2] = r.retry();
    EXPECT_EQ(why2.value(), 1011);
    // The quick reconnect did not count as a step of the back-off: the next loss waits 1 to 1.3 s
    // and not 2.
    EXPECT_GE(next, 1s);
    EXPECT_LE(next, 1300ms);
  }
  // 4003: blocked, for good.
  {
    ScriptServer script([&](Peer& p, int) {
      p.signIn("123456789");
      p.close(4003);
    });
    // The real clock will do here, because Run returns by itself and there is no back-off to
    // control.
    Running r(script.url());
    auto res = r.result();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(kBlocked));
    // Still the first connection: the client did not try again.
    EXPECT_EQ(script.accepted(), 1);
  }
}

TEST(SignalClient, FirstSignInAsksForNoIDAndSignsTheNonce) {
  FakeClock clock;
  Queue<std::pair<std::string, std::string>> auths(10);  // raw text, nonce
  ScriptServer script([&](Peer& p, int i) {
    auto [raw, auth] = p.hello();
    // The raw text is kept because a decoded message could not tell a missing "id" from an empty
    // one.
    auths.tryPush({raw, p.nonce});
    p.send(Msg{.T = "ready", .ID = "123456789"});
    // Closing the first connection, even with the normal code 1000, makes the client sign in
    // again, which the second half of the test needs.
    if (i == 0) p.close(1000);
    p.drain();
  });
  Running r(Running::Options{.url = script.url(), .clock = &clock});
  auto [raw, nonce] = auths.pop(realIn(5s)).value();
  Json j = Json::parse(raw);
  EXPECT_FALSE(j.contains("id")) << raw;
  EXPECT_EQ(j["t"], "auth");
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["pub"], r.key().Pub());
  EXPECT_EQ(j["app"], "1.0.0");
  EXPECT_EQ(j["os"], "linux");
  // The signature covers a fixed label, the nonce and the requested ID, each label and nonce
  // followed by a line break. Without an ID the signed text ends after the second break; the
  // second sign-in has "123456789" there.
  EXPECT_TRUE(verify(r.key().Pub(), "tzremote-auth-v1\n" + nonce + "\n", j["sig"].get<std::string>()));
  EXPECT_EQ(r.online(), "123456789");
  // The next sign-in asks for the ID it was given.
  auto [wait, why] = r.retry();
  clock.advance(wait);
  auto [raw2, nonce2] = auths.pop(realIn(5s)).value();
  Json j2 = Json::parse(raw2);
  EXPECT_EQ(j2["id"], "123456789");
  EXPECT_TRUE(verify(r.key().Pub(), "tzremote-auth-v1\n" + nonce2 + "\n123456789",
                     j2["sig"].get<std::string>()));
}

TEST(SignalClient, RequestsAndTheirReplies) {
  FakeClock clock;
  Queue<Msg> got(100);
  Queue<int> step(10);  // the test tells the script when to go on
  ScriptServer script([&](Peer& p, int) {
    p.signIn("123456789");
    auto lookup = p.read();  // r1
    got.tryPush(*lookup);
    p.send(Msg{.T = "request", .SID = "s0", .From = "987654321"});  // unrelated: to Handle
    p.send(Msg{.T = "lookup", .Ref = "r99", .Online = true});        // no such request: to Handle
    // Sent after two messages that do not belong to the request, so the client has to match the
    // reply by its reference and not by its position.
    p.send(Msg{.T = "lookup", .Ref = lookup->Ref, .Online = true});
    auto connect = p.read();  // r2
    got.tryPush(*connect);
    p.send(Msg{.T = "error", .Ref = connect->Ref, .Code = "busy"});
    auto late = p.read();  // r3: answered only after the client gave up
    got.tryPush(*late);
    // Holds the reply back until the test has seen the request fail. The limit of 10 s lets the
    // thread end even if the test stops early.
    step.pop(realIn(10s));
    p.send(Msg{.T = "lookup", .Ref = late->Ref, .Online = true});
    p.drain();
  });
  Running r(Running::Options{.url = script.url(), .clock = &clock});
  r.online();

  auto on = r.client().Online({}, "987654321");
  ASSERT_TRUE(on.has_value()) << on.error().text();
  EXPECT_TRUE(*on);
  Msg lookup = got.pop(realIn(1s)).value();
  EXPECT_EQ(lookup.T, "lookup");
  EXPECT_EQ(lookup.Ref, "r1");
  EXPECT_EQ(lookup.ID, "987654321");
  // Both messages that answer no waiting request reached Handle, in the order in which they were
  // sent.
  EXPECT_EQ(r.next().T, "request");
  EXPECT_EQ(r.next().Ref, "r99");

  bool called = false;
  auto ring = r.client().Ring({}, "987654321", "Me", true, [&](const std::string&) { called = true; });
  ASSERT_FALSE(ring.has_value());
  EXPECT_EQ(ring.error(), ServerError("busy", 0));
  EXPECT_FALSE(called);
  Msg connect = got.pop(realIn(1s)).value();
  EXPECT_EQ(connect.Ref, "r2");
  EXPECT_EQ(connect.To, "987654321");
  EXPECT_EQ(connect.Name, "Me");
  EXPECT_EQ(connect.Mode, "password");

  // No reply within 20 s: "the ID server did not answer"; the reply that
  // comes later goes to Handle.
  std::jthread asker([&] {
    auto late = r.client().Online({}, "987654321");
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_TRUE(late.error().is(kNoAnswer));
      EXPECT_EQ(late.error().text(), "the ID server did not answer");
    }
  });
  // Seeing the request at the server proves that it was sent before any time passes.
  EXPECT_EQ(got.pop(realIn(5s)).value().Ref, "r3");
  clock.advance(19s);
  EXPECT_TRUE(r.quiet(100ms));
  // Now 21 s have passed, beyond the 20 s for a reply but short of the first ping at 25 s, so the
  // script's reads see nothing but the requests.
  clock.advance(2s);
  // The client must have given up before the script is released, or the reply would still count as
  // an answer.
  asker.join();
  step.tryPush(1);
  Msg late = r.next();
  EXPECT_EQ(late.Ref, "r3");
  EXPECT_TRUE(late.Online);
}

TEST(SignalClient, WithoutAConnection) {
  Key key = Key::generate();
  // Run is never called, so there is no connection at any point.
  Client c(key);
  c.SavedID = "123456789";
  EXPECT_EQ(c.Send(Msg{.T = "ping"}).error(), Error(kNotConnected));
  EXPECT_EQ(c.Online({}, "123456789").error(), Error(kNotConnected));
  // No onSID is needed, because the call fails before a reply could arrive.
  EXPECT_EQ(c.Ring({}, "123456789", "x", true, nullptr).error(), Error(kNotConnected));
  EXPECT_EQ(c.RefreshTURN("sid").error(), Error(kNotConnected));
  // SavedID alone does not count as the current ID.
  EXPECT_EQ(c.ID(), "");
  EXPECT_EQ(Error(kNotConnected).text(), "not connected to the ID server");
}

TEST(SignalClient, StopsPromptlyWhileConnectedOrWaiting) {
  test::IdServer server;
  {
    Running c(server.url());
    c.online();
    auto t0 = std::chrono::steady_clock::now();
    c.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(c.result(0ms).error().is(kCanceled));
    // Stopping on purpose also reports the loss of the connection.
    EXPECT_EQ(c.onlineCalls(), (std::vector<bool>{true, false}));
  }
  {
    // Nobody advances this clock, so the back-off would never end by itself; only the stop token
    // can get the client out of it.
    FakeClock clock;
    Running c(Running::Options{.url = "ws://127.0.0.1:" + std::to_string(test::freePort()) + "/x",
                               .clock = &clock});
    c.retry();
    auto t0 = std::chrono::steady_clock::now();
    c.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(c.result(0ms).error().is(kCanceled));
  }
  {
    // A request waiting for its reply ends when its own stop token fires.
    ScriptServer never([](Peer& p, int) {
      p.signIn("123456789");
      p.drain();
    });
    Running c(never.url());
    c.online();
    std::stop_source stop;
    // Fires from another thread because the test thread is blocked in Online. After 100 ms the 20
    // s limit for a reply is still far off, so the error must be kCanceled and not kNoAnswer.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto r = c.client().Online(stop.get_token(), "987654321");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(kCanceled));
  }
}

}  // namespace
}  // namespace tazu::peer
