#include "server/hub.h"

#include <boost/asio/post.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "peer/crypto.h"
#include "server/bus.h"

namespace tazu::idserver {

namespace asio = boost::asio;
using peer::Msg;

namespace {

// How long a new connection has to sign in.
constexpr auto kSignInTime = std::chrono::seconds(20);
// WebSocket close codes of RFC 6455.
constexpr uint16_t kClosePolicy = 1008;
constexpr uint16_t kCloseInvalidData = 1007;
constexpr uint16_t kCloseInternal = 1011;

// The size test comes first, so id[0] is not read from an empty string. A leading zero is refused:
// "100000000" passes, "012345678" does not.
bool nineDigits(std::string_view id) {
  if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// The text is shared and constant, so endLocked() can queue one encoding to both members.
std::shared_ptr<const std::string> encoded(const Msg& m) {
  return std::make_shared<const std::string>(peer::encodeMsg(m));
}

// A member held by another node, as a connection: what the hub sends it
// goes to that node, which sends it on.
class RemoteConn final : public Conn {
 public:
  RemoteConn(Bus& bus, std::string node, std::string id, std::string token)
      : bus_(bus), node_(std::move(node)), id_(std::move(id)), token_(std::move(token)),
        address_("node " + node_) {}
  void send(std::shared_ptr<const std::string> text) override {
    Json env{{"k", "deliver"}, {"id", id_}, {"tok", token_}, {"m", *text}};
    if (auto s = bus_.publish(node_, env.dump()); !s)
      logLine("tazu-idserver: bus: a message for " + id_ + " was lost: " + s.error().text());
  }
  void close(uint16_t, std::string_view) override {}
  const std::string& address() const override { return address_; }

 private:
  Bus& bus_;
  const std::string node_, id_, token_, address_;
};

std::string field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct Hub::Client {
  enum class State { kAwaitingAuth, kSignedIn, kClosed };

  // The burst is four times the rate: at 5 messages a second, a client that was quiet may send 20
  // at once.
  Client(const std::shared_ptr<Conn>& c, asio::io_context& io, double rate, Instant now)
      : conn(c), address(c->address()), signInTimer(io), messages(rate, rate * 4, now) {}

  void send(std::shared_ptr<const std::string> text) const {
    if (auto c = conn.lock()) c->send(std::move(text));
  }
  void close(uint16_t code, std::string_view reason) const {
    if (auto c = conn.lock()) c->close(code, reason);
  }

  // Weak: the connection owns its record, not the other way round (except
  // for a member on another node, whose stand-in connection is `owned`).
  const std::weak_ptr<Conn> conn;
  std::shared_ptr<Conn> owned;
  // Set for a member held by another node: that node. Such a record stands
  // for the member in one session of this node's.
  std::string node;
  // Tells this connection apart from a later one of the same ID in the
  // cluster's presence.
  std::string token = b64url(randomBytes(12));
  const std::string address;
  // The challenge of this connection's sign-in; signed with the device key.
  std::string nonce;
  asio::steady_timer signInTimer;
  // Touched only by receive(), which the network layer calls one at a time
  // per connection.
  TokenBucket messages;

  // Guarded by the hub's lock.
  State state = State::kAwaitingAuth;
  std::string id;
  std::string pub;
  std::unordered_set<std::string> sids;  // sessions this client is in
  int hosting = 0;                       // of those, the ones it was rung for
};

// Both members are set before the session enters sessions_, so code that finds one there need not
// test them for null.
struct Hub::Session {
  Session(std::string s, asio::io_context& io) : sid(std::move(s)), timer(io) {}
  std::string sid;
  std::shared_ptr<Client> viewer;  // the side that rang
  std::shared_ptr<Client> host;    // the side that was rung
  bool started = false;            // "allow" came and "start" went out
  asio::steady_timer timer;        // the ring time-out while not started
};

Hub::Hub(const Config& config, Store& store, asio::io_context& io, Clock& clock)
    : config_(config),
      store_(store),
      io_(io),
      clock_(clock),
      ice_(config.stun, config.turn, config.turnSecret, config.turnTTL),
      blocked_(config.blocked.begin(), config.blocked.end()),
      signIns_(config.signInsPerMinute, clock),
      rings_(config.ringsPerMinute, clock),
      stored_(std::make_shared<const Store::BlockedList>()),
      tick_(io) {
  store_.watchBlocked([this](Store::BlockedList list) { blockedChanged(std::move(list)); });
}

Hub::~Hub() {
  store_.watchBlocked(nullptr);
  if (bus_) bus_->stop();
}

bool Hub::isBlocked(const std::string& id) const {
  return blocked_.contains(id) || stored_.load()->contains(id);
}

void Hub::blockedChanged(Store::BlockedList list) {
  auto next = std::make_shared<const Store::BlockedList>(std::move(list));
  auto before = stored_.exchange(next);
  Out log;
  {
    std::lock_guard g(mu_);
    for (const auto& id : *next) {
      if (before->contains(id)) continue;
      auto it = byId_.find(id);
      if (it == byId_.end()) continue;
      auto c = it->second;
      endMemberLocked(c, log);
      fail(*c, "", "", peer::kCodeBlocked);
      c->state = Client::State::kClosed;
      c->close(peer::kCloseBlocked, peer::kCodeBlocked);
      byId_.erase(it);
      log.push_back("ID " + id + " is blocked now; its connection was closed");
    }
  }
  for (const auto& line : log) logLine(line);
}

std::shared_ptr<Hub::Client> Hub::open(std::shared_ptr<Conn> conn) {
  // Zero or less means no limit. The huge rate stands for that, so receive() needs no special
  // case.
  double rate = config_.messagesPerSecond > 0 ? config_.messagesPerSecond : 1e12;
  auto c = std::make_shared<Client>(conn, io_, rate, clock_.now());
  c->nonce = b64url(randomBytes(32));
  {
    std::lock_guard g(mu_);
    open_.insert(c);
  }
  c->signInTimer.expires_after(kSignInTime);
  // The weak pointer lets the record go while the wait is pending. A handler may already be queued
  // when cancel() is called, so the state is tested again under the lock.
  c->signInTimer.async_wait([this, weak = std::weak_ptr<Client>(c)](boost::system::error_code ec) {
    if (ec) return;
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard g(mu_);
      if (c->state != Client::State::kAwaitingAuth) return;
      c->state = Client::State::kClosed;
      c->close(kClosePolicy, "no sign-in");
    }
    logLine("sign-in refused from " + c->address + ": no sign-in within 20 s");
  });
  sendTo(*c, Msg{.T = peer::kMsgHello, .V = peer::kProtocolVersion, .Nonce = c->nonce});
  return c;
}

// The state is read under the lock but used after it is released. signIn() and memberSession()
// test it again under the lock, since a timer or a second sign-in may close the client in between.
void Hub::receive(const std::shared_ptr<Client>& c, std::string_view text) {
  Client::State state;
  {
    std::lock_guard g(mu_);
    state = c->state;
  }
  if (state == Client::State::kClosed) return;
  auto decoded = peer::decodeMsg(text);
  if (!decoded || decoded->T.empty()) {
    if (state == Client::State::kAwaitingAuth)
      logLine("sign-in refused from " + c->address + ": not a message");
    c->close(kCloseInvalidData, "not a message");
    return;
  }
  Msg& m = *decoded;
  if (state == Client::State::kAwaitingAuth) {
    if (m.T != peer::kMsgAuth) {
      logLine("sign-in refused from " + c->address + ": " + quote(m.T) + " before signing in");
      c->close(kClosePolicy, "sign in first");
      return;
    }
    signIn(c, std::move(m));
    return;
  }
  if (!c->messages.take(clock_.now())) {
    logLine("closed " + c->id + " from " + c->address + ": too many messages");
    c->close(kClosePolicy, "too many messages");
    return;
  }
  Out log;
  handle(c, m, log);
  for (const auto& line : log) logLine(line);
}

void Hub::signIn(const std::shared_ptr<Client>& c, Msg m) {
  const std::string& from = c->address;
  auto refuse = [&](const std::string& code, int64_t retry, uint16_t close, std::string why) {
    logLine("sign-in refused from " + from + ": " + why);
    {
      std::lock_guard g(mu_);
      c->state = Client::State::kClosed;
      fail(*c, "", "", code, retry);
    }
    c->close(close, code);
  };
  if (m.V != peer::kProtocolVersion) return refuse("version", 0, kClosePolicy, "protocol version " + std::to_string(m.V));
  if (int64_t wait = signIns_.take(from); wait > 0)
    return refuse(peer::kCodeRateLimited, wait, kClosePolicy, "too many sign-ins");
  std::string signedText = peer::signInText(c->nonce, m.ID);
  if (!peer::verify(m.Pub, signedText, m.Sig))
    return refuse("bad_signature", 0, kClosePolicy, "bad signature");
  auto r = store_.signIn(m.Pub, m.ID, [this](const std::string& id) { return !isBlocked(id); });
  if (!r) {
    logLine("sign-in failed for " + from + ": " + r.error().text());
    std::lock_guard g(mu_);
    c->state = Client::State::kClosed;
    fail(*c, "", "", "unavailable", 0);
    c->close(kCloseInternal, "unavailable");
    return;
  }
  if (r->mismatch)
    return refuse(peer::kCodeIDKeyMismatch, 0, peer::kCloseIDMismatch, "ID " + m.ID + " belongs to another key");
  if (isBlocked(r->id)) return refuse(peer::kCodeBlocked, 0, peer::kCloseBlocked, "ID " + r->id + " is blocked");

  Out log;
  {
    std::lock_guard g(mu_);
    if (c->state != Client::State::kAwaitingAuth) return;  // closed meanwhile
    // Registered under the lock: a later sign-in on another node, which
    // tells this one through the bus, then finds this client signed in.
    std::string before;
    if (bus_) {
      if (auto prev = bus_->claim(r->id, c->token)) before = *prev;
      else log.push_back("tazu-idserver: bus: can't register " + r->id + ": " + prev.error().text());
    }
    if (auto sp = before.find(' '); sp != std::string::npos && before.substr(0, sp) != bus_->node()) {
      // Held by another node until now: that node closes it with 4009.
      Json env{{"k", "replaced"}, {"id", r->id}, {"tok", before.substr(sp + 1)}};
      if (auto st = bus_->publish(before.substr(0, sp), env.dump()); !st)
        log.push_back("tazu-idserver: bus: " + st.error().text());
    }
    if (isBlocked(r->id)) {
      // Blocked while the store was asked (the store's list changed).
      c->state = Client::State::kClosed;
      fail(*c, "", "", peer::kCodeBlocked);
      c->close(peer::kCloseBlocked, peer::kCodeBlocked);
      log.push_back("sign-in refused from " + from + ": ID " + r->id + " is blocked");
    } else {
      signedInLocked(c, r->id, m.Pub, r->created, log);
    }
  }
  for (const auto& line : log) logLine(line);
}

void Hub::signedInLocked(const std::shared_ptr<Client>& c, const std::string& id,
                         const std::string& pub, bool created, Out& log) {
  const std::string& from = c->address;
  {
    auto& slot = byId_[id];
    if (slot && slot != c) {
      // The same key signed in again: the newer connection wins.
      auto old = slot;
      endMemberLocked(old, log);
      old->state = Client::State::kClosed;
      old->close(peer::kCloseReplaced, "signed in elsewhere");
      log.push_back("ID " + id + " signed in again from " + from +
                    "; the older connection was closed");
    }
    slot = c;
    c->state = Client::State::kSignedIn;
    c->id = id;
    c->pub = pub;
    c->signInTimer.cancel();
    sendTo(*c, Msg{.T = peer::kMsgReady, .ID = id, .New = created});
  }
}

void Hub::handle(const std::shared_ptr<Client>& c, const Msg& m, Out& log) {
  if (m.T == peer::kMsgPing) {
    std::lock_guard g(mu_);
    sendTo(*c, Msg{.T = peer::kMsgPong});
  } else if (m.T == peer::kMsgLookup) {
    if (m.Ref.empty()) return;
    bool here = false;
    {
      std::lock_guard g(mu_);
      here = byId_.contains(m.ID);
    }
    bool online = nineDigits(m.ID) && !isBlocked(m.ID) && (here || !heldElsewhere(m.ID).first.empty());
    std::lock_guard g(mu_);
    sendTo(*c, Msg{.T = peer::kMsgLookup, .Ref = m.Ref, .Online = online});
  } else if (m.T == peer::kMsgConnect) {
    ring(c, m);
  } else if (forwarded(c, m, log)) {
    // A session another node keeps: sent there.
  } else if (m.T == peer::kMsgAllow) {
    allow(c, m, log);
  } else if (m.T == peer::kMsgOffer || m.T == peer::kMsgAnswer || m.T == peer::kMsgIce || m.T == peer::kMsgEnd) {
    relay(c, m, log);
  } else if (m.T == peer::kMsgTurn) {
    turn(c, m);
  }
  // Anything else is not for the server: dropped.
}

void Hub::ring(const std::shared_ptr<Client>& c, const Msg& m) {
  if (m.Ref.empty()) return;  // nobody could tell the reply apart
  int64_t wait = rings_.take(c->id);
  std::pair<std::string, std::string> elsewhere;
  if (bus_ && nineDigits(m.To) && m.To != c->id && wait == 0 && !isBlocked(m.To)) {
    bool here;
    {
      std::lock_guard g(mu_);
      here = byId_.contains(m.To);
    }
    if (!here) elsewhere = heldElsewhere(m.To);
  }
  std::lock_guard g(mu_);
  if (c->state != Client::State::kSignedIn) return;
  if (m.To == c->id) return fail(*c, m.Ref, "", peer::kCodeSelf);
  if (wait > 0) return fail(*c, m.Ref, "", peer::kCodeRateLimited, wait);
  if (nineDigits(m.To) && isBlocked(m.To)) return fail(*c, m.Ref, "", peer::kCodeBlocked);
  auto it = nineDigits(m.To) ? byId_.find(m.To) : byId_.end();
  if (it == byId_.end() && !elsewhere.first.empty()) return ringElsewhere(c, m, elsewhere.first);
  if (it == byId_.end()) return fail(*c, m.Ref, "", peer::kCodeOffline);
  auto host = it->second;
  if (host->hosting >= config_.maxSessions) return fail(*c, m.Ref, "", peer::kCodeBusy);

  std::string sid;
  do sid = b64url(randomBytes(18));
  while (sessions_.contains(sid));
  openLocked(sid, c, host);
  // The reply goes out before anything else of the session reaches the caller.
  sendTo(*c, Msg{.T = peer::kMsgRinging, .Ref = m.Ref, .SID = sid});
  sendTo(*host, Msg{.T = peer::kMsgRequest, .Name = m.Name, .SID = sid, .From = c->id});
}

void Hub::allow(const std::shared_ptr<Client>& c, const Msg& m, Out& log) {
  std::lock_guard g(mu_);
  Session* s = memberSession(c, m.SID);
  // Only the rung side can allow, and a repeated "allow" is dropped, so "start" goes out once per
  // session.
  if (!s || s->host != c || s->started) return;
  s->started = true;
  s->timer.cancel();
  WallTime now = clock_.wall();
  auto forHost = ice_.grant(s->host->id, now);
  auto forViewer = ice_.grant(s->viewer->id, now);
  // The host hears first: the viewer's offer, relayed as soon as the viewer
  // has its own "start", must never overtake it.
  sendTo(*s->host, Msg{.T = peer::kMsgStart,
                       .SID = s->sid,
                       .Role = "host",
                       .Peer = s->viewer->id,
                       .PeerPub = s->viewer->pub,
                       .ICE = std::move(forHost.servers),
                       .Expires = forHost.expires});
  sendTo(*s->viewer, Msg{.T = peer::kMsgStart,
                         .SID = s->sid,
                         .Role = "viewer",
                         .Peer = s->host->id,
                         .PeerPub = s->host->pub,
                         .ICE = std::move(forViewer.servers),
                         .Expires = forViewer.expires});
  log.push_back("session started: " + s->viewer->id + " -> " + s->host->id);
}

void Hub::relay(const std::shared_ptr<Client>& c, const Msg& m, Out& log) {
  Msg out;
  out.T = m.T;
  out.SID = m.SID;
  if (m.T == peer::kMsgOffer || m.T == peer::kMsgAnswer) {
    out.SDP = m.SDP;
    out.Sig = m.Sig;
  } else if (m.T == peer::kMsgIce) {
    out.C = m.C;
  } else {
    out.Reason = m.Reason;
  }
  std::shared_ptr<Client> to;
  {
    std::lock_guard g(mu_);
    Session* s = memberSession(c, m.SID);
    if (!s) return;
    // Handled before the test of `started`, so a caller can withdraw a ring and a host can decline
    // one. Only the other member is told.
    if (m.T == peer::kMsgEnd) {
      bool fromViewer = s->viewer == c;
      endLocked(*s, m.Reason, !fromViewer, fromViewer, log);
      return;
    }
    if (!s->started) return;  // descriptions and candidates only after "start"
    // A strong reference, so the receiver's record lasts until the send even if the session ends
    // right after the unlock.
    to = s->viewer == c ? s->host : s->viewer;
  }
  // Outside the lock: this sender's messages are handled one at a time, so
  // they still reach the other side in the order they came.
  to->send(encoded(out));
}

// Gives a member of a running session a new grant under its own ID; the other member is not told.
void Hub::turn(const std::shared_ptr<Client>& c, const Msg& m) {
  std::lock_guard g(mu_);
  Session* s = memberSession(c, m.SID);
  if (!s || !s->started) return;
  auto grant = ice_.grant(c->id, clock_.wall());
  sendTo(*c, Msg{.T = peer::kMsgTurn, .SID = s->sid, .ICE = std::move(grant.servers),
                 .Expires = grant.expires});
}

void Hub::openLocked(const std::string& sid, const std::shared_ptr<Client>& viewer,
                     const std::shared_ptr<Client>& host) {
  auto s = std::make_unique<Session>(sid, io_);
  s->viewer = viewer;
  s->host = host;
  viewer->sids.insert(sid);
  host->sids.insert(sid);
  host->hosting++;
  s->timer.expires_after(config_.ringTimeout);
  s->timer.async_wait([this, sid](boost::system::error_code ec) {
    if (!ec) ringTimedOut(sid);
  });
  sessions_.emplace(sid, std::move(s));
}

void Hub::ringTimedOut(const std::string& sid) {
  Out log;
  {
    std::lock_guard g(mu_);
    auto it = sessions_.find(sid);
    // "allow" or an ending may have taken the lock first. The session is then started or gone, and
    // the late time-out does nothing.
    if (it == sessions_.end() || it->second->started) return;
    endLocked(*it->second, "timeout", true, true, log);
  }
  for (const auto& line : log) logLine(line);
}

// The caller must hold mu_ and must not use `s` after the call.
void Hub::endLocked(Session& s, std::string_view reason, bool toViewer, bool toHost, Out& log) {
  Msg end{.T = peer::kMsgEnd};
  end.SID = s.sid;
  end.Reason = std::string(reason);
  auto text = encoded(end);
  if (toViewer && s.viewer->state == Client::State::kSignedIn) s.viewer->send(text);
  if (toHost && s.host->state == Client::State::kSignedIn) s.host->send(text);
  s.viewer->sids.erase(s.sid);
  s.host->sids.erase(s.sid);
  // Balances the increment in ring(). Without it the host would look busy with no session left.
  s.host->hosting--;
  s.timer.cancel();
  log.push_back(std::string(s.started ? "session ended: " : "ring ended: ") + s.viewer->id +
                " -> " + s.host->id + " (" + (reason.empty() ? "no reason" : std::string(reason)) +
                ")");
  // Copied, because s.sid is destroyed by the very erase that would be using it as its key.
  std::string sid = s.sid;
  sessions_.erase(sid);  // destroys `s`
}

// The caller must hold mu_, and the pointer is good only while it does. An empty, unknown or
// foreign sid gives nullptr.
Hub::Session* Hub::memberSession(const std::shared_ptr<Client>& c, const std::string& sid) {
  if (c->state != Client::State::kSignedIn || sid.empty() || !c->sids.contains(sid)) return nullptr;
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return nullptr;
  Session* s = it->second.get();
  return (s->viewer == c || s->host == c) ? s : nullptr;
}

void Hub::sendTo(Client& c, const Msg& m) { c.send(encoded(m)); }

// Does not close the connection. Callers that want that call close() afterwards, so the error is
// queued ahead of it.
void Hub::fail(Client& c, const std::string& ref, const std::string& sid, const std::string& code,
               int64_t retry) {
  Msg e{.T = peer::kMsgError};
  e.Ref = ref;
  e.SID = sid;
  e.Code = code;
  e.Retry = retry;
  sendTo(c, e);
}

void Hub::closed(const std::shared_ptr<Client>& c) {
  Out log;
  {
    std::lock_guard g(mu_);
    open_.erase(c);
    c->signInTimer.cancel();
    if (c->state == Client::State::kClosed) {
      // Replaced by a newer sign-in: its sessions already ended.
    } else {
      c->state = Client::State::kClosed;
      if (auto it = byId_.find(c->id); it != byId_.end() && it->second == c) byId_.erase(it);
      endMemberLocked(c, log);
    }
  }
  if (bus_ && !c->id.empty()) {
    if (auto s = bus_->release(c->id, c->token); !s)
      log.push_back("tazu-idserver: bus: can't sign out " + c->id + ": " + s.error().text());
  }
  for (const auto& line : log) logLine(line);
}

// Records and sessions stay until closed() is called for each connection. That call must not come
// from inside close(), since mu_ is held here and is not recursive.
void Hub::closeAll(uint16_t code, std::string_view reason) {
  std::lock_guard g(mu_);
  for (const auto& c : open_) c->close(code, reason);
}

size_t Hub::signedIn() const {
  std::lock_guard g(mu_);
  return byId_.size();
}

// Includes rings that are not allowed yet.
size_t Hub::sessions() const {
  std::lock_guard g(mu_);
  return sessions_.size();
}

// ---------------------------------------------------------------------------
// The cluster. A session belongs to the node of the member who rang; when
// the rung member is held by another node, the session's record holds a
// stand-in for it (Client::node set, a RemoteConn), so every rule above
// applies unchanged. The rung member's node keeps only which node owns each
// of its member's sessions (remote_) and sends that member's session
// messages there. Node to node, as JSON objects with "k":
//   ring     {sid, to, from, name, origin}  rung member's node: ring it
//   rung     {sid, origin, code} or {sid, origin, id, pub, tok}: the answer,
//            published before "request" goes out
//   from     {sid, id, m}   a session message of the member, to the owner
//   deliver  {id, tok, m}   a message for a member held by the receiver
//   gone     {sid}          the member left; the owner ends the session
//   replaced {id, tok}      the ID signed in elsewhere: close with 4009

void Hub::join(Bus& bus) {
  bus_ = &bus;
  bus.listen([this](std::string text) { remote(text); }, [this] { rebuild(); });
  tick();
}

std::pair<std::string, std::string> Hub::heldElsewhere(const std::string& id) {
  if (!bus_) return {};
  auto h = bus_->holder(id);
  if (!h) {
    logLine("tazu-idserver: bus: can't look up " + id + ": " + h.error().text());
    return {};
  }
  if (h->first == bus_->node()) return {};  // a claim of ours that is gone here
  return *h;
}

void Hub::publishLocked(const std::string& node, const Json& env) {
  if (auto s = bus_->publish(node, env.dump()); !s)
    logLine("tazu-idserver: bus: a message for node " + node + " was lost: " + s.error().text());
}

void Hub::ringElsewhere(const std::shared_ptr<Client>& c, const Msg& m, const std::string& node) {
  std::string sid;
  do sid = b64url(randomBytes(18));
  while (sessions_.contains(sid) || pending_.contains(sid));
  // An answer lost on the way (Redis restarting) must not leave the caller
  // waiting: without one in time, the member counts as offline.
  auto timer = std::make_shared<asio::steady_timer>(io_);
  timer->expires_after(std::min<std::chrono::seconds>(config_.ringTimeout, std::chrono::seconds(10)));
  timer->async_wait([this, sid](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard g(mu_);
    auto p = pending_.find(sid);
    if (p == pending_.end()) return;
    if (p->second.viewer->state == Client::State::kSignedIn)
      fail(*p->second.viewer, p->second.ref, "", peer::kCodeOffline);
    pending_.erase(p);
  });
  pending_.emplace(sid, PendingRing{c, m.Ref, node, std::move(timer)});
  publishLocked(node, Json{{"k", "ring"}, {"sid", sid}, {"to", m.To}, {"from", c->id},
                           {"name", m.Name}, {"origin", bus_->node()}});
}

bool Hub::forwarded(const std::shared_ptr<Client>& c, const Msg& m, Out& log) {
  if (!bus_ || m.SID.empty()) return false;
  bool ends = m.T == peer::kMsgEnd;
  if (!ends && m.T != peer::kMsgAllow && m.T != peer::kMsgOffer && m.T != peer::kMsgAnswer &&
      m.T != peer::kMsgIce && m.T != peer::kMsgTurn)
    return false;
  std::lock_guard g(mu_);
  auto it = remote_.find(m.SID);
  if (it == remote_.end()) return false;
  if (it->second.host != c || c->state != Client::State::kSignedIn) return true;  // not its session: dropped
  publishLocked(it->second.owner,
                Json{{"k", "from"}, {"sid", m.SID}, {"id", c->id}, {"m", peer::toJson(m)}});
  if (ends) {
    c->sids.erase(m.SID);
    c->hosting--;
    log.push_back("session ended by " + c->id + " (" + m.Reason + ")");
    remote_.erase(it);
  }
  return true;
}

void Hub::endMemberLocked(const std::shared_ptr<Client>& c, Out& log) {
  for (const auto& sid : std::vector<std::string>(c->sids.begin(), c->sids.end())) {
    if (auto it = sessions_.find(sid); it != sessions_.end()) {
      Session& s = *it->second;
      endLocked(s, "disconnected", s.viewer != c, s.host != c, log);
    } else if (auto r = remote_.find(sid); r != remote_.end()) {
      publishLocked(r->second.owner, Json{{"k", "gone"}, {"sid", sid}});
      c->sids.erase(sid);
      c->hosting--;
      remote_.erase(r);
    }
  }
  std::erase_if(pending_, [&](const auto& p) { return p.second.viewer == c; });
}

void Hub::remote(const std::string& text) {
  auto j = parseWireJson(text);
  if (!j || !j->is_object()) return;
  std::string k = field(*j, "k"), sid = field(*j, "sid");
  Out log;
  std::shared_ptr<Client> from;  // "from": the stand-in whose message to handle
  Msg fromMsg;
  {
    std::lock_guard g(mu_);
    if (k == "deliver") {
      auto it = byId_.find(field(*j, "id"));
      if (it == byId_.end() || it->second->token != field(*j, "tok")) return;
      const auto& c = it->second;
      std::string m = field(*j, "m");
      if (m.starts_with("{\"t\":\"end\"")) {
        // The owner ended the session: forget it here.
        if (auto end = peer::decodeMsg(m); end && remote_.contains(end->SID) &&
                                           remote_[end->SID].host == c) {
          remote_.erase(end->SID);
          c->sids.erase(end->SID);
          c->hosting--;
        }
      }
      c->send(std::make_shared<const std::string>(std::move(m)));
    } else if (k == "ring") {
      std::string origin = field(*j, "origin");
      auto it = byId_.find(field(*j, "to"));
      const char* code = it == byId_.end() ? peer::kCodeOffline
                         : it->second->hosting >= config_.maxSessions ? peer::kCodeBusy
                                                                       : nullptr;
      if (code || sid.empty() || remote_.contains(sid)) {
        publishLocked(origin, Json{{"k", "rung"}, {"sid", sid}, {"code", code ? code : "offline"},
                                   {"origin", bus_->node()}});
        return;
      }
      auto host = it->second;
      remote_[sid] = RemoteSession{origin, host};
      host->sids.insert(sid);
      host->hosting++;
      // The answer first: the owner has the session before the host can allow it.
      publishLocked(origin, Json{{"k", "rung"}, {"sid", sid}, {"id", host->id},
                                 {"pub", host->pub}, {"tok", host->token},
                                 {"origin", bus_->node()}});
      sendTo(*host, Msg{.T = peer::kMsgRequest, .Name = field(*j, "name"), .SID = sid,
                        .From = field(*j, "from")});
    } else if (k == "rung") {
      auto p = pending_.find(sid);
      std::string code = field(*j, "code");
      if (p == pending_.end()) {
        // The caller left meanwhile: end what the other node started.
        if (code.empty()) {
          Msg end{.T = peer::kMsgEnd};
          end.SID = sid;
          end.Reason = "disconnected";
          RemoteConn(*bus_, field(*j, "origin"), field(*j, "id"), field(*j, "tok")).send(encoded(end));
        }
        return;
      }
      PendingRing ring = std::move(p->second);
      pending_.erase(p);
      auto& c = ring.viewer;
      if (c->state != Client::State::kSignedIn) return;
      if (!code.empty()) return fail(*c, ring.ref, "", code);
      auto conn = std::make_shared<RemoteConn>(*bus_, ring.node, field(*j, "id"), field(*j, "tok"));
      auto host = std::make_shared<Client>(conn, io_, 1e12, clock_.now());
      host->owned = conn;
      host->node = ring.node;
      host->state = Client::State::kSignedIn;
      host->id = field(*j, "id");
      host->pub = field(*j, "pub");
      host->token = field(*j, "tok");
      openLocked(sid, c, host);
      sendTo(*c, Msg{.T = peer::kMsgRinging, .Ref = ring.ref, .SID = sid});
    } else if (k == "from") {
      auto it = sessions_.find(sid);
      if (it == sessions_.end() || it->second->host->node.empty() ||
          it->second->host->id != field(*j, "id"))
        return;
      auto m = j->find("m");
      if (m == j->end()) return;
      auto decoded = peer::msgFromJson(*m);
      if (!decoded) return;
      const std::string& t = decoded->T;
      if (t != peer::kMsgAllow && t != peer::kMsgOffer && t != peer::kMsgAnswer &&
          t != peer::kMsgIce && t != peer::kMsgTurn && t != peer::kMsgEnd)
        return;
      from = it->second->host;
      fromMsg = std::move(*decoded);
    } else if (k == "gone") {
      auto it = sessions_.find(sid);
      if (it == sessions_.end() || it->second->host->node.empty()) return;
      endLocked(*it->second, "disconnected", true, false, log);
    } else if (k == "replaced") {
      auto it = byId_.find(field(*j, "id"));
      if (it == byId_.end() || it->second->token != field(*j, "tok")) return;
      auto old = it->second;
      endMemberLocked(old, log);
      old->state = Client::State::kClosed;
      old->close(peer::kCloseReplaced, "signed in elsewhere");
      byId_.erase(it);
      log.push_back("ID " + old->id + " signed in again on another node; the older connection was closed");
    }
  }
  if (from && fromMsg.SID == sid) handle(from, fromMsg, log);
  for (const auto& line : log) logLine(line);
}

void Hub::rebuild() {
  std::vector<std::pair<std::string, std::string>> held;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, c] : byId_) held.emplace_back(id, c->token);
  }
  auto s = bus_->claimAll(held);
  if (s) s = bus_->heartbeat();
  if (s) logLine("tazu-idserver: bus: registered the " + std::to_string(held.size()) + " IDs held here again");
  else logLine("tazu-idserver: bus: " + s.error().text());
}

