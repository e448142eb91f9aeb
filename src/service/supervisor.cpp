#include "service/supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"

namespace tazu::service {
namespace {

// What the child needs, made before fork: after fork only async-signal-safe
// calls are allowed.
struct Launch {
  std::vector<std::string> args, env;
  // These point into the strings of args and env, which must not change once the pointers are
  // taken. Moving a Launch keeps them valid; copying it would not.
  std::vector<char*> argv, envp;
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

Result<Launch> prepare(const std::vector<std::string>& command, const ActiveSession& s) {
  if (command.empty()) return fail(Error("service: no command to start"));
  Launch l;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(s.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return fail(Error("service: there is no user with the ID " + std::to_string(s.uid)));
  l.uid = pw.pw_uid;
  l.gid = pw.pw_gid;
  l.home = pw.pw_dir ? pw.pw_dir : "/";
  const std::string name = pw.pw_name ? pw.pw_name : s.user;
  const std::string shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";

  int n = 64;
  l.groups.resize(n);
  while (getgrouplist(name.c_str(), l.gid, l.groups.data(), &n) < 0) l.groups.resize(n);
  l.groups.resize(n);

  l.args = command;
  l.env = {"HOME=" + l.home, "USER=" + name, "LOGNAME=" + name, "SHELL=" + shell,
           "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!s.wayland.empty()) {
    // Never Xwayland's DISPLAY: it shows only X clients.
    l.env.push_back("XDG_SESSION_TYPE=wayland");
    l.env.push_back("WAYLAND_DISPLAY=" + s.wayland);
  } else {
    l.env.push_back("XDG_SESSION_TYPE=x11");
    l.env.push_back("DISPLAY=" + s.display);
    if (!s.xauthority.empty()) l.env.push_back("XAUTHORITY=" + s.xauthority.string());
  }
  if (!s.id.empty()) l.env.push_back("XDG_SESSION_ID=" + s.id);
  const std::filesystem::path runtime = "/run/user/" + std::to_string(s.uid);
  std::error_code ec;
  if (std::filesystem::is_directory(runtime, ec)) {
    l.env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    if (std::filesystem::exists(runtime / "bus", ec))
      l.env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string());
  }
  // The service's language, and the program's own settings an
  // administrator may give the unit (Environment=): which ID server to use.
  for (const char* name : {"LANG", "TAZU_REMOTE_SIGNAL", "TAZU_REMOTE_LOOPBACK"})
    if (const char* v = std::getenv(name); v && *v) l.env.push_back(std::string(name) + "=" + v);

  for (auto& a : l.args) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  for (auto& e : l.env) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  return l;
}

// In the child, between fork and exec. Reports errno through `report`.
[[noreturn]] void becomeChild(const Launch& l, int report) {
  // exec keeps blocked and ignored signals, so both are reset here; the calls for SIGKILL and
  // SIGSTOP simply fail.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  setsid();
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    // If standard input was closed, open returns 0 itself, and closing that would undo the step.
    if (null != STDIN_FILENO) close(null);
  }
  int err = 0;
  // The user ID goes last, because after it the process may no longer change its groups.
  if (setgroups(l.groups.size(), l.groups.data()) != 0 || setgid(l.gid) != 0 || setuid(l.uid) != 0)
    err = errno ? errno : EPERM;
  // Dropping to another user must be final.
  if (err == 0 && l.uid != 0 && setuid(0) == 0) err = EPERM;
  // Done after the switch, so the home folder is entered with the user's own rights.
  if (err == 0 && chdir(l.home.c_str()) != 0 && chdir("/") != 0) err = errno;
  if (err == 0) {
    // Nothing but the standard streams passes to the program; the report
    // pipe closes when exec succeeds.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(l.argv[0], l.argv.data(), l.envp.data());
    err = errno;
  }
  (void)!write(report, &err, sizeof err);
  // _exit skips the exit handlers and stream buffers copied from the parent.
  _exit(127);
}

}  // namespace

// Returns whether the child ended within the grace time. It is reaped either way, so the caller
// must not wait for this pid again.
bool terminateChild(pid_t pid, Duration grace) {
  if (pid <= 0) return true;
  // Polling a pidfd waits for the end without reaping. If none can be had, ended stays false and
  // SIGKILL follows at once.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGTERM);
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit));
    } while (rc < 0 && errno == EINTR);
    ended = rc > 0;
    ::close(pidfd);
  }
  // The pid can't have passed to another process, as the child has not been reaped yet.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

