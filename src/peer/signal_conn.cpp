/*
 * Parses a WebSocket address and runs one client connection to it, turning Beast's asynchronous
 * calls into blocking ones. openSignalConn picks a plain or a TLS stream, and open must succeed
 * before anything is read or written. Socket steps are posted to the I/O thread together with a
 * shared Op; the handler fills in the result and sets its event, while the caller waits for that
 * event, a time limit or, where one is given, a stop token. A caller that gives up drops the
 * socket, which makes the pending handler finish. The destructor joins the thread, so handlers may
 * use the connection's members.
 */
#include "peer/signal_conn.h"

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

#include "base/sync.h"
#include "base/text.h"
#include "peer/signal.h"

namespace tazu::peer::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Closing is teardown, not protocol: bounded in real time whatever the clock.
constexpr auto kCloseTime = std::chrono::seconds(2);
// A message of exactly 65,536 bytes still passes; one byte more ends the read with
// message_too_big.
constexpr size_t kMaxMessage = 65536;

struct URLParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  // Host and port as written in the address, brackets included, because the handshake's Host
  // header needs them while the resolver does not.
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
  // A bracketed IPv6 host contains colons itself, so only what follows "]" may be a port.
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
    // The whole text must be a number from 1 to 65535; "80a" stops the parser early and is
    // refused. An empty port, as in "h:", falls through to the default below.
    if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535)
      return fail(Error("id server: bad port in " + quote(url)));
  }
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.hostHeader = std::string(authority);
  return u;
}


// What a finished asynchronous step reports to the waiting caller.
struct Op {
  // Set last by the handler, so the other fields are complete once the caller sees it.
  Event done;
  beast::error_code ec;
  // The received message for a read; for a write, the text that must stay in memory until the
  // handler has run.
  std::string data;
  int closeCode = 0;
};

template <class Next>
class WsConn final : public SignalConn {
 public:
  using Ws = websocket::stream<Next>;

  explicit WsConn(Clock& clock, const URLParts& url, const std::string& caFile)
      : clock_(clock), url_(url), work_(io_.get_executor()), resolver_(io_), ws_(makeStream(caFile)) {
    // Started in the body, when the members the handlers use exist. The work guard keeps run()
    // from returning while no step is pending.
    thread_ = std::thread([this] { io_.run(); });
  }

  // Closing the socket ends the pending socket operations, and dropping the guard lets run()
  // return once their handlers are done. After the join no handler can touch a destroyed member.
  ~WsConn() override {
    asio::post(io_, [this] { abortNow(); });
    work_.reset();
    thread_.join();
  }

  // Call once, before read or write. The steps share one absolute deadline: if resolving takes 5 s
  // of 15, the rest has 10 s left.
  Status open(Instant deadline, std::stop_token stop) {
    // Shared with the handler, which may still store its result after a timeout has made this
    // function return.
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
    // No step is pending here, so the calling thread may touch the stream directly.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      beast::error_code notIP;
      asio::ip::make_address(url_.host, notIP);
      // The server name extension carries DNS names only, so it is skipped when the host parses as
      // an IP address. The certificate check below covers both kinds.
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
          // Read on the I/O thread while the close reason is at hand; the caller gets only the
          // number.
          op->closeCode = ws_.reason().code;
        }
        op->ec = ec;
        op->done.set();
      });
    });
    // The result 0 means the event fired; stop and timeout have codes of their own.
    int r = waitFirst({&op->done}, deadline, stop, clock_);
    if (r == kWaitStopped) {
      // Say goodbye properly; the pending read ends with the server's answer.
      close();
      op->done.wait(Clock::real().now() + kCloseTime);
      return fail(kCanceled);
    }
    if (r == kWaitTimedOut) {
      // Without dropping the socket the read would stay pending and could write to buf_ later.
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
    // asio::buffer only points at the text, so the Op owns it and the handler keeps the Op alive,
    // even after a timeout.
    op->data = std::move(text);
    asio::post(io_, [this, op] {
      ws_.async_write(asio::buffer(op->data), [op](beast::error_code ec, size_t) {
        op->ec = ec;
        op->done.set();
      });
    });
    // With an empty stop token a write ends only by finishing, failing or timing out.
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
      // Before the WebSocket handshake has succeeded, or after the connection ended, there is no
      // one to send a close to.
      if (!ws_.is_open()) {
        op->done.set();
        return;
      }
      ws_.async_close(websocket::close_code::normal, [op](beast::error_code ec) {
        op->ec = ec;
        op->done.set();
      });
    });
    // A server that does not answer costs at most two waits of 2 s: one for the close, one inside
    // abort.
    if (!op->done.wait(Clock::real().now() + kCloseTime)) abort(op);
    asio::post(io_, [this] { abortNow(); });
  }

 private:
  // Runs while ws_ is being initialised, so it may use only members declared before ws_: io_, tls_
  // and caError_.
  Ws makeStream(const std::string& caFile) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      (void)caFile;
      return Ws(io_);
    } else {
      tls_.emplace(ssl::context::tls_client);
      // With these versions switched off, TLS 1.2 is the lowest the client accepts.
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
      beast::error_code ec;
      if (caFile.empty())
        tls_->set_default_verify_paths(ec);
      else
        tls_->load_verify_file(caFile, ec);
      // A constructor can't return a Status, so the error is kept until the first await reports
      // it, before any name is resolved.
      caError_ = ec;
      tls_->set_verify_mode(ssl::verify_peer);
      return Ws(io_, *tls_);
    }
  }

  // Starts one asynchronous step on the I/O thread and waits for it.
  template <class Start>
  Status await(Start start, Instant deadline, std::stop_token stop, const char* what) {
    if (caError_) return fail(Error("id server: can't read the trusted certificates: " + caError_.message()));
    // Shared, since the handler may run after this function has given up and returned.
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
    // Reached on stop and on timeout alike; the pending step must end before the caller goes on.
    abort(op);
    if (r == kWaitStopped) return fail(kCanceled);
    return fail(Error("id server: " + std::string(what) + " timed out"));
  }

  // Drops the socket and waits (briefly, in real time) for `op` to let go.
  void abort(const std::shared_ptr<Op>& op) {
    asio::post(io_, [this] { abortNow(); });
    op->done.wait(Clock::real().now() + kCloseTime);
  }

  // Runs on the I/O thread only, and may run more than once: a closed socket is skipped.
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

}  // namespace

// The two branches differ only in the stream type. On failure the local pointer is the last owner,
// so the connection and its thread are gone before the caller sees the error.
Result<std::shared_ptr<SignalConn>> openSignalConn(const std::string& url, const std::string& caFile,
                                                   Instant deadline, std::stop_token stop, Clock& clock) {
  auto u = parseURL(url);
  if (!u) return fail(u.error());
  if (u->tls) {
    auto c = std::make_shared<WsConn<ssl::stream<beast::tcp_stream>>>(clock, *u, caFile);
    if (auto s = c->open(deadline, stop); !s) return fail(s.error());
    return std::shared_ptr<SignalConn>(c);
  }
  auto c = std::make_shared<WsConn<beast::tcp_stream>>(clock, *u, caFile);
  if (auto s = c->open(deadline, stop); !s) return fail(s.error());
  return std::shared_ptr<SignalConn>(c);
}

}  // namespace tazu::peer::detail
