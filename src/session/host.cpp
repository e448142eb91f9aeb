// The host side of a session: admission of the viewer (challenge, proofs,
// prompt or unattended rights, codec, "granted"), the control loop that obeys
// the viewer's requests, and the screen task that captures, encodes and
// sends the shown monitor.
//
// The control loop and the video task meet only in two one-place queues:
// key-frame requests (a pending one absorbs the next) and monitor switches.
// The video task looks at both without waiting, so it never holds up the
// control loop; the control loop waits on a switch only while an earlier one
// is still untaken, and the video task closes the switch queue when it ends,
// so that wait can never outlive it.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "session/manager.h"
#include "session/ctl.h"
#include "session/session.h"

#include <condition_variable>

#include "clipboard/clipboard.h"
#include "session/host_input.h"
#include "session/sound.h"

extern char** environ;

namespace tazu::session {

namespace {

// Pictures come from the source at most this long apart, so that key
// requests and switches are seen promptly.
constexpr Duration kNextWait = std::chrono::milliseconds(100);
// The pause after a picture the rate control skipped; one skipped for the
// frame interval waits only until the stream is due again.
constexpr Duration kSkipPause = std::chrono::milliseconds(10);
// The back-off after the n-th capture failure is n times this.
constexpr Duration kRetryStep = std::chrono::milliseconds(500);
// The fourth capture failure of a session ends it.
constexpr int kMaxCaptureFailures = 3;
// How long "restarting" is given before the session closes.
constexpr Duration kRestartPause = std::chrono::milliseconds(500);
// How long `systemctl reboot` may take to accept the request.
constexpr Duration kRestartLimit = std::chrono::seconds(30);

}  // namespace

Status NoSecureAttention() { return fail(Error(std::string(kNoSasService))); }

Status RunCommand(const std::vector<std::string>& command, Duration limit) {
  if (command.empty()) return fail(Error("service: no command to run"));
  const std::string name = command[0];
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(Error("service: could not run " + name + ": " + std::strerror(rc)));
  // The child's end makes its pidfd readable; poll waits for it with a limit.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = pidfd < 0;  // without a pidfd (old kernel) only waitpid can wait
  if (pidfd >= 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n > 0) {
        ended = true;
        break;
      }
      if (n == 0 || errno != EINTR) break;
    }
    ::close(pidfd);
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error("service: " + name + ": " + std::strerror(errno)));
  }
  if (!ended) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return fail(Error("service: " + name + " did not finish within " + std::to_string(s) + " s"));
  }
  if (WIFSIGNALED(status))
    return fail(Error("service: " + name + " was killed by signal " + std::to_string(WTERMSIG(status))));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(Error("service: " + name + " failed with exit status " + std::to_string(WEXITSTATUS(status))));
  return ok();
}

Status RestartComputer() { return RunCommand({"systemctl", "reboot"}, kRestartLimit); }

Status Session::runHost(bool keyChanged, const std::string& viewerPub) {
  const Options& o = m_.options();
  std::shared_ptr<peer::Link> l = link();

  const session::Challenge challenge = o.Passwords.Challenge();
  const Instant helloBy = clock().now() + o.limits.hello;
  if (!send(ctlMsg{.T = ctl::kChallenge, .Challenge = challenge}))
    return fail(Error(std::string(kConnectionLost)));

  auto hello = waitCtl(helloBy, {ctl::kHello});
  if (!hello) return fail(hello.error());
  if (!hello->Name.empty() && codePoints(hello->Name) <= kMaxPeerName)
    set([&name = hello->Name](Info& i) { i.PeerName = name; });

  // The proofs must be made for this very link: the viewer's certificate
  // (the remote one here) first, then ours.
  auto [local, remote] = l->Fingerprints();
  const std::string binding = Binding(sid_, remote, local);
  const std::string peerID = snapshot().PeerID;
  const bool known = !keyChanged && o.Pins.Known(peerID, viewerPub);
  auto kind = o.Passwords.Check(challenge, binding, hello->Proofs, peerID, known);
  if (!kind)
    return fail(Error(std::string(kind.error().is(kTooManyTries) ? kTooManyTriesSentence
                                                                   : kWrongPasswordSentence)));
  // A first-time viewer is pinned as soon as its password is accepted.
  if (!keyChanged) (void)o.Pins.Keep(peerID, viewerPub);

  session::Rights rights;
  if (*kind == kFixedKind) {
    rights = o.Unattended ? o.Unattended() : session::Rights::Defaults();
  } else {
    const Info now = snapshot();
    const Prompt prompt{.SID = sid_,
                        .ViewerID = now.PeerID,
                        .ViewerName = now.PeerName,
                        .SafetyCode = now.SafetyCode,
                        .KeyChanged = keyChanged,
                        .Rights = session::Rights::Defaults()};
    const Answer answer = m_.prompts().Ask(token(), prompt, [this](const Prompt& p) {
      m_.emit("prompt", toJson(p));
    });
    if (!answer.Allow) return fail(Error(std::string(kDenied)));
    // Allowing a viewer whose key changed accepts its new key.
    (void)o.Pins.Keep(peerID, viewerPub);
    rights = answer.Rights;
    m_.emit("password", Json(o.Passwords.Renew()));
  }

  auto displays = capture::Displays();
  if (!displays || displays->empty()) return fail(Error(std::string(kScreenNotShared)));

  std::vector<codec::Codec> offered = codec::parseCodecs(hello->Codecs);
  offered.push_back(codec::Codec::Tiles);
  const std::vector<codec::Codec> mine = m_.hostCodecs();
  const codec::Codec chosen = codec::Pick(mine, offered);
  const std::string codecName(codec::String(chosen));
  const capture::Display first = displays->front();

  // The viewer may send input and files as soon as it reads "granted": the
  // handlers are in place before that.
  startFiles(rights);
  if (rights.Control) inputOn();
  set([&](Info& i) {
    i.State = std::string(kConnected);
    i.Rights = rights;
    i.Displays = *displays;
    i.Display = first.ID;
    i.Codec = codecName;
  });
  if (!send(ctlMsg{.T = ctl::kGranted,
                   .Rights = rights,
                   .Displays = *displays,
                   .Display = first.ID,
                   .Codec = codecName}))
    return fail(Error(std::string(kConnectionLost)));

  auto self = shared_from_this();
  spawn([self, chosen, first](std::stop_token st) { self->video(st, chosen, first); });
  if (rights.Sound) {
    std::shared_ptr<peer::Link> l = link();
    spawn([l](std::stop_token st) {
      if (peer::Channel* ch = l->Channel("audio")) sendSound(st, *ch);
    });
  }
  startExtras(rights);
  spawn([self, rights](std::stop_token st) { self->hostControl(st, rights); });
  return ok();
}

