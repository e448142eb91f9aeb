/*
 * Accepts TCP connections, with TLS if configured, upgrades them to WebSocket and carries text
 * messages between clients and the hub. A connection goes through an optional TLS handshake, the
 * HTTP request and the upgrade, then registers with the hub and reads in a loop until an error
 * ends it. Each socket has its own strand; send and close post to it, so the hub may call them
 * from any thread and connection state needs no lock. Writes go out one at a time from a queue. A
 * sweep once a second drops connections past their deadline.
 */
#include "server/net.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <vector>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "base/log.h"

namespace tazu::idserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Limits both the way from accept to a finished upgrade and the wait for a client's answer to a
// close. With one sweep a second, the real cut comes up to about a second later.
constexpr auto kHandshakeTime = std::chrono::seconds(15);
// A client may have 1 MiB waiting to go out, the message being written included; beyond that it is
// dropped.
constexpr size_t kMaxQueuedBytes = 1u << 20;

// Plain steady-clock ticks, so a deadline fits in one atomic integer and changes to the wall clock
// don't move it. Durations must be converted to this clock's unit before they are added.
int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// What the time-out sweep sees of a connection. Deadlines are kept here, not
// in per-read timers: re-arming a timer on every message costs more than the
// message itself, while one sweep a second over all connections is cheap.
class Server::Watched {
 public:
  virtual ~Watched() = default;
  // Closes the connection if it has outlived its current deadline.
  virtual void sweep(int64_t now) = 0;
};

