#include "server/hub.h"

#include <boost/asio/post.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "peer/crypto.h"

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

bool nineDigits(std::string_view id) {
  if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::shared_ptr<const std::string> encoded(const Msg& m) {
  return std::make_shared<const std::string>(peer::encodeMsg(m));
}

}  // namespace

struct Hub::Client {
  enum class State { kAwaitingAuth, kSignedIn, kClosed };

  Client(const std::shared_ptr<Conn>& c, asio::io_context& io, double rate, Instant now)
      : conn(c), address(c->address()), signInTimer(io), messages(rate, rate * 4, now) {}

  void send(std::shared_ptr<const std::string> text) const {
    if (auto c = conn.lock()) c->send(std::move(text));
  }
  void close(uint16_t code, std::string_view reason) const {
    if (auto c = conn.lock()) c->close(code, reason);
  }

  // Weak: the connection owns its record, not the other way round.
  const std::weak_ptr<Conn> conn;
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
      stored_(std::make_shared<const Store::BlockedList>()) {
  store_.watchBlocked([this](Store::BlockedList list) { blockedChanged(std::move(list)); });
}

Hub::~Hub() { store_.watchBlocked(nullptr); }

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
      for (const auto& sid : std::vector<std::string>(c->sids.begin(), c->sids.end())) {
        auto s = sessions_.find(sid);
        if (s == sessions_.end()) continue;
        endLocked(*s->second, "disconnected", s->second->viewer != c, s->second->host != c, log);
      }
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
  double rate = config_.messagesPerSecond > 0 ? config_.messagesPerSecond : 1e12;
  auto c = std::make_shared<Client>(conn, io_, rate, clock_.now());
  c->nonce = b64url(randomBytes(32));
  {
    std::lock_guard g(mu_);
    open_.insert(c);
  }
  c->signInTimer.expires_after(kSignInTime);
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
      for (const auto& sid : std::vector<std::string>(old->sids.begin(), old->sids.end())) {
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) continue;
        Session& s = *it->second;
        endLocked(s, "disconnected", s.viewer != old, s.host != old, log);
      }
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
    std::lock_guard g(mu_);
    if (m.Ref.empty()) return;
    bool online = nineDigits(m.ID) && !isBlocked(m.ID) && byId_.contains(m.ID);
    sendTo(*c, Msg{.T = peer::kMsgLookup, .Ref = m.Ref, .Online = online});
  } else if (m.T == peer::kMsgConnect) {
    ring(c, m);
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
  std::lock_guard g(mu_);
  if (c->state != Client::State::kSignedIn) return;
  if (m.To == c->id) return fail(*c, m.Ref, "", peer::kCodeSelf);
  if (wait > 0) return fail(*c, m.Ref, "", peer::kCodeRateLimited, wait);
  if (nineDigits(m.To) && isBlocked(m.To)) return fail(*c, m.Ref, "", peer::kCodeBlocked);
  auto it = nineDigits(m.To) ? byId_.find(m.To) : byId_.end();
  if (it == byId_.end()) return fail(*c, m.Ref, "", peer::kCodeOffline);
  auto host = it->second;
  if (host->hosting >= config_.maxSessions) return fail(*c, m.Ref, "", peer::kCodeBusy);

  std::string sid;
  do sid = b64url(randomBytes(18));
  while (sessions_.contains(sid));
  auto s = std::make_unique<Session>(sid, io_);
  s->viewer = c;
  s->host = host;
  c->sids.insert(sid);
  host->sids.insert(sid);
  host->hosting++;
  s->timer.expires_after(config_.ringTimeout);
  s->timer.async_wait([this, sid](boost::system::error_code ec) {
    if (!ec) ringTimedOut(sid);
  });
  sessions_.emplace(sid, std::move(s));
  // The reply goes out before anything else of the session reaches the caller.
  sendTo(*c, Msg{.T = peer::kMsgRinging, .Ref = m.Ref, .SID = sid});
  sendTo(*host, Msg{.T = peer::kMsgRequest, .Name = m.Name, .SID = sid, .From = c->id});
}

void Hub::allow(const std::shared_ptr<Client>& c, const Msg& m, Out& log) {
  std::lock_guard g(mu_);
  Session* s = memberSession(c, m.SID);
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
    if (m.T == peer::kMsgEnd) {
      bool fromViewer = s->viewer == c;
      endLocked(*s, m.Reason, !fromViewer, fromViewer, log);
      return;
    }
    if (!s->started) return;  // descriptions and candidates only after "start"
    to = s->viewer == c ? s->host : s->viewer;
  }
  // Outside the lock: this sender's messages are handled one at a time, so
  // they still reach the other side in the order they came.
  to->send(encoded(out));
}

void Hub::turn(const std::shared_ptr<Client>& c, const Msg& m) {
  std::lock_guard g(mu_);
  Session* s = memberSession(c, m.SID);
  if (!s || !s->started) return;
  auto grant = ice_.grant(c->id, clock_.wall());
  sendTo(*c, Msg{.T = peer::kMsgTurn, .SID = s->sid, .ICE = std::move(grant.servers),
                 .Expires = grant.expires});
}

void Hub::ringTimedOut(const std::string& sid) {
  Out log;
  {
    std::lock_guard g(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || it->second->started) return;
    endLocked(*it->second, "timeout", true, true, log);
  }
  for (const auto& line : log) logLine(line);
}

void Hub::endLocked(Session& s, std::string_view reason, bool toViewer, bool toHost, Out& log) {
  Msg end{.T = peer::kMsgEnd};
  end.SID = s.sid;
  end.Reason = std::string(reason);
  auto text = encoded(end);
  if (toViewer && s.viewer->state == Client::State::kSignedIn) s.viewer->send(text);
  if (toHost && s.host->state == Client::State::kSignedIn) s.host->send(text);
  s.viewer->sids.erase(s.sid);
  s.host->sids.erase(s.sid);
  s.host->hosting--;
  s.timer.cancel();
  log.push_back(std::string(s.started ? "session ended: " : "ring ended: ") + s.viewer->id +
                " -> " + s.host->id + " (" + (reason.empty() ? "no reason" : std::string(reason)) +
                ")");
  std::string sid = s.sid;
  sessions_.erase(sid);  // destroys `s`
}

Hub::Session* Hub::memberSession(const std::shared_ptr<Client>& c, const std::string& sid) {
  if (c->state != Client::State::kSignedIn || sid.empty() || !c->sids.contains(sid)) return nullptr;
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return nullptr;
  Session* s = it->second.get();
  return (s->viewer == c || s->host == c) ? s : nullptr;
}

void Hub::sendTo(Client& c, const Msg& m) { c.send(encoded(m)); }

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
      for (const auto& sid : std::vector<std::string>(c->sids.begin(), c->sids.end())) {
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) continue;
        Session& s = *it->second;
        endLocked(s, "disconnected", s.viewer != c, s.host != c, log);
      }
    }
  }
  for (const auto& line : log) logLine(line);
}

void Hub::closeAll(uint16_t code, std::string_view reason) {
  std::lock_guard g(mu_);
  for (const auto& c : open_) c->close(code, reason);
}

size_t Hub::signedIn() const {
  std::lock_guard g(mu_);
  return byId_.size();
}

size_t Hub::sessions() const {
  std::lock_guard g(mu_);
  return sessions_.size();
}

}  // namespace tazu::idserver
