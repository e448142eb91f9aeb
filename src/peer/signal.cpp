/*
 * Keeps one client signed in to the ID server and carries its messages. Run repeats session, which
 * connects, signs in, publishes the connection for Send and then reads until something fails; Run
 * decides from that error whether to give up or how long to wait. Requests from other threads
 * leave an entry in pending_ and sleep until dispatch, on the reading thread, hands them the reply
 * with the same Ref. The connection, the pending table and the ID each have their own mutex.
 */
#include "peer/signal.h"

#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/sync.h"
#include "base/text.h"
#include "peer/signal_conn.h"

namespace tazu::peer {

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(15);
constexpr auto kSignInTime = std::chrono::seconds(20);
constexpr auto kRequestTime = std::chrono::seconds(20);
constexpr auto kPingEvery = std::chrono::seconds(25);
// Twice the ping interval, so an idle connection has sent a ping and had time for its answer
// before the read gives up.
constexpr auto kReadTime = std::chrono::seconds(50);
constexpr auto kWriteTime = std::chrono::seconds(10);
constexpr auto kLongConnection = std::chrono::seconds(60);
// Caps the delay before jitter; with 30% added, the longest wait is 78 seconds.
constexpr auto kMaxBackoff = std::chrono::seconds(60);

}  // namespace

Error ServerError(std::string_view code, int64_t retry) {
  return Error(kServerError, "id server: " + std::string(code), std::string(code), retry);
}

// Shared by the requester and the reading thread. One queue slot is enough, since dispatch removes
// the entry from pending_ with the first reply it matches.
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
  // The saved ID is used just at the start. Once a mismatch clears the ID below, later sign-ins of
  // this Run send an empty one until the server names a new ID.
  if (ID().empty()) setID(SavedID);
  Duration backoff = std::chrono::seconds(1);
  for (;;) {
    Instant started = clock_.now();
    Status s = session(stop);
    // Tested before the error is examined, so a session broken off by the stop is reported as
    // canceled and not retried.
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
    // A node going away asks for a new sign-in at once: no back-off, only a
    // spread of up to half a second, so its clients do not all arrive together.
    bool now = why.is(kServerClosed) && why.value() == kCloseReconnectNow;
    // Repeated short sessions wait 1, 2, 4, 8, 16, 32 and then 60 seconds. A session that lasted
    // over a minute starts again from 1.
    Duration delay = now                                          ? Duration(0)
                     : clock_.now() - started > kLongConnection ? Duration(std::chrono::seconds(1))
                                                                  : backoff;
    uint64_t spread = now ? uint64_t(Duration(std::chrono::milliseconds(500)).count())
                          : static_cast<uint64_t>(delay.count()) * 3 / 10;
    Duration jitter(static_cast<int64_t>(randomBelow(spread + 1)));
    // The wait is fixed before the hook runs, however long the hook takes.
    Instant wake = clock_.now() + delay + jitter;
    if (OnRetry) OnRetry(delay + jitter, why);
    if (!sleepUntil(clock_, wake, stop)) return fail(kCanceled);
    // Doubles the delay really used, so the reset after a long connection carries over: 1 second
    // now, 2 next time.
    backoff = now ? Duration(std::chrono::seconds(1)) : std::min<Duration>(delay * 2, kMaxBackoff);
  }
}

Status Client::session(std::stop_token stop) {
  auto opened = detail::openSignalConn(URL, CAFile, clock_.now() + kHandshakeTime, stop, clock_);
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
    // Each time is counted from the previous one, not from now, so slow sends do not shift the
    // schedule. A failed ping is ignored here; the read loop is what ends the session.
    for (Instant next = signedIn + kPingEvery; sleepUntil(clock_, next, ks); next += kPingEvery)
      (void)Send(Msg{.T = kMsgPing});
  });
  if (OnOnline) OnOnline(true);

  Error why;
  // The limit is renewed after dispatch returns, so time spent in handlers is not taken from the
  // next read.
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

  // The ping thread is joined and conn_ cleared before the hook runs, so a Send made from
  // OnOnline(false) gets kNotConnected.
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
  // One limit covers both reads, so a slow hello leaves less time for the answer.
  Instant deadline = clock_.now() + kSignInTime;
  auto first = conn.read(deadline, stop);
  if (!first) return fail(first.error());
  auto hello = decodeMsg(*first);
  if (!hello) return fail(Error("id server: " + hello.error().text()));
  if (hello->T != kMsgHello || hello->V != kProtocolVersion)
    return fail(Error("id server: unexpected " + quote(hello->T) + " (version " +
                      std::to_string(hello->V) + ")"));
  // Read once, so that the ID sent and the ID signed are the same text.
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

// Runs on the reading thread, as do the callbacks it calls. A callback that waits for a request of
// its own would block the very loop that has to read the reply.
void Client::dispatch(const Msg& m) {
  if (m.T == kMsgPong) return;
  if (!m.Ref.empty()) {
    std::shared_ptr<Waiting> w;
    {
      std::lock_guard g(pendingMu_);
      if (auto it = pending_.find(m.Ref); it != pending_.end()) {
        w = std::move(it->second);
        // Whoever erases the entry, this loop or giveUp in request, decides the outcome; the lock
        // lets just one of them succeed.
        pending_.erase(it);
      }
    }
    if (w) {
      // Called before the reply is queued, so its work is done before request returns and before
      // the next message is read.
      if (w->first && m.T != kMsgError) w->first(m);
      w->ch.tryPush(m);
      return;
    }
  }
  // Also gets messages whose Ref matches no entry, such as a reply that comes after its request
  // gave up.
  if (Handle) Handle(m);
}

Status Client::Send(const Msg& msg) {
  // Held through the write, so messages go out one at a time and session cannot drop the
  // connection midway. A slow write can hold up other senders for its full time limit.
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
    // Entered before sending, because the reply can be read before Send returns.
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
    // If the entry is already gone, the reply was taken despite the failed Send, so it is awaited
    // below.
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

// onSID runs on the reading thread before Ring returns, so the caller knows the session ID before
// any later message about it is dispatched.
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

// Sent without a Ref, so success means written, not answered.
Status Client::RefreshTURN(const std::string& sid) { return Send(Msg{.T = kMsgTurn, .SID = sid}); }

}  // namespace tazu::peer