namespace {

// `Next` is a TCP socket or a TLS stream over one. Pending handlers and the hub keep the object
// alive, while the server's list holds only weak pointers. Once it runs, its mutable state belongs
// to the strand, except the atomic deadline, which the sweep reads from outside.
template <class Next>
class WsConn final : public Conn, public Server::Watched, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  WsConn(Next&& next, const Config& config, Hub& hub, std::string address,
         std::shared_ptr<std::atomic<size_t>> live)
      : ws_(std::move(next)),
        config_(config),
        hub_(hub),
        address_(std::move(address)),
        live_(std::move(live)),
        idleTicks_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.idleTimeout).count()) {
    // The counter is shared with the server because a connection may still be alive in a pending
    // handler when the server object goes.
    live_->fetch_add(1);
    deadline_ = nowTicks() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHandshakeTime).count();
  }
  ~WsConn() override { live_->fetch_sub(1); }

  void sweep(int64_t now) override {
    if (now < deadline_.load(std::memory_order_relaxed)) return;
    // The sweep runs outside this connection's strand, so the abort is posted there instead of
    // touching the socket directly.
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->abort(); });
  }

  void run() {
    // Decided at compile time: a plain socket has no TLS handshake to call, so the other branch
    // would not compile for it.
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      readRequest();
    } else {
      ws_.next_layer().async_handshake(
          ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->gone();
            self->readRequest();
          });
    }
  }

  void send(std::shared_ptr<const std::string> text) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)] {
      // Once a close has been asked for, later messages are dropped, while those already queued
      // still go out.
      if (self->dead_ || self->closeWanted_) return;
      self->outBytes_ += text->size();
      self->out_.push_back(text);
      // The total falls only when a write completes, so a client that stops reading lets it grow
      // until this check drops the connection.
      if (self->outBytes_ > kMaxQueuedBytes) {
        logLine("dropped a client from " + self->address_ + " that does not read");
        return self->abort();
      }
      if (!self->writing_) self->writeNext();
    });
  }

  void close(uint16_t code, std::string_view reason) override {
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), code, reason = std::string(reason)] {
                 if (self->dead_ || self->closeWanted_) return;
                 // The reason is copied before posting, since the caller's view may be gone when
                 // this runs. If a write is under way, its handler starts the close after the
                 // queue is empty.
                 self->closeWanted_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
                 if (!self->writing_) self->startClose();
               });
  }

  const std::string& address() const override { return address_; }

 private:
  void readRequest() {
    // A request parser serves one message, so it is built in place here. Headers may take 8 KiB
    // and a body is refused, as an upgrade request needs none.
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->gone();
                       self->upgrade();
                     });
  }

  void upgrade() {
    auto req = parser_->release();
    std::string_view target(req.target().data(), req.target().size());
    // Cuts off the query, so /x?a=1 matches the path /x. Without a question mark, find returns
    // npos and the whole target stays.
    target = target.substr(0, target.find('?'));
    if (target != config_.path || !websocket::is_upgrade(req)) {
      bool here = target == config_.path;
      // The right path without an upgrade gets 426, any other path 404. The response is shared
      // with the handler because it must exist until the write ends; then the connection is
      // dropped.
      auto res = std::make_shared<http::response<http::string_body>>(
          here ? http::status::upgrade_required : http::status::not_found, req.version());
      res->set(http::field::server, "tazu-idserver");
      res->set(http::field::content_type, "text/plain");
      res->body() = here ? "This is a WebSocket address.\n" : "Not found.\n";
      res->keep_alive(false);
      res->prepare_payload();
      http::async_write(ws_.next_layer(), *res,
                        [self = this->shared_from_this(), res](beast::error_code, size_t) {
                          self->abort();
                        });
      return;
    }
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "tazu-idserver");
    }));
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->gone();
      // The hub must hand out the client record before the first read, as receive needs it. touch
      // then replaces the handshake deadline with the idle one.
      self->client_ = self->hub_.open(self);
      self->touch();
      self->read();
    });
  }

  void read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->gone();
      // Once the close has started, messages no longer extend the deadline; otherwise a client
      // that keeps talking could put off the end forever.
      if (!self->closing_) self->touch();
      // After a close is wanted, messages are read and thrown away. Reading has to go on because
      // the client's answer to the close arrives this way.
      if (!self->closeWanted_) {
        if (!self->ws_.got_text()) {
          self->closeWanted_ = websocket::close_reason(websocket::close_code::unknown_data, "text frames only");
          if (!self->writing_) self->startClose();
        } else {
          auto data = self->buf_.cdata();
          // The hub gets a view into buf_, which is emptied right after the call, so the view must
          // not be used once receive returns.
          self->hub_.receive(self->client_,
                             std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
      }
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void writeNext() {
    // Only one write may be under way on a stream; this flag makes send and close leave the next
    // step to the handler.
    writing_ = true;
    ws_.async_write(asio::buffer(*out_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) return self->abort();
                      self->outBytes_ -= self->out_.front()->size();
                      self->out_.pop_front();
                      if (self->dead_) return;
                      if (!self->out_.empty()) return self->writeNext();
                      // Reached with an empty queue, so what was queued before the close has gone
                      // out ahead of it.
                      if (self->closeWanted_) self->startClose();
                    });
  }

  void startClose() {
    if (closing_ || dead_) return;
    // closeWanted_ says a close was asked for, closing_ that it is under way. The gap between them
    // is the time needed to empty the queue.
    closing_ = true;
    // The other side has this long to answer the close.
    deadline_ = nowTicks() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHandshakeTime).count();
    // The read loop ends once the other side answers (or the close times out).
    ws_.async_close(*closeWanted_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) self->abort();
    });
  }

  // Drops the connection at once; the pending read then ends it.
  void abort() {
    if (dead_) return;
    dead_ = true;
    out_.clear();
    outBytes_ = 0;
    beast::error_code ignored;
    // Acts on the TCP socket itself, so a TLS connection doesn't wait for a TLS goodbye from a
    // client that may no longer answer.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void gone() {
    // Failed handshakes and reads end here. The hub hears of the end at most once, and not at all
    // if the upgrade never finished, since client_ is then empty.
    if (gone_) return;
    gone_ = true;
    abort();
    if (client_) hub_.closed(client_);
    client_.reset();  // the hub's record holds this connection: break the cycle
  }

  // Each message received moves the idle deadline.
  void touch() { deadline_.store(nowTicks() + idleTicks_, std::memory_order_relaxed); }

  websocket::stream<Next> ws_;
  const Config& config_;
  Hub& hub_;
  const std::string address_;
  std::shared_ptr<std::atomic<size_t>> live_;
  const int64_t idleTicks_;
  std::atomic<int64_t> deadline_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<Hub::Client> client_;
  std::deque<std::shared_ptr<const std::string>> out_;
  size_t outBytes_ = 0;
  bool writing_ = false;
  std::optional<websocket::close_reason> closeWanted_;
  bool closing_ = false;
  bool dead_ = false;
  bool gone_ = false;
};

}  // namespace

Server::Server(const Config& config, Hub& hub, asio::io_context& io)
    : config_(config),
      hub_(hub),
      io_(io),
      acceptor_(io),
      retry_(io),
      sweeper_(io),
      live_(std::make_shared<std::atomic<size_t>>(0)) {}

Server::~Server() = default;

