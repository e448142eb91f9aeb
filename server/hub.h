// The ID server's heart: who is signed in, and the sessions between them.
//
// The hub speaks the signalling protocol over connections that the network
// layer (net.h) hands it through the small Conn interface, so it never
// touches a socket. Its rules:
//  - A connection first gets "hello" with a fresh random nonce and must
//    answer "auth" signed over that nonce; anything else before sign-in
//    closes it. A second sign-in of the same key closes the older connection
//    with 4009; an ID that belongs to another key gets "id_key_mismatch" and
//    close 4001; a blocked ID gets "blocked" and close 4003.
//  - A ring ("connect") creates a session with a random, unguessable ID. The
//    caller gets the reply naming it before anything else of that session;
//    the host gets "request"; "allow" from the host sends "start" to both.
//  - Session messages travel only between the two members of their session,
//    rebuilt from the known fields (nothing else a sender adds goes through);
//    a message for a session the sender is not in is dropped.
//  - A session the host does not allow in time ends with "end" "timeout";
//    when a member's connection goes, the other member gets "end"
//    "disconnected".
//  - Blocked IDs are those of the --block flags and of the store's list;
//    when the store's list grows, members signed in with a newly blocked ID
//    get "blocked" and close 4003, and their sessions end as if they left.
// One lock guards the registry and the sessions; it is never held while the
// store is used or a line is logged. Conn::send and Conn::close never block,
// so they are called under the lock to keep each connection's messages in
// the order the hub decided them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "peer/msg.h"
#include "server/config.h"
#include "server/limiter.h"
#include "server/store.h"
#include "server/turn.h"

namespace tazu::idserver {

class Bus;

// One client connection, as the network layer offers it to the hub.
class Conn {
 public:
  virtual ~Conn() = default;
  // Queues one text frame; never blocks. Ignored once the connection closes.
  virtual void send(std::shared_ptr<const std::string> text) = 0;
  // Closes with `code` after the frames queued so far; never blocks.
  virtual void close(uint16_t code, std::string_view reason) = 0;
  // The source address, for rate limits and log lines.
  virtual const std::string& address() const = 0;
};

class Hub {
 public:
  // A connected client as the hub knows it; the network layer holds it for
  // the connection's life and hands it back with every message.
  struct Client;

  Hub(const Config& config, Store& store, boost::asio::io_context& io, Clock& clock = Clock::real());
  ~Hub();

  // A new connection: sends "hello".
  std::shared_ptr<Client> open(std::shared_ptr<Conn> conn);
  // One text message from the connection.
  void receive(const std::shared_ptr<Client>& c, std::string_view text);
  // The connection is gone (for whatever reason); its sessions end.
  void closed(const std::shared_ptr<Client>& c);
  // Closes every connection with `code` (server shut-down).
  void closeAll(uint16_t code, std::string_view reason);

  // Joins the other nodes on `bus` (before serving): presence, routing and
  // the loss of nodes, as described in hub.cpp's cluster part.
  void join(Bus& bus);

  // Figures for tests and the load tool.
  size_t signedIn() const;
  size_t sessions() const;

 private:
  struct Session;
  using Out = std::vector<std::string>;  // log lines to write after unlocking

  void signIn(const std::shared_ptr<Client>& c, peer::Msg m);
  void signedInLocked(const std::shared_ptr<Client>& c, const std::string& id,
                      const std::string& pub, bool created, Out& log);
  void handle(const std::shared_ptr<Client>& c, const peer::Msg& m, Out& log);
  void ring(const std::shared_ptr<Client>& c, const peer::Msg& m);
  void allow(const std::shared_ptr<Client>& c, const peer::Msg& m, Out& log);
  void relay(const std::shared_ptr<Client>& c, const peer::Msg& m, Out& log);
  void turn(const std::shared_ptr<Client>& c, const peer::Msg& m);
  void ringTimedOut(const std::string& sid);
  // Under the lock: records the ringing session `sid` between its two
  // members, counts it for the host and starts its ring time-out.
  void openLocked(const std::string& sid, const std::shared_ptr<Client>& viewer,
                  const std::shared_ptr<Client>& host);
  // Ends a session under the lock: sends `end` (with `reason`) to the members
  // named by `toViewer`/`toHost` and forgets it.
  void endLocked(Session& s, std::string_view reason, bool toViewer, bool toHost, Out& log);
  Session* memberSession(const std::shared_ptr<Client>& c, const std::string& sid);
  void sendTo(Client& c, const peer::Msg& m);
  void fail(Client& c, const std::string& ref, const std::string& sid, const std::string& code,
            int64_t retry = 0);
  bool isBlocked(const std::string& id) const;
  // From the store's thread: its list of blocked IDs changed.
  void blockedChanged(Store::BlockedList list);

  // The cluster (hub.cpp).
  struct PendingRing {
    std::shared_ptr<Client> viewer;
    std::string ref;
    std::string node;  // the rung member's
    std::shared_ptr<boost::asio::steady_timer> timer;  // for the answer
  };
  struct RemoteSession {
    std::string owner;  // the node that keeps the session
    std::shared_ptr<Client> host;
  };
  std::pair<std::string, std::string> heldElsewhere(const std::string& id);
  void publishLocked(const std::string& node, const Json& env);
  void ringElsewhere(const std::shared_ptr<Client>& c, const peer::Msg& m, const std::string& node);
  bool forwarded(const std::shared_ptr<Client>& c, const peer::Msg& m, Out& log);
  void endMemberLocked(const std::shared_ptr<Client>& c, Out& log);
  void remote(const std::string& text);  // bus thread
  void rebuild();                        // bus thread
  void tick();
  void nodeLost(const std::string& node);

  const Config& config_;
  Store& store_;
  boost::asio::io_context& io_;
  Clock& clock_;
  IceServers ice_;
  const std::set<std::string> blocked_;  // the --block flags
  KeyedLimiter signIns_;
  KeyedLimiter rings_;
  std::atomic<std::shared_ptr<const Store::BlockedList>> stored_;  // the store's list

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Client>> byId_;
  std::unordered_set<std::shared_ptr<Client>> open_;
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions_;
  std::unordered_map<std::string, PendingRing> pending_;    // rings sent to other nodes, by sid
  std::unordered_map<std::string, RemoteSession> remote_;  // sessions of members here kept elsewhere

  Bus* bus_ = nullptr;
  boost::asio::steady_timer tick_;
  int ticks_ = 0;       // the timer's, one at a time
  bool busDown_ = false;
};

}  // namespace tazu::idserver
