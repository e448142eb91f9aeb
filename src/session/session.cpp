// What every session has in common, on both sides: its record, the control
// channel, how it starts on "start", waits for its link, and ends.
#include "session/session.h"

#include <algorithm>

#include "base/time.h"
#include "session/clip.h"
#include "session/ctl.h"
#include "session/files.h"
#include "session/host.h"
#include "session/id.h"
#include "session/manager.h"
#include "session/viewer.h"

namespace tazu::session {

namespace {

// How long the other side is given at most to read "denied" and hang up
// before this side closes the link: a link closed while the message is
// still on its way would tell the viewer only "Denied", not why. A viewer
// hangs up as soon as it has read it, so the bound counts only for one that
// never does; on a busy computer 200 ms was too short for an honest one.
constexpr Duration kDenyPause = std::chrono::seconds(2);
// How long "bye" is given at most to leave before the link closes; the
// close follows as soon as the transport has taken it (the other side's
// sentence is the same whichever of the two it sees first).
constexpr Duration kByePause = std::chrono::milliseconds(300);
// How often the path and round-trip time are read.
constexpr Duration kPathEvery = std::chrono::seconds(2);

// What the host side uses of the session `s`, its manager and the options.
Host::Needs hostNeeds(Session& s) {
  const Options& o = s.options();
  Manager& m = s.manager();
  auto channel = [&s](std::string_view label) -> peer::Channel* {
    std::shared_ptr<peer::Link> l = s.link();
    return l ? l->Channel(label) : nullptr;
  };
  return Host::Needs{
      .admission = Admission::Needs{.passwords = o.Passwords,
                                    .pins = o.Pins,
                                    .prompts = m.prompts(),
                                    .unattended = o.Unattended,
                                    .displays = o.displays,
                                    .codecs = [&m] { return m.hostCodecs(); },
                                    .hello = o.limits.hello},
      .fingerprints = [&s] { return s.link()->Fingerprints(); },
      .screen = Screen::Needs{.video = [channel] { return channel("video"); },
                              .linkEnded = [&s] {
                                std::shared_ptr<peer::Link> l = s.link();
                                return !l || l->Done().isSet();
                              },
                              .displays = o.displays,
                              .open = o.openSource},
      .channel = channel,
      .admit = [&s](const session::Rights& r) { s.admitExtras(r); },
      .start = [&s] { s.startExtras(); },
      .ending = [&s](const std::string& error) { return s.ending(error); },
      .close = [&s](std::string_view reason) { s.close(reason); },
      .restart = o.restart,
      .secureAttention = o.secureAttention,
      .common = [&s](const ctlMsg& msg) { s.control(msg); },
  };
}

}  // namespace

// ---------------------------------------------------------------- records

Json toJson(const Info& i) {
  Json j = Json::object();
  j["sid"] = i.SID;
  j["viewer"] = i.Viewer;
  j["peerId"] = i.PeerID;
  j["peerName"] = i.PeerName;
  j["state"] = i.State;
  j["safetyCode"] = i.SafetyCode;
  j["relayed"] = i.Relayed;
  j["rtt"] = i.RTT;
  j["rights"] = toJson(i.Rights);
  if (i.Displays) {
    Json list = Json::array();
    for (const auto& d : *i.Displays) list.push_back(capture::toJson(d));
    j["displays"] = std::move(list);
  } else {
    j["displays"] = nullptr;
  }
  j["display"] = i.Display;
  j["codec"] = i.Codec;
  j["sound"] = i.Sound;
  j["started"] = formatRFC3339(i.Started);
  if (!i.Error.empty()) j["error"] = i.Error;
  return j;
}

std::string serverMessage(std::string_view code) {
  if (code == "busy") return std::string(kTooManySessions);
  if (code == "self") return std::string(kOwnID);
  if (code == "blocked") return std::string(kBlockedSentence);
  if (code == "offline") return std::string(kOffline);
  if (code == "rate_limited") return std::string(kTooManyTriesSentence);
  return std::string(kConnectionLost);
}

std::string endMessage(std::string_view reason) {
  if (reason == "blocked") return std::string(kBlockedSentence);
  if (reason == "user") return std::string(kEndedByPeer);
  if (reason == "denied") return std::string(kDenied);
  if (reason == "timeout") return std::string(kNoAnswer);
  if (reason == peer::kReasonBusy) return std::string(kTooManySessions);
  if (reason == "key_changed") return std::string(kKeyChangedSentence);
  if (reason == "bad_signature") return std::string(kNotVerifiedSentence);
  return std::string(kConnectionLost);
}

std::string linkMessage(const Status& linkError) {
  if (linkError) return std::string(kConnectionLost);
  const Error& e = linkError.error();
  if (e.is(peer::kEndError)) return endMessage(e.code());
  if (e.is(peer::kNotVerifiedError)) return std::string(kNotVerifiedSentence);
  return std::string(kConnectionLost);
}

// ---------------------------------------------------------------- session

Session::Session(Manager& m, Params p)
    : live_(m.liveToken()),
      m_(m),
      sid_(std::move(p.sid)),
      viewer_(p.viewer),
      trust_(p.trust),
      files_(std::make_unique<Files>(*this)),
      clip_(std::make_unique<Clip>(*this, m.options().clipboard)),
      chat_(m.options().clock) {
  if (viewer_)
    viewerPart_ = std::make_unique<Viewer>(
        *this,
        Viewer::Needs{.fingerprints = [this] { return link()->Fingerprints(); },
                      .channel = [this](std::string_view label) -> peer::Channel* {
                        std::shared_ptr<peer::Link> l = link();
                        return l ? l->Channel(label) : nullptr;
                      },
                      .name = [&m] { return m.Name(); },
                      .challenge = m.options().limits.challenge,
                      .answer = m.options().limits.answer,
                      .media = m.options().Media,
                      .hold = [this] { files_->hold(); },
                      .admit = [this](const session::Rights& r) { admitExtras(r); },
                      .start = [this] { startExtras(); },
                      .common = [this](const ctlMsg& msg) { control(msg); }},
        std::move(p.password), std::move(p.codecs));
  else
    hostPart_ = std::make_unique<Host>(*this, hostNeeds(*this));
  info_.SID = sid_;
  info_.Viewer = viewer_;
  info_.PeerID = std::move(p.peerID);
  info_.PeerName = std::move(p.peerName);
  info_.State = std::string(viewer_ ? kRinging : kWaiting);
  info_.Sound = viewer_;
  info_.Started = m.options().clock.wall();
}

Session::~Session() = default;


const Options& Session::options() const { return m_.options(); }

Clock& Session::clock() const { return m_.options().clock; }

Info Session::snapshot() const {
  std::lock_guard g(mu_);
  return info_;
}

std::shared_ptr<peer::Link> Session::link() const {
  std::lock_guard g(mu_);
  return l_;
}

bool Session::ended() const {
  std::lock_guard g(mu_);
  return ended_;
}

void Session::spawn(std::function<void(std::stop_token)> task) { tasks_.spawn(std::move(task)); }

void Session::emit(std::string_view name, const Json& payload) { m_.emit(name, payload); }

void Session::set(const std::function<void(Info&)>& change) {
  std::lock_guard order(emitMu_);
  {
    std::lock_guard g(mu_);
    // The last event goes out with the end; the record stays as it was then.
    if (ended_) return;
    change(info_);
  }
  emitSnapshot(false);
}

void Session::changed() {
  std::lock_guard order(emitMu_);
  emitSnapshot(false);
}

void Session::emitSnapshot(bool last) {
  if (lastRaised_) return;
  Info now = snapshot();
  // A change made just before the end is overtaken by it: its snapshot
  // already says "ended", which only the end itself announces.
  if (now.State == kEnded && !last) return;
  lastRaised_ = last;
  m_.emit("session", toJson(now));
}

void Session::start(const peer::Msg& msg) {
  std::string peerID;
  {
    std::lock_guard g(mu_);
    // A second "start" finds the link made and changes nothing.
    if (ended_ || l_) return;
    peerID = info_.PeerID;
  }
  const Options& o = m_.options();
  auto refuse = [&](const char* reason, std::string_view sentence) {
    (void)o.Signal.Send(peer::Msg{.T = "end", .SID = sid_, .Reason = reason});
    end(std::string(sentence));
  };
  // The server must pair us with the computer this session is about, in the
  // role this side plays; anything else is not the session we know. From
  // here on the peer is its nine digits, whatever spelling the server used:
  // pins, lock-outs and the recent sessions are all keyed by them.
  auto peer = ParseID(msg.Peer);
  if (!peer || !sameID(*peer, peerID) || (msg.Role == "viewer") != viewer_) {
    refuse("bad_signature", kNotVerifiedSentence);
    return;
  }
  {
    std::lock_guard g(mu_);
    info_.PeerID = *peer;
  }
  const bool keyChanged = !o.Pins.Check(*peer, msg.PeerPub);
  if (viewer_ && !trust_ && keyChanged) {
    refuse("key_changed", kKeyChangedSentence);
    return;
  }
  // Counted from before the link starts to negotiate.
  const Instant linkBy = clock().now() + o.limits.link;
  auto opened = peer::Link::Open(o.Signal, o.Key, peer::kSessionChannels, o.Loopback, msg,
                                 o.clock, o.ice);
  if (!opened) {
    end(std::string(kConnectionLost));
    return;
  }
  std::shared_ptr<peer::Link> l = std::move(*opened);
  bool late = false;
  {
    std::lock_guard g(mu_);
    late = ended_;
    if (!late) l_ = l;
  }
  if (late) {  // ended while the link was being made
    l->Close("user");
    return;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  (void)l->Channel("ctl")->onMessage([weak](std::span<const uint8_t> data, bool) {
    if (auto s = weak.lock()) s->received(data);
  });
  spawn([self = shared_from_this(), keyChanged, peerPub = msg.PeerPub, linkBy](std::stop_token stop) {
    self->run(stop, keyChanged, peerPub, linkBy);
  });
}

void Session::received(std::span<const uint8_t> data) {
  auto m = decodeCtl(data);
  if (!m) return;               // not a control message: dropped without answer
  (void)ctl_.tryPush(std::move(*m));  // dropped when 64 are waiting
}

void Session::run(std::stop_token stop, bool keyChanged, std::string peerPub, Instant linkBy) {
  const Options& o = m_.options();
  std::shared_ptr<peer::Link> l = link();
  if (auto up = l->Wait(stop, linkBy); !up) {
    if (!stop.stop_requested()) end(linkMessage(l->Err()));
    return;
  }
  const std::string peerID = snapshot().PeerID;
  // The first session pins the host's key; a trusted change re-pins it.
  if (viewer_) (void)o.Pins.Keep(peerID, peerPub);
  set([code = l->SafetyCode()](Info& i) { i.SafetyCode = code; });
  auto self = shared_from_this();
  spawn([self](std::stop_token st) { self->watchPath(st); });
  // From here the link's end ends the session, also while the admission
  // waits for something else than a control message (the host user's answer).
  spawn([self, l](std::stop_token st) {
    waitFirst({&l->Done()}, Instant::max(), st, self->clock());
    if (st.stop_requested()) return;
    // When this side is already ending the session (denying, closing), the
    // link's end — by our own Close, or the other side hanging up on reading
    // "denied" or "bye" — does not change why.
    std::optional<std::string> ending;
    {
      std::lock_guard g(self->mu_);
      ending = self->ending_;
    }
    self->end(ending ? *ending : linkMessage(l->Err()));
  });

  if (viewerPart_)
    viewerPart_->run();
  else
    hostPart_->run(keyChanged, peerPub);
}

void Session::watchPath(std::stop_token stop) {
  std::shared_ptr<peer::Link> l = link();
  do {
    peer::Path p = l->Path(stop);
    if (stop.stop_requested()) return;
    set([&p](Info& i) {
      i.Relayed = p.Relayed;
      i.RTT = std::chrono::duration_cast<std::chrono::milliseconds>(p.RTT).count();
    });
  } while (sleepFor(clock(), kPathEvery, stop));
}

Status Session::send(const ctlMsg& m) {
  std::shared_ptr<peer::Link> l = link();
  peer::Channel* ch = l ? l->Channel("ctl") : nullptr;
  if (!ch) return fail(Error(std::string(kConnectionLost)));
  return ch->send(asBytes(encodeCtl(m)), true);
}

std::optional<ctlMsg> Session::nextCtl(std::stop_token stop) { return ctl_.pop(Instant::max(), stop, clock()); }

Result<ctlMsg> Session::waitCtl(Instant deadline, std::initializer_list<std::string_view> types) {
  std::shared_ptr<peer::Link> l = link();
  const Event* done = l ? &l->Done() : nullptr;
  std::stop_token stop = token();
  for (;;) {
    if (stop.stop_requested()) return fail(Error(std::string(kEndedByPeer)));
    // Messages first: a "denied" that came just before the link's end says more.
    int r = waitFirst({&ctl_, done}, deadline, stop, clock());
    if (r == kWaitStopped) return fail(Error(std::string(kEndedByPeer)));
    if (r == kWaitTimedOut) return fail(Error(std::string(kNoAnswer)));
    if (r == 1) return fail(Error(linkMessage(l->Err())));
    std::optional<ctlMsg> m = ctl_.tryPop();
    if (!m) continue;
    if (std::find(types.begin(), types.end(), m->T) != types.end()) return std::move(*m);
  }
}

void Session::deny(const std::string& reason) {
  if (!ending(reason)) return;
  std::shared_ptr<peer::Link> l = link();
  if (send(ctlMsg{.T = ctl::kDenied, .Reason = reason}))
    (void)waitFirst({&l->Done()}, clock().now() + kDenyPause, token(), clock());
  if (l) l->Close("denied");
  end(endingError());
}

std::string Session::endingError() const {
  std::lock_guard g(mu_);
  return ending_.value_or("");
}

bool Session::ending(const std::string& error) {
  std::lock_guard g(mu_);
  if (ended_) return false;
  if (!ending_) ending_ = error;
  return true;
}

void Session::close(std::string_view reason) {
  if (!ending("")) return;
  if (std::shared_ptr<peer::Link> l = link()) {
    if (send(ctlMsg{.T = ctl::kBye})) (void)l->Channel("ctl")->waitBuffered(0, clock().now() + kByePause, {}, clock());
    l->Close(reason);
  } else {
    (void)m_.options().Signal.Send(
        peer::Msg{.T = "end", .SID = sid_, .Reason = std::string(reason)});
  }
  end(endingError());
}

void Session::end(const std::string& error) {
  std::shared_ptr<peer::Link> l;
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    ended_ = true;
    info_.State = std::string(kEnded);
    info_.Error = error;
    l = l_;
  }
  if (viewerPart_) viewerPart_->ended();
  tasks_.requestStop();
  if (l) l->Close("user");  // does nothing once the link has ended
  files_->close();
  m_.remove(*this);
  const Options& o = m_.options();
  if (viewer_ && o.Media) o.Media->Ended(sid_);
  {
    std::lock_guard order(emitMu_);
    emitSnapshot(true);
  }
  if (o.OnEnded) o.OnEnded(snapshot());
}

void Session::control(const ctlMsg& m) {
  if (m.T == ctl::kBye) {
    end(std::string(kEndedByPeer));
  } else if (m.T == ctl::kChat) {
    auto text = chat::Clean(m.Text);
    if (!text) return;  // the sender's own check failed or was skipped
    chat::Message line = chat_.Add(false, std::move(*text));
    m_.emit("chat", Json{{"sid", sid_}, {"message", chat::toJson(line)}});
  } else {
    clip_->received(m);  // other types are dropped
  }
}

Result<chat::Message> Session::chat(std::string_view text) {
  auto clean = chat::Clean(text);
  if (!clean) return fail(clean.error());
  if (auto st = send(ctlMsg{.T = ctl::kChat, .Text = *clean}); !st) return fail(st.error());
  chat::Message line = chat_.Add(true, std::move(*clean));
  m_.emit("chat", Json{{"sid", sid_}, {"message", chat::toJson(line)}});
  return line;
}

void Session::setSound(bool on) {
  // A host plays nothing; its record keeps Sound off.
  if (viewerPart_) viewerPart_->setSound(on);
}

void Session::admitExtras(const session::Rights& rights) {
  const Options& o = m_.options();
  Extras e{.clipboard = rights.Clipboard, .files = rights.Files, .print = rights.Print};
  if (viewer_ && o.Viewer) {
    const ViewerPrefs prefs = o.Viewer();
    e.clipboard = e.clipboard && prefs.ShareClipboard;
    e.noIncoming = !prefs.AcceptFiles;
  }
  {
    std::lock_guard g(mu_);
    extras_ = e;
  }
  files_->start(e);
  // The text on the clipboard now is the one there at the start: what is
  // copied once the session shows as connected is sent.
  if (e.clipboard) clip_->open();
}

void Session::startExtras() {
  const Extras e = extras();
  if (!viewer_ && e.print) files_->watchPrinter();
  if (e.clipboard) clip_->start();
}

Session::Extras Session::extras() const {
  std::lock_guard g(mu_);
  return extras_;
}

std::shared_ptr<files::Transfer> Session::transfer() const { return files_->transfer(); }

}  // namespace tazu::session
