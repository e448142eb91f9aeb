#include "peer/signal.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/sync.h"
#include "base/text.h"

namespace tazu::peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(15);
constexpr auto kSignInTime = std::chrono::seconds(20);
constexpr auto kRequestTime = std::chrono::seconds(20);
constexpr auto kPingEvery = std::chrono::seconds(25);
constexpr auto kReadTime = std::chrono::seconds(50);
constexpr auto kWriteTime = std::chrono::seconds(10);
constexpr auto kLongConnection = std::chrono::seconds(60);
constexpr auto kMaxBackoff = std::chrono::seconds(60);
// Closing is teardown, not protocol: bounded in real time whatever the clock.
constexpr auto kCloseTime = std::chrono::seconds(2);
constexpr size_t kMaxMessage = 65536;

struct URLParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string hostHeader;
};

Result<URLParts> parseURL(std::string_view url) {
  URLParts u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail(Error("id server: not a WebSocket address: " + quote(url)));
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error("id server: bad address " + quote(url)));
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return fail(Error("id server: bad address " + quote(url)));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail(Error("id server: bad address " + quote(url)));
  if (!port.empty()) {
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535)
      return fail(Error("id server: bad port in " + quote(url)));
  }
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.hostHeader = std::string(authority);
  return u;
}

}  // namespace

Error ServerError(std::string_view code, int64_t retry) {
  return Error(kServerError, "id server: " + std::string(code), std::string(code), retry);
}

// One WebSocket connection. Socket work runs on the connection's own I/O
// thread; callers block with deadlines measured on the client's clock and
// tear the socket down when one passes. At most one read and one write are
// outstanding at a time (the client reads on its Run task and writes under
// its lock).
namespace detail {
class SignalConn {
 public:
  virtual ~SignalConn() = default;
  virtual Result<std::string> read(Instant deadline, std::stop_token stop) = 0;
  virtual Status write(std::string text, Instant deadline) = 0;
  // Sends a normal close and waits briefly for the answer; then drops the socket.
  virtual void close() = 0;
};
}  // namespace detail

namespace {

// What a finished asynchronous step reports to the waiting caller.
struct Op {
  Event done;
  beast::error_code ec;
  std::string data;
  int closeCode = 0;
};

template <class Next>
class WsConn final : public detail::SignalConn {
 public:
  using Ws = websocket::stream<Next>;

  explicit WsConn(Clock& clock, const URLParts& url, const std::string& caFile)
      : clock_(clock), url_(url), work_(io_.get_executor()), resolver_(io_), ws_(makeStream(caFile)) {
    thread_ = std::thread([this] { io_.run(); });
  }

  ~WsConn() override {
    asio::post(io_, [this] { abortNow(); });
    work_.reset();
    thread_.join();
  }