void Hub::tick() {
  tick_.expires_after(std::chrono::seconds(1));
  tick_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    bool okay = static_cast<bool>(bus_->heartbeat());
    if (++ticks_ % (Bus::kClaimSeconds / 3) == 0) {
      std::vector<std::pair<std::string, std::string>> held;
      {
        std::lock_guard g(mu_);
        for (const auto& [id, c] : byId_) held.emplace_back(id, c->token);
      }
      okay = okay && bus_->claimAll(held);
    }
    // The nodes this one shares sessions with: one that stopped beating is gone.
    std::vector<std::string> nodes;
    {
      std::lock_guard g(mu_);
      std::set<std::string> seen;
      for (const auto& [sid, s] : sessions_)
        if (!s->host->node.empty()) seen.insert(s->host->node);
      for (const auto& [sid, r] : remote_) seen.insert(r.owner);
      for (const auto& [sid, p] : pending_) seen.insert(p.node);
      nodes.assign(seen.begin(), seen.end());
    }
    auto alive = bus_->alive(nodes);
    if (!alive) okay = false;
    if (!okay) {
      if (!busDown_) logLine("tazu-idserver: bus: Redis can't be reached; this node serves only its own clients meanwhile");
      busDown_ = true;
    } else {
      busDown_ = false;
    }
    if (alive)
      for (size_t i = 0; i < nodes.size(); ++i)
        if (!(*alive)[i]) nodeLost(nodes[i]);
    tick();
  });
}

void Hub::nodeLost(const std::string& node) {
  Out log;
  {
    std::lock_guard g(mu_);
    std::vector<std::string> ended;
    for (const auto& [sid, s] : sessions_)
      if (s->host->node == node) ended.push_back(sid);
    for (const auto& sid : ended) endLocked(*sessions_.at(sid), "disconnected", true, false, log);
    for (auto it = remote_.begin(); it != remote_.end();) {
      if (it->second.owner != node) {
        ++it;
        continue;
      }
      auto& host = it->second.host;
      Msg end{.T = peer::kMsgEnd};
      end.SID = it->first;
      end.Reason = "disconnected";
      if (host->state == Client::State::kSignedIn) sendTo(*host, end);
      host->sids.erase(it->first);
      host->hosting--;
      it = remote_.erase(it);
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.node != node) {
        ++it;
        continue;
      }
      if (it->second.viewer->state == Client::State::kSignedIn)
        fail(*it->second.viewer, it->second.ref, "", peer::kCodeOffline);
      it = pending_.erase(it);
    }
    log.push_back("node " + node + " is gone; its sessions with this node ended");
  }
  for (const auto& line : log) logLine(line);
}

}  // namespace tazu::idserver
