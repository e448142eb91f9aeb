#include "peer/link.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <variant>

#include "peer/webrtc/conn.h"

namespace tazu::peer {

namespace {

// TURN credentials are renewed this long before they expire ...
constexpr int64_t kRenewAhead = 10 * 60;
// ... but never sooner than this after the renewal is planned.
constexpr int64_t kRenewMinDelay = 60;
// Far enough to mean "never" without overflowing the clock's arithmetic.
constexpr int64_t kRenewMaxDelay = int64_t{100} * 365 * 24 * 3600;

struct SignalEv {
  Msg msg;
};
struct CandidateEv {  // a local candidate to pass on
  Json c;
};
struct StateEv {
  wrtc::ConnState state;
};
struct OpenEv {};   // one channel opened
struct EndedEv {};  // the link ended: close the connection

}  // namespace

struct Link::Ev {
  std::variant<SignalEv, CandidateEv, StateEv, OpenEv, EndedEv> v;
};

// The link task's queue; also what the connection reports to (on the
// library's signalling thread, which only appends here). Neither side ever
// waits to append. What the other side sends (signalling messages) and the
// local candidates have room of their own and are dropped beyond it; state
// changes, channel openings and the end are never dropped (there are a
// handful of each).
class Link::Events final : public wrtc::ConnEvents {
 public:
  // False when the event was dropped for want of room.
  bool push(Ev ev) {
    {
      std::lock_guard g(mu_);
      size_t* count = counter(ev);
      if (count) {
        if (*count >= kMaxPendingSignals) return false;
        ++*count;
      }
      q_.push_back(std::move(ev));
    }
    cv_.notify_all();
    return true;
  }
  // The next event; none when `deadline` passed or `stop` fired first.
  std::optional<Ev> pop(Instant deadline, std::stop_token stop, Clock& clock) {
    std::unique_lock lock(mu_);
    clock.waitUntil(cv_, lock, deadline, stop, [this] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Ev ev = std::move(q_.front());
    q_.pop_front();
    if (size_t* count = counter(ev)) --*count;
    return ev;
  }
  size_t size() const {
    std::lock_guard g(mu_);
    return q_.size();
  }

  void onLocalCandidate(Json c) override { push({CandidateEv{std::move(c)}}); }
  void onState(wrtc::ConnState s) override { push({StateEv{s}}); }
  void onChannelOpen(size_t) override { push({OpenEv{}}); }

 private:
  // The count that bounds events of this kind, if they have one.
  size_t* counter(const Ev& ev) {
    if (std::holds_alternative<SignalEv>(ev.v)) return &signals_;
    if (std::holds_alternative<CandidateEv>(ev.v)) return &candidates_;
    return nullptr;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Ev> q_;
  size_t signals_ = 0;     // SignalEv in q_
  size_t candidates_ = 0;  // CandidateEv in q_
};

Error EndError(std::string_view reason) {
  return Error(kEndError, "session ended: " + std::string(reason), std::string(reason));
}

Link::Link(Sender& sig, const Key& key, const Msg& start, Clock& clock)
    : SID(start.SID),
      Viewer(start.Role == "viewer"),
      PeerID(start.Peer),
      PeerPub(start.PeerPub),
      sig_(sig),
      key_(key),
      clock_(clock),
      events_(std::make_unique<Events>()) {}

Result<std::shared_ptr<Link>> Link::Open(Sender& sig, const Key& key,
                                         std::span<const ChannelEntry> channels, bool loopback,
                                         const Msg& start, Clock& clock,
                                         const IceTimeouts& timeouts) {
  if (channels.empty()) return tazu::fail(Error("peer: a link needs at least one channel"));
  for (size_t i = 0; i < channels.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (channels[i].label == channels[j].label)
        return tazu::fail(Error("peer: two channels are labelled \"" + std::string(channels[i].label) + "\""));

  std::shared_ptr<Link> l(new Link(sig, key, start, clock));
  auto conn = wrtc::Conn::create({start.ICE, loopback, timeouts}, channels, *l->events_);
  if (!conn) return tazu::fail(conn.error());
  l->conn_ = std::move(*conn);
  l->closedChannels_ = channels.size();
  l->schedule(start.Expires);
  if (l->Viewer) {
    if (auto st = l->offer(false); !st) {
      l->Close("error");
      return tazu::fail(st.error());
    }
  }
  l->task_ = std::jthread([p = l.get()] { p->run(); });
  return l;
}

Link::~Link() {
  stop_.request_stop();
  if (task_.joinable()) task_.join();
  conn_.reset();
}

void Link::run() {
  std::stop_token stop = stop_.get_token();
  for (;;) {
    Instant due;
    {
      std::lock_guard g(mu_);
      due = turnDue_;
    }
    auto ev = events_->pop(due, stop, clock_);
    if (stop.stop_requested()) return;
    if (done_.isSet()) {
      // Closing waits for the library; doing it here keeps fail() quick for
      // whichever thread calls it.
      conn_->close();
      return;
    }
    if (ev) {
      handle(*ev);
      continue;
    }
    bool renew = false;
    {
      std::lock_guard g(mu_);
      if (turnDue_ != Instant::max() && clock_.now() >= turnDue_) {
        turnDue_ = Instant::max();
        renew = true;
      }
    }
    if (renew) {
      Msg m;
      m.T = "turn";
      m.SID = SID;
      (void)sig_.Send(m);  // no answer means no renewal; the link goes on
    }
  }
}

void Link::handle(Ev& ev) {
  if (auto* s = std::get_if<SignalEv>(&ev.v)) {
    onSignal(s->msg);
  } else if (auto* c = std::get_if<CandidateEv>(&ev.v)) {
    Msg m;
    m.T = "ice";
    m.SID = SID;
    m.C = std::move(c->c);
    (void)sig_.Send(m);  // a lost candidate only narrows the choice of paths
  } else if (auto* st = std::get_if<StateEv>(&ev.v)) {
    stateChanged(st->state);
  } else if (std::holds_alternative<OpenEv>(ev.v)) {
    if (closedChannels_ > 0) --closedChannels_;
    checkUp();
  }
}

void Link::Signal(const Msg& msg) {
  if (done_.isSet() || (!msg.SID.empty() && msg.SID != SID)) return;
  if (msg.T == "end") {
    fail(EndError(msg.Reason));
    return;
  }
  if (msg.T == "offer" || msg.T == "answer" || msg.T == "ice" || msg.T == "turn")
    events_->push({SignalEv{msg}});
}

void Link::onSignal(const Msg& msg) {
  if (msg.T == "ice") {
    if (!isCandidate(msg.C)) return;
    {
      std::lock_guard g(mu_);
      if (!remoteOK_) {
        // More than any real peer gathers; the rest is dropped.
        if (queued_.size() < kMaxEarlyCandidates) queued_.push_back(msg.C);
        return;
      }
    }
    addCandidate(msg.C);
    return;
  }
  if (msg.T == "turn") {
    renewed(msg);
    return;
  }
  // The viewer offers and the host answers; the other kind is not ours to take.
  if (msg.T != (Viewer ? "answer" : "offer")) return;
  auto fp = VerifySDP(PeerPub, SID, msg.T, msg.SDP, msg.Sig);
  Status st = fp ? remote(*fp, msg) : Status(tazu::fail(fp.error()));
  if (st || done_.isSet()) return;
  closeSent_ = true;
  Msg end;
  end.T = "end";
  end.SID = SID;
  end.Reason = "bad_signature";
  (void)sig_.Send(end);
  fail(kNotVerifiedError);
}

Status Link::remote(const std::string& fingerprint, const Msg& msg) {
  {
    std::lock_guard g(mu_);
    // Every description of the other side must present the certificate of
    // its first one.
    if (!remoteFP_.empty() && remoteFP_ != fingerprint) return tazu::fail(kNotVerifiedError);
    remoteFP_ = fingerprint;
  }
  const bool isOffer = msg.T == "offer";
  if (auto st = conn_->setRemote(isOffer, msg.SDP, stop_.get_token()); !st) return st;
  std::vector<Json> early;
  {
    std::lock_guard g(mu_);
    remoteOK_ = true;
    early.swap(queued_);
  }
  for (const auto& c : early) addCandidate(c);
  if (!isOffer) return ok();
  auto answer = conn_->makeAnswer(stop_.get_token());
  if (!answer) return tazu::fail(answer.error());
  return sendDescription(*answer, "answer");
}

void Link::addCandidate(const Json& c) {
  (void)conn_->addCandidate(c);  // a malformed or mDNS candidate is dropped
}

Status Link::offer(bool restart) {
  auto sdp = conn_->makeOffer(restart, stop_.get_token());
  if (!sdp) return tazu::fail(sdp.error());
  return sendDescription(*sdp, "offer");
}

Status Link::sendDescription(const std::string& sdp, const char* kind) {
  auto s = SignSDP(key_, SID, kind, sdp);
  if (!s) return tazu::fail(s.error());
  {
    std::lock_guard g(mu_);
    localFP_ = s->fingerprint;
  }
  Msg m;
  m.T = kind;
  m.SID = SID;
  m.SDP = sdp;
  m.Sig = s->sig;
  return sig_.Send(m);
}

void Link::stateChanged(wrtc::ConnState state) {
  switch (state) {
    case wrtc::ConnState::Connected:
      connected_ = true;
      checkUp();
      break;
    case wrtc::ConnState::Failed:
      if (Viewer && restarts_ == 0) {
        restarts_ = 1;
        if (offer(true)) break;
      }
      fail(kConnectionLost);
      break;
    case wrtc::ConnState::Closed:
      fail(kConnectionClosed);
      break;
    default:
      break;
  }
}

void Link::checkUp() {
  if (connected_ && closedChannels_ == 0) up_.set();
}

void Link::schedule(int64_t expires) {
  if (expires == 0) return;
  using std::chrono::seconds;
  const int64_t now = std::chrono::duration_cast<seconds>(clock_.wall().time_since_epoch()).count();
  // Clamped first: "expires" comes from the server and may be anything.
  expires = std::clamp<int64_t>(expires, 0, now + kRenewMaxDelay);
  const int64_t delay = std::max(expires - kRenewAhead - now, kRenewMinDelay);
  std::lock_guard g(mu_);
  if (why_) return;
  turnDue_ = clock_.now() + seconds(delay);
}

void Link::renewed(const Msg& msg) {
  if (!conn_->setIceServers(msg.ICE)) return;  // refused: keep the old servers, renew no more
  schedule(msg.Expires);
  if (Viewer) (void)offer(true);  // moves the connection onto the new servers
}

void Link::fail(Error why) {
  {
    std::lock_guard g(mu_);
    if (why_) return;
    why_ = std::move(why);
    turnDue_ = Instant::max();
  }
  if (conn_) conn_->stopSending();
  done_.set();
  events_->push({EndedEv{}});
}

void Link::Close(std::string_view reason) {
  if (done_.isSet() || closeSent_.exchange(true)) return;
  Msg m;
  m.T = "end";
  m.SID = SID;
  m.Reason = std::string(reason);
  (void)sig_.Send(m);  // the other side also learns it from the lost connection
  fail(EndError(reason));
}

Status Link::Wait(std::stop_token stop, Instant deadline) {
  switch (waitFirst({&done_, &up_}, deadline, stop, clock_)) {
    case 0:
      return Err();
    case 1:
      return ok();
    case kWaitStopped:
      return tazu::fail(kCanceled);
    default:
      return tazu::fail(kDeadline);
  }
}

Link::Backlog Link::backlogForTesting() const {
  Backlog b;
  b.events = events_->size();
  std::lock_guard g(mu_);
  b.candidates = queued_.size();
  return b;
}

Status Link::Err() const {
  std::lock_guard g(mu_);
  if (!why_) return ok();
  return tazu::fail(*why_);
}

peer::Channel* Link::Channel(std::string_view label) const { return conn_->channel(label); }

peer::Path Link::Path(std::stop_token stop) const {
  if (done_.isSet()) return {};
  return conn_->path(stop);
}

std::string Link::SafetyCode() const {
  std::lock_guard g(mu_);
  return peer::SafetyCode(key_.Pub(), PeerPub, localFP_, remoteFP_);
}

std::pair<std::string, std::string> Link::Fingerprints() const {
  std::lock_guard g(mu_);
  return {localFP_, remoteFP_};
}

}  // namespace tazu::peer
