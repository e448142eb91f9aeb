#include "session/host.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/encode.h"
#include "session/admission.h"
#include "session/ctl.h"
#include "session/host_input.h"
#include "peer/channel.h"
#include "session/manager.h"
#include "session/port.h"
#include "session/session.h"
#include "session/sound.h"

extern char** environ;

namespace tazu::session {

namespace {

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
  // A process group of its own, so that what it starts ends with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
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
  // The whole group goes, the command (ended or at the limit) and whatever it
  // left running. Until the command is reaped its ID, and so the group's,
  // cannot be reused. Without a pidfd the command may still run: it is
  // waited for.
  if (pidfd >= 0) ::kill(-pid, SIGKILL);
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

Host::Host(Port& s, Needs needs) : s_(s), n_(std::move(needs)), screen_(s, n_.screen) {}

Host::~Host() = default;

void Host::run(bool keyChanged, const std::string& viewerPub) {
  if (auto st = admit(keyChanged, viewerPub); !st) s_.deny(st.error().text());
}

Status Host::admit(bool keyChanged, const std::string& viewerPub) {
  Admission::Needs needs = n_.admission;
  needs.fingerprints = n_.fingerprints();
  Admission admission(s_, std::move(needs), keyChanged, viewerPub);
  auto grant = admission.decide();
  if (!grant) return fail(grant.error());
  const session::Rights rights = grant->rights;
  const capture::Display first = grant->displays.front();
  const codec::Codec chosen = grant->codec;
  const std::string codecName(codec::String(chosen));

  // The viewer may send input and files as soon as it reads "granted": the
  // handlers are in place before that.
  n_.admit(rights);
  if (rights.Control) inputOn();
  s_.set([&](Info& i) {
    i.State = std::string(kConnected);
    i.Rights = rights;
    i.Displays = grant->displays;
    i.Display = first.ID;
    i.Codec = codecName;
  });
  if (!s_.send(ctlMsg{.T = ctl::kGranted,
                      .Rights = rights,
                      .Displays = grant->displays,
                      .Display = first.ID,
                      .Codec = codecName}))
    return fail(Error(std::string(kConnectionLost)));

  std::shared_ptr<Port> self = s_.weak().lock();
  s_.spawn([self, this, chosen, first](std::stop_token st) { screen_.run(st, chosen, first); });
  if (rights.Sound) {
    s_.spawn([self, this](std::stop_token st) {
      if (peer::Channel* ch = n_.channel("audio")) sendSound(st, *ch);
    });
  }
  n_.start();
  s_.spawn([self, this, rights](std::stop_token st) { control(st, rights); });
  return ok();
}

void Host::control(std::stop_token stop, session::Rights granted) {
  while (std::optional<ctlMsg> m = s_.nextCtl(stop)) {
    if (m->T == ctl::kKey) {
      screen_.requestKey();  // a pending request absorbs this one
    } else if (m->T == ctl::kDisplay) {
      std::optional<capture::Display> match;
      if (const Info now = s_.snapshot(); now.Displays)
        for (const auto& d : *now.Displays)
          if (d.ID == m->Display) match = d;
      if (!match) continue;  // not one of our monitors
      // Waits only while an earlier switch is untaken; fails at once when
      // the video task has ended.
      std::optional<uint8_t> mark = screen_.show(*match, stop);
      if (!mark) continue;
      s_.set([&id = match->ID](Info& i) { i.Display = id; });
      // Keys and buttons held on the old monitor are let go now.
      std::shared_ptr<HostInput> in;
      {
        std::lock_guard g(mu_);
        in = input_;
      }
      if (in) in->release();
      // With the mark of the new monitor's frames: what the viewer gets
      // without it is of the monitor shown before.
      (void)s_.send(ctlMsg{.T = ctl::kDisplay, .Display = match->ID, .Stream = *mark});
    } else if (m->T == ctl::kRestart) {
      // The host decides by the rights it granted, whatever the viewer thinks it has.
      if (!granted.Restart) continue;
      // This side ends the session from here, without an error, also when
      // the viewer hangs up first on reading "restarting".
      n_.ending("");
      (void)s_.send(ctlMsg{.T = ctl::kRestarting});
      // Not cut short by the session's end: the restart goes ahead all the same.
      sleepFor(s_.clock(), kRestartPause);
      n_.close("restart");
      if (n_.restart) (void)n_.restart();
      return;
    } else if (n_.common) {
      n_.common(*m);
    }
  }
}

capture::Display Host::shown() const {
  const Info now = s_.snapshot();
  if (!now.Displays || now.Displays->empty()) return {};
  for (const auto& d : *now.Displays)
    if (d.ID == now.Display) return d;
  return now.Displays->front();
}

void Host::inputOn() {
  std::weak_ptr<Port> weak = s_.weak();
  auto in = std::make_shared<HostInput>(HostInput::Hooks{
      .shown = [weak, this] {
        std::shared_ptr<Port> s = weak.lock();
        return s ? shown() : capture::Display{};
      },
      .notice = [weak](const std::string& text) {
        if (std::shared_ptr<Port> s = weak.lock()) (void)s->send(ctlMsg{.T = ctl::kNotice, .Text = text});
      },
      .sas = n_.secureAttention,
  });
  {
    std::lock_guard g(mu_);
    input_ = in;
  }
  if (peer::Channel* ch = n_.channel("input"))
    (void)ch->onMessage([in](std::span<const uint8_t> data, bool) { in->received(data); });
  // When the session ends, whatever the viewer still holds is let go (on
  // the thread that ends it, or here when it has ended already).
  std::lock_guard g(mu_);
  released_.emplace(s_.token(), [in] { in->close(); });
}

}  // namespace tazu::session