// Loads the TLS files and binds before any asynchronous work starts, so a failure returns its
// message with nothing pending on the io_context.
Status Server::start() {
  if (config_.tls()) {
    tls_.emplace(ssl::context::tls_server);
    // Excluding these versions leaves TLS 1.2 and newer.
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                      ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    beast::error_code ec;
    tls_->use_certificate_chain_file(config_.tlsCert.string(), ec);
    if (ec)
      return fail(Error("tazu-idserver: can't use the certificate " + config_.tlsCert.string() +
                        ": " + ec.message()));
    tls_->use_private_key_file(config_.tlsKey.string(), ssl::context::pem, ec);
    if (ec)
      return fail(Error("tazu-idserver: can't use the key " + config_.tlsKey.string() + ": " +
                        ec.message()));
  }
  beast::error_code ec;
  auto addr = asio::ip::make_address(config_.listenHost, ec);
  if (ec)
    return fail(Error("tazu-idserver: listen: " + config_.listenHost +
                      " is not an IP address (use 0.0.0.0 or [::] for every address)"));
  tcp::endpoint ep(addr, config_.listenPort);
  // Holds `ec` by reference and so reports the error of the step that has just failed.
  auto bad = [&](const char* what) {
    return fail(Error("tazu-idserver: can't listen on " + config_.listenHost + ":" +
                      std::to_string(config_.listenPort) + ": " + what + ": " + ec.message()));
  };
  acceptor_.open(ep.protocol(), ec);
  if (ec) return bad("open");
  // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // An IPv6 socket then takes IPv4 clients too. They show up with mapped addresses, which accept
  // turns back into plain IPv4.
  if (addr.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(ep, ec);
  if (ec) return bad("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return bad("listen");
  accept();
  sweep();
  return ok();
}

void Server::sweep() {
  sweeper_.expires_after(std::chrono::seconds(1));
  sweeper_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    int64_t now = nowTicks();
    // Strong pointers are gathered under the lock and used after it is released. If one turns out
    // to be the last, the connection is destroyed without watchMu_ held.
    std::vector<std::shared_ptr<Watched>> alive;
    {
      std::lock_guard g(watchMu_);
      std::erase_if(watched_, [](const std::weak_ptr<Watched>& w) { return w.expired(); });
      alive.reserve(watched_.size());
      for (const auto& w : watched_)
        if (auto c = w.lock()) alive.push_back(std::move(c));
    }
    for (const auto& c : alive) c->sweep(now);
    alive.clear();
    sweep();
  });
}

tcp::endpoint Server::endpoint() const {
  beast::error_code ec;
  // Asks the socket and not the configuration, so a listen port of 0 yields the port the system
  // chose.
  return acceptor_.local_endpoint(ec);
}

std::string Server::url() const {
  auto ep = endpoint();
  std::string host = ep.address().to_string();
  // An IPv6 address needs brackets, or its colons would run into the one before the port.
  if (ep.address().is_v6()) host = "[" + host + "]";
  return std::string(config_.tls() ? "wss://" : "ws://") + host + ":" + std::to_string(ep.port()) +
         config_.path;
}

void Server::stopAccepting() {
  asio::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    // Closing makes the pending accept end with an error, and cancelling the retry timer stops a
    // paused accept from starting again.
    acceptor_.close(ec);
    retry_.cancel();
  });
}

void Server::accept() {
  // Each socket gets a new strand: handlers of one connection never run at the same time, while
  // different connections can use all threads.
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or a transient failure: pause instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    auto remote = s.remote_endpoint(ignored);
    // Turns ::ffff:a.b.c.d into a.b.c.d, so an IPv4 client has the same address whichever kind of
    // socket accepted it.
    std::string address = remote.address().is_v4() || !remote.address().to_v6().is_v4_mapped()
                              ? remote.address().to_string()
                              : asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6())
                                    .to_string();
    std::shared_ptr<Watched> watched;
    if (tls_) {
      auto c = std::make_shared<WsConn<ssl::stream<tcp::socket>>>(
          ssl::stream<tcp::socket>(std::move(s), *tls_), config_, hub_, std::move(address), live_);
      c->run();
      watched = c;
    } else {
      auto c = std::make_shared<WsConn<tcp::socket>>(std::move(s), config_, hub_, std::move(address),
                                                     live_);
      c->run();
      watched = c;
    }
    std::lock_guard g(watchMu_);
    // Stored as a weak pointer, so being on the list doesn't keep a finished connection alive; the
    // next sweep removes its entry.
    watched_.push_back(watched);
    accept();
  });
}

}  // namespace tazu::idserver