  Status open(Instant deadline, std::stop_token stop) {
    auto resolved = std::make_shared<tcp::resolver::results_type>();
    auto s = await(
        [this, resolved](auto done) {
          resolver_.async_resolve(url_.host, url_.port,
                                  [resolved, done](beast::error_code ec, tcp::resolver::results_type r) {
                                    *resolved = std::move(r);
                                    done(ec);
                                  });
        },
        deadline, stop, "resolve");
    if (!s) return s;
    s = await(
        [this, resolved](auto done) {
          asio::async_connect(beast::get_lowest_layer(ws_).socket(), *resolved,
                              [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
        },
        deadline, stop, "connect");
    if (!s) return s;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      beast::error_code notIP;
      asio::ip::make_address(url_.host, notIP);
      if (notIP && !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str()))
        return fail(Error("id server: TLS: can't set the server name"));
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
      s = await([&tls](auto done) {
        tls.async_handshake(ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
      }, deadline, stop, "TLS");
      if (!s) return s;
    }
    ws_.read_message_max(kMaxMessage);
    ws_.text(true);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "Tazu Remote");
    }));
    return await([this](auto done) {
      ws_.async_handshake(url_.hostHeader, url_.target, [done](beast::error_code ec) { done(ec); });
    }, deadline, stop, "handshake");
  }

  Result<std::string> read(Instant deadline, std::stop_token stop) override {
    auto op = std::make_shared<Op>();
    asio::post(io_, [this, op] {
      buf_.clear();
      ws_.async_read(buf_, [this, op](beast::error_code ec, size_t) {
        if (!ec) {
          op->data = beast::buffers_to_string(buf_.data());
        } else if (ec == websocket::error::closed) {
          op->closeCode = ws_.reason().code;
        }
        op->ec = ec;
        op->done.set();
      });
    });
    int r = waitFirst({&op->done}, deadline, stop, clock_);
    if (r == kWaitStopped) {
      // Say goodbye properly; the pending read ends with the server's answer.
      close();
      op->done.wait(Clock::real().now() + kCloseTime);
      return fail(kCanceled);
    }
    if (r == kWaitTimedOut) {
      abort(op);
      return fail(Error("id server: nothing received in time"));
    }
    if (op->ec == websocket::error::closed)
      return fail(Error(kServerClosed,
                        "id server: connection closed (" + std::to_string(op->closeCode) + ")", "",
                        op->closeCode));
    if (op->ec == websocket::error::message_too_big)
      return fail(Error("id server: message too large"));
    if (op->ec) return fail(Error("id server: " + op->ec.message()));
    return std::move(op->data);
  }

  Status write(std::string text, Instant deadline) override {
    auto op = std::make_shared<Op>();
    op->data = std::move(text);
    asio::post(io_, [this, op] {
      ws_.async_write(asio::buffer(op->data), [op](beast::error_code ec, size_t) {
        op->ec = ec;
        op->done.set();
      });
    });
    if (waitFirst({&op->done}, deadline, {}, clock_) != 0) {
      abort(op);
      return fail(Error("id server: write timed out"));
    }
    if (op->ec) return fail(Error("id server: " + op->ec.message()));
    return ok();
  }

  void close() override {
    auto op = std::make_shared<Op>();
    asio::post(io_, [this, op] {
      if (!ws_.is_open()) {
        op->done.set();
        return;
      }
      ws_.async_close(websocket::close_code::normal, [op](beast::error_code ec) {
        op->ec = ec;
        op->done.set();
      });
    });
    if (!op->done.wait(Clock::real().now() + kCloseTime)) abort(op);
    asio::post(io_, [this] { abortNow(); });
  }

 private:
  Ws makeStream(const std::string& caFile) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      (void)caFile;
      return Ws(io_);
    } else {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
      beast::error_code ec;
      if (caFile.empty())
        tls_->set_default_verify_paths(ec);
      else
        tls_->load_verify_file(caFile, ec);
      caError_ = ec;
      tls_->set_verify_mode(ssl::verify_peer);
      return Ws(io_, *tls_);
    }
  }

  // Starts one asynchronous step on the I/O thread and waits for it.
  template <class Start>
  Status await(Start start, Instant deadline, std::stop_token stop, const char* what) {
    if (caError_) return fail(Error("id server: can't read the trusted certificates: " + caError_.message()));
    auto op = std::make_shared<Op>();
    asio::post(io_, [op, start]() mutable {
      start([op](beast::error_code ec) {
        op->ec = ec;
        op->done.set();
      });
    });
    int r = waitFirst({&op->done}, deadline, stop, clock_);
    if (r == 0) {
      if (op->ec) return fail(Error("id server: " + std::string(what) + ": " + op->ec.message()));
      return ok();
    }
    abort(op);
    if (r == kWaitStopped) return fail(kCanceled);
    return fail(Error("id server: " + std::string(what) + " timed out"));
  }

  // Drops the socket and waits (briefly, in real time) for `op` to let go.
  void abort(const std::shared_ptr<Op>& op) {
    asio::post(io_, [this] { abortNow(); });
    op->done.wait(Clock::real().now() + kCloseTime);
  }

  void abortNow() {
    beast::error_code ignored;
    resolver_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

  Clock& clock_;
  const URLParts url_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<ssl::context> tls_;
  beast::error_code caError_;
  tcp::resolver resolver_;
  Ws ws_;
  beast::flat_buffer buf_;
  std::thread thread_;
};