void Session::hostControl(std::stop_token stop, session::Rights granted) {
  const Options& o = m_.options();
  while (std::optional<ctlMsg> m = ctl_.pop(Instant::max(), stop, clock())) {
    if (m->T == ctl::kKey) {
      (void)keyRequests_.tryPush(true);  // a pending request absorbs this one
    } else if (m->T == ctl::kDisplay) {
      std::optional<capture::Display> match;
      if (const Info now = snapshot(); now.Displays)
        for (const auto& d : *now.Displays)
          if (d.ID == m->Display) match = d;
      if (!match) continue;  // not one of our monitors
      // Waits only while an earlier switch is untaken; fails at once when
      // the video task has ended.
      if (!switchTo_.push(*match, Instant::max(), stop, clock())) continue;
      set([&id = match->ID](Info& i) { i.Display = id; });
      // Keys and buttons held on the old monitor are let go now.
      if (std::shared_ptr<HostInput> in = hostInput()) in->release();
      (void)send(ctlMsg{.T = ctl::kDisplay, .Display = match->ID});
    } else if (m->T == ctl::kRestart) {
      // The host decides by the rights it granted, whatever the viewer thinks it has.
      if (!granted.Restart) continue;
      // This side ends the session from here, without an error, also when
      // the viewer hangs up first on reading "restarting".
      ending("");
      (void)send(ctlMsg{.T = ctl::kRestarting});
      // Not cut short by the session's end: the restart goes ahead all the same.
      sleepFor(clock(), kRestartPause);
      close("restart");
      if (o.restart) (void)o.restart();
      return;
    } else {
      control(*m);
    }
  }
}

void Session::video(std::stop_token stop, codec::Codec codec, capture::Display display) {
  std::shared_ptr<peer::Link> l = link();
  peer::Channel* ch = l->Channel("video");
  int failures = 0;
  while (!stop.stop_requested()) {
    Status err;
    if (auto src = capture::Open(display)) {
      // Rate and pacing follow real time: they measure what the network and
      // the encoder manage, not the session's time limits.
      codec::Rate rate(Clock::real());
      codec::Stream enc(codec, rate, Clock::real());
      StreamEnd e = stream(stop, **src, enc, *ch);
      enc.Close();
      (*src)->Close();
      if (e.stop) {
        // A picture that cannot go out while the link is up would leave the
        // viewer looking at a frozen screen: end the session instead. Once
        // the link has ended, the session ends through it anyway.
        if (!e.err && !l->Done().isSet()) deny(std::string(kConnectionLost));
        break;
      }
      if (e.next) {
        failures = 0;
        display = *e.next;
        continue;
      }
      err = std::move(e.err);
    } else {
      err = fail(src.error());
    }
    if (++failures > kMaxCaptureFailures) {
      deny(std::string(kScreenNotShared));
      break;
    }
    // A monitor that has gone is not tried again: the first one left is shown
    // instead, and the viewer is told, as after a switch.
    if (auto now = capture::Displays(); now && !now->empty()) {
      const bool stillThere = std::any_of(now->begin(), now->end(),
                                          [&](const capture::Display& d) { return d.ID == display.ID; });
      if (!stillThere) {
        display = now->front();
        set([&](Info& i) {
          i.Displays = *now;
          i.Display = display.ID;
        });
        (void)send(ctlMsg{.T = ctl::kDisplay, .Display = display.ID});
      }
    }
    if (!sleepFor(clock(), failures * kRetryStep, stop)) break;
  }
  switchTo_.close();
}

