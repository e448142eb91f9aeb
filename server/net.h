// The network side of the ID server: the listener and one WebSocket
// connection per client, plain (ws://) or over TLS (wss://).
//
// Every connection runs on its own strand of the shared io_context, so its
// reads, writes and close never run at the same time, while different
// connections use every thread of the pool. A connection reads one message,
// hands it to the hub and only then reads the next, so the hub sees each
// client's messages one at a time and in order. Outgoing frames wait in a
// per-connection queue; a client that lets more than a megabyte pile up is
// dropped rather than allowed to hold the server's memory.
//
// Limits enforced here: TLS and HTTP upgrade within 15 s, the configured
// WebSocket path only, messages of at most 65,536 bytes (larger ones close
// the connection with 1009), text frames only (1003), the idle time-out
// (nothing received for that long closes the connection) and 15 s for the
// other side to answer a close. Deadlines are checked by one sweep a second.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include "base/error.h"
#include "server/config.h"
#include "server/hub.h"

namespace tazu::idserver {

inline constexpr size_t kMaxMessage = 65536;

class Server {
 public:
  Server(const Config& config, Hub& hub, boost::asio::io_context& io);
  ~Server();

  // Loads the TLS files (when configured), binds and starts accepting.
  Status start();
  // The address actually bound (port 0 resolved).
  boost::asio::ip::tcp::endpoint endpoint() const;
  // The URL clients use on this machine, e.g. "ws://127.0.0.1:8080/v1/remote/signal".
  std::string url() const;
  // Stops accepting new connections; open ones are left to the hub.
  void stopAccepting();
  // Connections currently open (in any state).
  size_t connections() const { return live_->load(); }

  class Watched;

 private:
  void accept();
  void sweep();

  const Config& config_;
  Hub& hub_;
  boost::asio::io_context& io_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer sweeper_;
  std::shared_ptr<std::atomic<size_t>> live_;
  std::mutex watchMu_;
  std::vector<std::weak_ptr<Watched>> watched_;
};

}  // namespace tazu::idserver