Result<std::shared_ptr<detail::SignalConn>> openConn(const std::string& url, const std::string& caFile,
                                               Instant deadline, std::stop_token stop,
                                               Clock& clock) {
  auto u = parseURL(url);
  if (!u) return fail(u.error());
  if (u->tls) {
    auto c = std::make_shared<WsConn<ssl::stream<beast::tcp_stream>>>(clock, *u, caFile);
    if (auto s = c->open(deadline, stop); !s) return fail(s.error());
    return std::shared_ptr<detail::SignalConn>(c);
  }
  auto c = std::make_shared<WsConn<beast::tcp_stream>>(clock, *u, caFile);
  if (auto s = c->open(deadline, stop); !s) return fail(s.error());
  return std::shared_ptr<detail::SignalConn>(c);
}

}  // namespace

struct Client::Waiting {
  explicit Waiting(std::function<void(const Msg&)> f) : first(std::move(f)) {}
  Queue<Msg> ch{1};
  std::function<void(const Msg&)> first;
};

Client::Client(const peer::Key& key, Clock& clock) : Key(key), clock_(clock) {}

Client::~Client() = default;

std::string Client::ID() const {
  std::lock_guard g(idMu_);
  return id_;
}

void Client::setID(std::string id) {
  std::lock_guard g(idMu_);
  id_ = std::move(id);
}

Status Client::Run(std::stop_token stop) {
  if (ID().empty()) setID(SavedID);
  Duration backoff = std::chrono::seconds(1);
  for (;;) {
    Instant started = clock_.now();
    Status s = session(stop);
    if (stop.stop_requested()) return fail(kCanceled);
    Error why = s ? Error("id server: connection ended") : s.error();
    if (why.is(kServerError)) {
      if (why.code() == kCodeBlocked) return fail(kBlocked);
      if (why.code() == kCodeIDKeyMismatch) setID("");
    } else if (why.is(kServerClosed)) {
      if (why.value() == kCloseIDMismatch) setID("");
      if (why.value() == kCloseBlocked) return fail(kBlocked);
      if (why.value() == kCloseReplaced) return fail(kStartedElsewhere);
    }
    Duration delay = clock_.now() - started > kLongConnection ? Duration(std::chrono::seconds(1))
                                                              : backoff;
    Duration jitter(static_cast<int64_t>(randomBelow(static_cast<uint64_t>(delay.count()) * 3 / 10 + 1)));
    // The wait is fixed before the hook runs, however long the hook takes.
    Instant wake = clock_.now() + delay + jitter;
    if (OnRetry) OnRetry(delay + jitter, why);
    if (!sleepUntil(clock_, wake, stop)) return fail(kCanceled);
    backoff = std::min<Duration>(delay * 2, kMaxBackoff);
  }
}

Status Client::session(std::stop_token stop) {
  auto opened = openConn(URL, CAFile, clock_.now() + kHandshakeTime, stop, clock_);
  if (!opened) return fail(opened.error());
  std::shared_ptr<Conn> conn = std::move(*opened);
  auto id = signIn(*conn, stop);
  if (!id) {
    conn->close();
    return fail(id.error());
  }
  // The pings and the first read's limit count from the sign-in itself,
  // whatever the hooks below take.
  Instant signedIn = clock_.now();
  Instant readBy = signedIn + kReadTime;
  // Messages can be sent by the time anyone sees the new ID.
  {
    std::lock_guard g(mu_);
    conn_ = conn;
  }
  setID(*id);
  if (OnID) OnID(*id);
  std::jthread keepAlive([this, signedIn](std::stop_token ks) {
    for (Instant next = signedIn + kPingEvery; sleepUntil(clock_, next, ks); next += kPingEvery)
      (void)Send(Msg{.T = kMsgPing});
  });
  if (OnOnline) OnOnline(true);

  Error why;
  for (;; readBy = clock_.now() + kReadTime) {
    auto text = conn->read(readBy, stop);
    if (!text) {
      why = text.error();
      break;
    }
    auto m = decodeMsg(*text);
    if (!m) {
      why = Error("id server: " + m.error().text());
      break;
    }
    dispatch(*m);
  }

  keepAlive.request_stop();
  keepAlive.join();
  {
    std::lock_guard g(mu_);
    conn_.reset();
  }
  if (OnOnline) OnOnline(false);
  conn->close();
  return fail(why);
}