Session::StreamEnd Session::stream(std::stop_token stop, capture::Source& src, codec::Stream& enc,
                                   peer::Channel& ch) {
  // A key request, a skipped picture or still areas waiting to be sent
  // again sharp are encoded from the last picture even while the screen
  // does not change.
  bool pending = true;
  const capture::Frame* last = nullptr;
  for (;;) {
    if (stop.stop_requested()) return {.stop = true};
    if (std::optional<capture::Display> next = switchTo_.tryPop()) return {.next = std::move(next)};
    if (keyRequests_.tryPop()) {
      enc.Key();
      pending = true;
    }
    // A skipped picture is due again once the stream takes one: until then
    // a change of the screen is taken, after it the picture already here.
    Duration wait = kNextWait;
    if (pending) wait = std::clamp<Duration>(enc.Due() - Clock::real().now(), Duration::zero(), kNextWait);
    auto pic = src.Next(wait);
    bool still = false;  // the screen has not changed since `last` was taken
    if (!pic) {
      if (!pic.error().is(capture::kScreenUnchanged)) return {.err = fail(pic.error())};
      // Areas that have been still for a while are sent again sharp.
      if (!last || !(pending || enc.Settled())) continue;
      still = true;
    } else {
      last = *pic;
    }
    auto msgs = enc.Frame(*last, ch.bufferedAmount(), still);
    pending = !msgs && msgs.error().is(codec::kFrameSkipped);
    if (msgs) {
      for (const Bytes& b : *msgs)
        if (auto sent = ch.send(b); !sent) return {.stop = true, .err = sent};
    } else if (pending) {
      // Skipped for the frame interval: until the stream is due again (the
      // screen may change just before that); for the rate: the usual pause.
      Duration pause = enc.Due() - Clock::real().now();
      if (pause <= Duration::zero() || pause > kSkipPause) pause = kSkipPause;
      sleepFor(Clock::real(), pause, stop);
    }
  }
}

capture::Display Session::currentDisplay() const {
  std::lock_guard g(mu_);
  if (!info_.Displays || info_.Displays->empty()) return {};
  for (const auto& d : *info_.Displays)
    if (d.ID == info_.Display) return d;
  return info_.Displays->front();
}

void Session::inputOn() {
  std::weak_ptr<Session> weak = weak_from_this();
  auto in = std::make_shared<HostInput>(HostInput::Hooks{
      .shown = [weak] {
        std::shared_ptr<Session> s = weak.lock();
        return s ? s->currentDisplay() : capture::Display{};
      },
      .notice = [weak](const std::string& text) {
        if (std::shared_ptr<Session> s = weak.lock()) (void)s->send(ctlMsg{.T = ctl::kNotice, .Text = text});
      },
      .sas = m_.options().secureAttention,
  });
  {
    std::lock_guard g(mu_);
    input_ = in;
  }
  std::shared_ptr<peer::Link> l = link();
  if (peer::Channel* ch = l ? l->Channel("input") : nullptr)
    (void)ch->onMessage([in](std::span<const uint8_t> data, bool) { in->received(data); });
  // When the session ends, whatever the viewer still holds is let go.
  spawn([in](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, st, [] { return false; });
    in->close();
  });
}

std::shared_ptr<HostInput> Session::hostInput() const {
  std::lock_guard g(mu_);
  return input_;
}

Session::Extras Session::admitExtras(const session::Rights& rights) {
  const Options& o = m_.options();
  Extras e{.clipboard = rights.Clipboard, .files = rights.Files, .print = rights.Print};
  if (viewer_ && o.Viewer) {
    const ViewerPrefs prefs = o.Viewer();
    e.clipboard = e.clipboard && prefs.ShareClipboard;
    e.noIncoming = !prefs.AcceptFiles;
  }
  std::lock_guard g(mu_);
  extras_ = e;
  return e;
}

void Session::startExtras(const session::Rights&) {
  const Options& o = m_.options();
  const Extras e = extras();
  watchPrinter(e);
  if (!e.clipboard) return;
  std::weak_ptr<Session> weak = weak_from_this();
  if (!o.clipboard) return;
  auto board = o.clipboard();
  if (!board) return;  // no clipboard on this computer: nothing is shared
  std::shared_ptr<clipboard::Sync> sync = clipboard::Sync::Start(
      [weak](const std::string& text) -> Status {
        std::shared_ptr<Session> s = weak.lock();
        if (!s) return ok();
        for (clipboard::Piece& p : clipboard::split(text))
          if (auto r = s->send(ctlMsg{.T = std::string(p.type), .Text = std::move(p.text)}); !r) return r;
        return ok();
      },
      std::move(*board));
  {
    std::lock_guard g(mu_);
    clip_ = sync;
  }
  spawn([sync](std::stop_token st) { sync->watch(st); });
}

Session::Extras Session::extras() const {
  std::lock_guard g(mu_);
  return extras_;
}

}  // namespace tazu::session
