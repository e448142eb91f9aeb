#include "session/viewer.h"

#include <sodium.h>

#include "codec/encode.h"
#include "session/ctl.h"
#include "peer/channel.h"
#include "session/media_sink.h"
#include "session/port.h"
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

Viewer::Viewer(Port& s, Needs needs, std::string password, std::vector<codec::Codec> codecs)
    : s_(s), n_(std::move(needs)), codecs_(std::move(codecs)), password_(std::move(password)) {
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
  auto challenge = s_.waitCtl(s_.clock().now() + n_.challenge, {ctl::kChallenge});
  if (!challenge || !challenge->Challenge) return fail(Error(std::string(kConnectionLost)));

  std::vector<std::string> names;
  for (codec::Codec c : codecs_) names.emplace_back(codec::String(c));

  // Bound to this link: our certificate first, then the host's.
  const auto [local, remote] = n_.fingerprints();
  const std::string binding = Binding(s_.sid(), local, remote);
  std::string password;
  {
    std::lock_guard g(mu_);
    password.swap(password_);
  }
  std::vector<std::string> proofs = Proofs(password, *challenge->Challenge, binding);
  wipe(password);

  // The host sends pictures once it has granted, and a channel drops what
  // comes before its hook: the hook must be there before the host can answer.
  hookVideo();
  if (n_.hold) n_.hold();
  const Instant answerBy = s_.clock().now() + n_.answer;
  if (!s_.send(ctlMsg{.T = ctl::kHello, .Name = n_.name(), .Proofs = std::move(proofs), .Codecs = names}))
    return fail(Error(std::string(kConnectionLost)));
  s_.set([](Info& i) { i.State = std::string(kWaiting); });

  auto answer = s_.waitCtl(answerBy, {ctl::kGranted, ctl::kDenied});
  if (!answer) return fail(answer.error());
  if (answer->T != ctl::kGranted || !answer->Rights || answer->Displays.empty())
    return fail(Error(answer->Reason.empty() ? std::string(kDenied) : answer->Reason));

  // The page may use the file transfer as soon as it learns of the admission.
  if (n_.admit) n_.admit(*answer->Rights);
  s_.set([&a = *answer](Info& i) {
    i.State = std::string(kConnected);
    i.Rights = *a.Rights;
    i.Displays = a.Displays;
    i.Display = a.Display;
    i.Codec = a.Codec;
  });
  if (answer->Rights->Sound) playAudio();
  if (n_.start) n_.start();
  s_.spawn([self = s_.weak().lock(), this](std::stop_token st) { control(st); });
  return ok();
}

void Viewer::hookVideo() {
  peer::Channel* video = n_.channel("video");
  if (!video) return;
  std::weak_ptr<Port> weak = s_.weak();
  MediaSink* sink = n_.media;
  auto view = std::make_shared<VideoView>(
      s_.clock(),
      [weak] {
        if (auto s = weak.lock()) (void)s->send(ctlMsg{.T = ctl::kKey});
      },
      [weak, sink](const codec::EncodedFrame& f) {
        std::shared_ptr<Port> s = weak.lock();
        if (!s || !sink || s->token().stop_requested()) return;
        sink->Frame(s->sid(), f);
      });
  {
    std::lock_guard g(mu_);
    view_ = view;
  }
  (void)video->onMessage([view](std::span<const uint8_t> data, bool) { view->Add(data); });
}

void Viewer::playAudio() {
  peer::Channel* ch = n_.channel("audio");
  if (!ch) return;
  auto muted = std::make_shared<std::atomic<bool>>(!s_.snapshot().Sound);
  if (!playSound(*ch, s_.sid(), n_.media, muted, s_.token())) return;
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
      if (text) s_.emit("notice", Json{{"sid", s_.sid()}, {"text", *text}});
    } else if (m->T == ctl::kDisplay) {
      // What reaches the page from now on is of the monitor it is told of.
      if (m->Stream) {
        std::shared_ptr<VideoView> view;
        {
          std::lock_guard g(mu_);
          view = view_;
        }
        if (view) view->want(static_cast<uint8_t>(*m->Stream));
      }
      s_.set([&id = m->Display](Info& i) { i.Display = id; });
    } else if (n_.common) {
      n_.common(*m);
    }
  }
}

}  // namespace tazu::session