Result<std::string> Client::signIn(Conn& conn, std::stop_token stop) {
  Instant deadline = clock_.now() + kSignInTime;
  auto first = conn.read(deadline, stop);
  if (!first) return fail(first.error());
  auto hello = decodeMsg(*first);
  if (!hello) return fail(Error("id server: " + hello.error().text()));
  if (hello->T != kMsgHello || hello->V != kProtocolVersion)
    return fail(Error("id server: unexpected " + quote(hello->T) + " (version " +
                      std::to_string(hello->V) + ")"));
  std::string id = ID();
  Msg auth{.T = kMsgAuth,
           .V = kProtocolVersion,
           .Pub = Key.Pub(),
           .ID = id,
           .Sig = Key.sign(signInText(hello->Nonce, id)),
           .App = Version,
           .OS = OS};
  if (auto s = conn.write(encodeMsg(auth), clock_.now() + kWriteTime); !s) return fail(s.error());
  auto second = conn.read(deadline, stop);
  if (!second) return fail(second.error());
  auto answer = decodeMsg(*second);
  if (!answer) return fail(Error("id server: " + answer.error().text()));
  if (answer->T == kMsgError) return fail(ServerError(answer->Code, answer->Retry));
  if (answer->T != kMsgReady || answer->ID.empty())
    return fail(Error("id server: unexpected " + quote(answer->T)));
  return std::move(answer->ID);
}

void Client::dispatch(const Msg& m) {
  if (m.T == kMsgPong) return;
  if (!m.Ref.empty()) {
    std::shared_ptr<Waiting> w;
    {
      std::lock_guard g(pendingMu_);
      if (auto it = pending_.find(m.Ref); it != pending_.end()) {
        w = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (w) {
      if (w->first && m.T != kMsgError) w->first(m);
      w->ch.tryPush(m);
      return;
    }
  }
  if (Handle) Handle(m);
}

Status Client::Send(const Msg& msg) {
  std::lock_guard g(mu_);
  if (!conn_) return fail(kNotConnected);
  return conn_->write(encodeMsg(msg), clock_.now() + kWriteTime);
}

Result<Msg> Client::request(std::stop_token stop, std::function<void(const Msg&)> first, Msg msg) {
  Instant deadline = clock_.now() + kRequestTime;
  std::string ref = "r" + std::to_string(refs_.fetch_add(1) + 1);
  auto w = std::make_shared<Waiting>(std::move(first));
  {
    std::lock_guard g(pendingMu_);
    pending_[ref] = w;
  }
  // Gives up on the reply unless the read loop has already taken the entry,
  // in which case the reply is on its way into the queue.
  auto giveUp = [&] {
    std::lock_guard g(pendingMu_);
    return pending_.erase(ref) == 1;
  };
  msg.Ref = ref;
  if (auto s = Send(msg); !s) {
    if (giveUp()) return fail(s.error());
  }
  int r = waitFirst({&w->ch}, deadline, stop, clock_);
  if (r != 0 && giveUp()) return fail(r == kWaitStopped ? Error(kCanceled) : Error(kNoAnswer));
  // Delivered (or being delivered right now by the read loop).
  auto reply = w->ch.pop(Instant::max(), {}, Clock::real());
  if (!reply) return fail(kNoAnswer);
  if (reply->T == kMsgError) return fail(ServerError(reply->Code, reply->Retry));
  return std::move(*reply);
}

Result<bool> Client::Online(std::stop_token stop, const std::string& id) {
  auto reply = request(stop, nullptr, Msg{.T = kMsgLookup, .ID = id});
  if (!reply) return fail(reply.error());
  return reply->Online;
}

Status Client::Ring(std::stop_token stop, const std::string& to, const std::string& name,
                    bool password, const std::function<void(const std::string& sid)>& onSID) {
  auto first = [onSID](const Msg& reply) {
    if (onSID && !reply.SID.empty()) onSID(reply.SID);
  };
  auto reply = request(stop, first,
                       Msg{.T = kMsgConnect, .To = to, .Name = name, .Mode = password ? "password" : ""});
  if (!reply) return fail(reply.error());
  if (reply->SID.empty()) return fail(Error("id server: unexpected " + quote(reply->T)));
  return ok();
}

Status Client::RefreshTURN(const std::string& sid) { return Send(Msg{.T = kMsgTurn, .SID = sid}); }

}  // namespace tazu::peer
