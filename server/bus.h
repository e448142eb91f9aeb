// What the nodes of a cluster share in Redis: who holds each signed-in ID,
// which nodes are alive, and a channel per node for messages to it.
//
// Keys: "tazu:id:<ID>" = "<node> <connection token>", expiring unless the
// holding node refreshes it; "tazu:node:<node>" = "1", expiring a few
// seconds after the node stops refreshing it (it died). A node's channel is
// "tazu:to:<node>"; Redis delivers the messages of one publisher in the order
// they were published, and a node publishes each message before it goes on,
// so messages between two nodes keep their order.
//
// Commands block their caller for one round trip (any thread; a small pool
// of connections). The subscription runs on a thread of its own, which
// reconnects after a loss and then calls `reconnected` so the node can
// register what it holds again.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

struct redisContext;

namespace tazu::idserver {

class Bus {
 public:
  // `address`: "redis://HOST:PORT" or "unix:PATH" (or a path starting with "/").
  static Result<std::unique_ptr<Bus>> open(const std::string& address, std::string node);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const std::string& node() const { return node_; }

  // Registers `id` as held by this node's connection `token`; returns the
  // previous holder ("<node> <token>", empty when none).
  Result<std::string> claim(const std::string& id, const std::string& token);
  // Registers every (id, token) again, in one round trip.
  Status claimAll(const std::vector<std::pair<std::string, std::string>>& held);
  // Forgets `id` if this connection still holds it.
  Status release(const std::string& id, const std::string& token);
  // The holder of `id` on a live node: {node, token}, or empty strings.
  Result<std::pair<std::string, std::string>> holder(const std::string& id);
  // Marks this node alive for a few more seconds.
  Status heartbeat();
  // Which of `nodes` are alive (in the same order).
  Result<std::vector<bool>> alive(const std::vector<std::string>& nodes);
  // Sends one message to `node`'s channel.
  Status publish(const std::string& node, const std::string& text);

  // Starts receiving this node's messages (each handed to `on`, in order, on
  // the bus's thread); `reconnected` runs after each reconnection.
  void listen(std::function<void(std::string)> on, std::function<void()> reconnected);
  // Stops receiving; no handler runs once this returns.
  void stop();

  // How long a claim lives without a refresh (claimAll refreshes).
  static constexpr int kClaimSeconds = 60;
  static constexpr int kNodeSeconds = 3;

 private:
  Bus(std::string address, std::string node)
      : address_(std::move(address)), node_(std::move(node)) {}
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;
  Result<Context> connect() const;
  // Runs one or more commands on a pooled connection; `replies` gets each reply's text
  // (or integer as text, or empty for nil); an error reply fails.
  Status run(const std::vector<std::vector<std::string>>& commands,
             std::vector<std::string>* replies = nullptr);
  void subscribe(std::stop_token stop);

  const std::string address_;
  const std::string node_;
  std::mutex poolMu_;
  std::vector<Context> idle_;

  std::function<void(std::string)> on_;
  std::function<void()> reconnected_;
  std::mutex subMu_;
  std::condition_variable_any subCv_;
  int subFd_ = -1;  // the subscription's socket, shut down to end it
  std::jthread sub_;
};

}  // namespace tazu::idserver
