/*
 * Carries a viewing session from the host's challenge to its control loop, as one straight
 * sequence in admit() that stops at the first failure and lets run() end the session with its
 * text. The channel hooks are installed on the way, each before the step that needs it. The mutex
 * guards the password and the pointer to the mute flag, which ended() and setSound() may touch
 * while the admission is still under way.
 */
#include "session/viewer.h"

#include <sodium.h>

#include "codec/encode.h"
#include "session/ctl.h"
#include "session/files.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/sound.h"
#include "session/video_view.h"

namespace tazu::session {

namespace {

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// discarded. It must come before clear(), which sets the size to zero and would leave nothing to
// overwrite.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Viewer::Viewer(Session& s, std::string password, std::vector<codec::Codec> codecs)
    : s_(s), codecs_(std::move(codecs)), password_(std::move(password)) {
  wipe(password);
}

Viewer::~Viewer() { wipe(password_); }

void Viewer::ended() {
  std::lock_guard g(mu_);
  wipe(password_);
}

void Viewer::run() {
  if (auto st = admit(); !st) s_.end(st.error().text());
}

Status Viewer::admit() {
  const Options& o = s_.options();
  std::shared_ptr<peer::Link> l = s_.link();

  auto challenge = s_.waitCtl(s_.clock().now() + o.limits.challenge, {ctl::kChallenge});
  if (!challenge || !challenge->Challenge) return fail(Error(std::string(kConnectionLost)));

  std::vector<std::string> names;
  for (codec::Codec c : codecs_) names.emplace_back(codec::String(c));

  // Bound to this link: our certificate first, then the host's.
  auto [local, remote] = l->Fingerprints();
  const std::string binding = Binding(s_.sid(), local, remote);
  std::string password;
  {
    // Taken out under the lock, so that ended() on another thread meets either the whole password
    // or an empty string, never one that Proofs() is reading.
    std::lock_guard g(mu_);
    password.swap(password_);
  }
  std::vector<std::string> proofs = Proofs(password, *challenge->Challenge, binding);
  wipe(password);

  // The host sends pictures once it has granted, and a channel drops what
  // comes before its hook: the hook must be there before the host can answer.
  hookVideo();
  s_.files().hold();
  // Fixed before "hello" goes out, so the time spent sending counts towards the limit too.
  const Instant answerBy = s_.clock().now() + o.limits.answer;
  if (!s_.send(ctlMsg{.T = ctl::kHello, .Name = s_.manager().Name(), .Proofs = std::move(proofs), .Codecs = names}))
    return fail(Error(std::string(kConnectionLost)));
  s_.set([](Info& i) { i.State = std::string(kWaiting); });

  auto answer = s_.waitCtl(answerBy, {ctl::kGranted, ctl::kDenied});
  if (!answer) return fail(answer.error());
  // A grant that carries no rights or lists no display is handled as a refusal; kDenied stands in
  // when the host gave no reason.
  if (answer->T != ctl::kGranted || !answer->Rights || answer->Displays.empty())
    return fail(Error(answer->Reason.empty() ? std::string(kDenied) : answer->Reason));

  // The page may use the file transfer as soon as it learns of the admission.
  s_.admitExtras(*answer->Rights);
  s_.set([&a = *answer](Info& i) {
    i.State = std::string(kConnected);
    i.Rights = *a.Rights;
    i.Displays = a.Displays;
    i.Display = a.Display;
    i.Codec = a.Codec;
  });
  if (answer->Rights->Sound) playAudio();
  s_.startExtras();
  // The captured shared pointer keeps the session, and this object with it, alive until the loop
  // returns.
  s_.spawn([self = s_.shared_from_this(), this](std::stop_token st) { control(st); });
  return ok();
}

void Viewer::hookVideo() {
  std::shared_ptr<peer::Link> l = s_.link();
  std::weak_ptr<Session> weak = s_.weak_from_this();
  MediaSink* sink = s_.options().Media;
  auto view = std::make_shared<VideoView>(
      s_.clock(),
      [weak] {
        if (auto s = weak.lock()) (void)s->send(ctlMsg{.T = ctl::kKey});
      },
      [weak, sink](const codec::EncodedFrame& f) {
        std::shared_ptr<Session> s = weak.lock();
        // A frame that completes once the session has begun to stop is dropped here.
        if (!s || !sink || s->token().stop_requested()) return;
        sink->Frame(s->sid(), f);
      });
  (void)l->Channel("video")->onMessage([view](std::span<const uint8_t> data, bool) { view->Add(data); });
}

void Viewer::playAudio() {
  std::shared_ptr<peer::Link> l = s_.link();
  peer::Channel* ch = l ? l->Channel("audio") : nullptr;
  if (!ch) return;
  // The flag holds the opposite of the user's choice: Sound true starts it as false.
  auto muted = std::make_shared<std::atomic<bool>>(!s_.snapshot().Sound);
  if (!playSound(*ch, s_.sid(), s_.options().Media, muted, s_.token())) return;
  std::lock_guard g(mu_);
  muted_ = muted;
}

void Viewer::setSound(bool on) {
  std::shared_ptr<std::atomic<bool>> muted;
  {
    std::lock_guard g(mu_);
    muted = muted_;
  }
  // Without a flag there is nothing to mute yet; the choice still goes into Info, where
  // playAudio() reads its starting value.
  if (muted) muted->store(!on);
  s_.set([on](Info& i) { i.Sound = on; });
}

void Viewer::control(std::stop_token stop) {
  while (std::optional<ctlMsg> m = s_.nextCtl(stop)) {
    if (m->T == ctl::kDenied) {
      s_.end(m->Reason);
      return;
    }
    if (m->T == ctl::kRestarting) {
      s_.end("");
      return;
    }
    if (m->T == ctl::kNotice) {
      auto text = chat::Clean(m->Text);
      if (text) s_.manager().emit("notice", Json{{"sid", s_.sid()}, {"text", *text}});
    } else if (m->T == ctl::kDisplay) {
      s_.set([&id = m->Display](Info& i) { i.Display = id; });
    } else {
      s_.control(*m);
    }
  }
}

}  // namespace tazu::session
