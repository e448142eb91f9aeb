// The viewer side of a session: its half of the admission (proofs of the
// typed password bound to this link, its name and codecs), the pictures it
// hands to the media sink, its control loop, and the manager's operations
// through which the page acts on a session.
#include <sodium.h>

#include "session/manager.h"
#include "session/ctl.h"
#include "session/session.h"
#include "session/video_view.h"

#include "input/input.h"
#include "session/sound.h"

namespace tazu::session {

Status Session::runViewer() {
  const Options& o = m_.options();
  std::shared_ptr<peer::Link> l = link();

  auto challenge = waitCtl(clock().now() + o.limits.challenge, {ctl::kChallenge});
  if (!challenge || !challenge->Challenge) return fail(Error(std::string(kConnectionLost)));

  std::vector<std::string> names;
  for (codec::Codec c : viewerCodecs_) names.emplace_back(codec::String(c));

  // Bound to this link: our certificate first, then the host's.
  auto [local, remote] = l->Fingerprints();
  const std::string binding = Binding(sid_, local, remote);
  std::string password;
  {
    std::lock_guard g(mu_);
    password.swap(password_);
  }
  std::vector<std::string> proofs = Proofs(password, *challenge->Challenge, binding);
  sodium_memzero(password.data(), password.size());

  // The host sends pictures once it has granted, and a channel drops what
  // comes before its hook: the hook must be there before the host can answer.
  viewVideo();
  holdFiles();
  const Instant answerBy = clock().now() + o.limits.answer;
  if (!send(ctlMsg{.T = ctl::kHello, .Name = m_.Name(), .Proofs = std::move(proofs), .Codecs = names}))
    return fail(Error(std::string(kConnectionLost)));
  set([](Info& i) { i.State = std::string(kWaiting); });

  auto answer = waitCtl(answerBy, {ctl::kGranted, ctl::kDenied});
  if (!answer) return fail(answer.error());
  if (answer->T != ctl::kGranted || !answer->Rights || answer->Displays.empty())
    return fail(Error(answer->Reason.empty() ? std::string(kDenied) : answer->Reason));

  // The page may use the file transfer as soon as it learns of the admission.
  startFiles(*answer->Rights);
  set([&a = *answer](Info& i) {
    i.State = std::string(kConnected);
    i.Rights = *a.Rights;
    i.Displays = a.Displays;
    i.Display = a.Display;
    i.Codec = a.Codec;
  });
  if (answer->Rights->Sound) viewAudio();
  startExtras(*answer->Rights);
  spawn([self = shared_from_this()](std::stop_token st) { self->viewerControl(st); });
  return ok();
}

void Session::viewVideo() {
  std::shared_ptr<peer::Link> l = link();
  std::weak_ptr<Session> weak = weak_from_this();
  MediaSink* sink = m_.options().Media;
  auto view = std::make_shared<VideoView>(
      clock(),
      [weak] {
        if (auto s = weak.lock()) (void)s->send(ctlMsg{.T = ctl::kKey});
      },
      [weak, sink](const codec::EncodedFrame& f) {
        std::shared_ptr<Session> s = weak.lock();
        if (!s || !sink || s->token().stop_requested()) return;
        sink->Frame(s->sid(), f);
      });
  (void)l->Channel("video")->onMessage(
      [view](std::span<const uint8_t> data, bool) { view->Add(data); });
}

void Session::viewAudio() {
  std::shared_ptr<peer::Link> l = link();
  peer::Channel* ch = l ? l->Channel("audio") : nullptr;
  if (!ch) return;
  auto muted = std::make_shared<std::atomic<bool>>(!snapshot().Sound);
  if (!playSound(*ch, sid_, m_.options().Media, muted, token())) return;
  std::lock_guard g(mu_);
  muted_ = muted;
}

void Session::viewerControl(std::stop_token stop) {
  while (std::optional<ctlMsg> m = ctl_.pop(Instant::max(), stop, clock())) {
    if (m->T == ctl::kDenied) {
      end(m->Reason);
      return;
    }
    if (m->T == ctl::kRestarting) {
      end("");
      return;
    }
    if (m->T == ctl::kNotice) {
      auto text = chat::Clean(m->Text);
      if (text) m_.emit("notice", Json{{"sid", sid_}, {"text", *text}});
    } else if (m->T == ctl::kDisplay) {
      set([&id = m->Display](Info& i) { i.Display = id; });
    } else {
      control(*m);
    }
  }
}

// ---------------------------------------------------------------- the page's operations

Status Manager::Input(std::string_view sid, const Json& event) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  if (!(*s)->snapshot().Rights.Control) return ok();  // dropped without a word
  // Only well-formed events leave, in their one wire form.
  auto e = input::eventFromJson(event);
  if (!e) return fail(e.error());
  std::shared_ptr<peer::Link> l = (*s)->link();
  peer::Channel* ch = l ? l->Channel("input") : nullptr;
  if (!ch) return fail(Error(std::string(kConnectionLost)));
  return ch->send(asBytes(input::encodeEvent(*e)), true);
}

void Manager::RequestKey(std::string_view sid) {
  auto s = get(sid);
  if (!s || !(*s)->viewer() || !(*s)->link()) return;
  (void)(*s)->send(ctlMsg{.T = ctl::kKey});
}

Status Manager::ShowDisplay(std::string_view sid, std::string_view id) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  return (*s)->send(ctlMsg{.T = ctl::kDisplay, .Display = std::string(id)});
}

Status Manager::SetSound(std::string_view sid, bool on) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  (*s)->setSound(on);
  return ok();
}

Status Manager::Restart(std::string_view sid) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  if (!(*s)->snapshot().Rights.Restart) return fail(Error(std::string(kNoRestart)));
  return (*s)->send(ctlMsg{.T = ctl::kRestart});
}

Result<chat::Message> Manager::Chat(std::string_view sid, std::string_view text) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  return (*s)->chat(text);
}

std::vector<chat::Message> Manager::ChatLog(std::string_view sid) const {
  auto s = get(sid);
  if (!s) return {};
  return (*s)->chatLog();
}

}  // namespace tazu::session