Supervisor::Supervisor(SupervisorOptions opts) : o_(std::move(opts)) {
  if (!o_.log) o_.log = [](std::string_view line) { logLine(line); };
  o_.sessions.onChange([this] {
    {
      std::lock_guard g(mu_);
      changed_ = true;
    }
    cv_.notify_all();
  });
}

Supervisor::~Supervisor() {
  stopChild();
  // The earlier hook captured this object, so it is replaced before the object goes.
  o_.sessions.onChange([] {});
}

void Supervisor::say(const std::string& line) {
  // Lets a lasting problem be logged once instead of at every tick; a successful start clears the
  // text, so it can be logged again later.
  if (line == lastWarning_) return;
  lastWarning_ = line;
  o_.log(line);
}

void Supervisor::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A ticker: the next look is due one tick after this one began.
    const Instant next = o_.clock.now() + o_.tick;
    keep();
    std::unique_lock lock(mu_);
    // A change that came in during keep has left the flag set, so this returns at once and nothing
    // is missed.
    o_.clock.waitUntil(cv_, lock, next, stop, [this] { return changed_; });
    changed_ = false;
  }
  stopChild();
}

void Supervisor::keep() {
  std::optional<ActiveSession> active;
  auto asked = o_.sessions.active();
  if (!asked) {
    say("The active session could not be found: " + asked.error().text());
    // logind restarting, or its bus for a moment: what runs is left as it
    // is (its session has not been seen to end), only a child that ended
    // is accounted for, and the next look decides.
    if (const pid_t pid = pid_.load(); pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) return;
      // Forgotten before it is said, so that whoever reads the line sees
      // no child.
      const std::string user = session_ ? session_->user : std::string();
      pid_ = 0;
      session_.reset();
      o_.log("The background instance of " + user + " (pid " + std::to_string(pid) + ") " +
             (WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                  : "ended with status " + std::to_string(WEXITSTATUS(status))) +
             ".");
    }
    return;
  }
  active = std::move(*asked);

  if (const pid_t pid = pid_.load(); pid > 0) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == 0 && active && session_ && *active == *session_) return;
    if (w == 0) {
      o_.log("Stopping the background instance of " + session_->user + " (pid " +
             std::to_string(pid) + "): its session is no longer the active one.");
      terminateChild(pid, kStopGrace);
    } else if (w == pid) {
      std::string how = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                            : "ended with status " + std::to_string(WEXITSTATUS(status));
      o_.log("The background instance of " + session_->user + " (pid " + std::to_string(pid) + ") " +
             how + ".");
    }
    pid_ = 0;
    session_.reset();
  }

  if (!active) {
    if (asked) say("No graphical session is active on seat0; waiting for one.");
    return;
  }
  auto pid = startAs(*active);
  if (!pid) {
    say("The background instance could not be started for " + active->user + ": " +
        pid.error().text());
    return;
  }
  lastWarning_.clear();
  pid_ = *pid;
  session_ = *active;
  o_.log("Started the background instance for " + active->user +
         (active->wayland.empty() ? " on display " + active->display : " on Wayland display " + active->wayland) +
         " (pid " + std::to_string(*pid) + ").");
}

Result<pid_t> Supervisor::startAs(const ActiveSession& s) {
  auto launch = prepare(o_.command, s);
  if (!launch) return fail(launch.error());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error(std::string("service: ") + std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(Error(std::string("service: no process: ") + std::strerror(err)));
  }
  if (pid == 0) becomeChild(*launch, report[1]);
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  // Blocks until exec closes the child's end, which gives 0 bytes, or until the child writes its
  // errno, a full int.
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof err) {
    int status = 0;
    // The caller gets no pid for this child, so it is reaped here.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error("service: " + o_.command.front() + " could not be started as " + s.user + ": " +
                      std::strerror(err)));
  }
  return pid;
}

void Supervisor::stopChild() {
  // The exchange makes a second call, as from the destructor after run, find nothing to stop.
  const pid_t pid = pid_.exchange(0);
  if (pid <= 0) return;
  terminateChild(pid, kStopGrace);
  if (session_) o_.log("Stopped the background instance of " + session_->user + ".");
  session_.reset();
}

}  // namespace tazu::service
