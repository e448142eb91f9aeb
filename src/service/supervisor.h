// The service's supervisor: exactly one background instance of the program,
// running as the user of the active graphical session.
//
// `keep` runs at start, every `tick` (5 s) and at once whenever the session
// source reports a change. It compares the recorded child with the active
// session: a child that still runs in the active session is left alone; a
// child that ended, or that belongs to a session that is no longer the
// active one, is stopped (SIGTERM, then SIGKILL after a grace period) and,
// when a session is active, a new one is started in it. So an instance that
// dies is back within one tick and a user switch moves the instance to the
// new user at once. A start that fails is retried at the next tick. When
// the source can't be asked (logind restarting), a running child is left
// alone until the source answers again.
//
// The child runs the command (`--background` of this program) as the
// session's user with that user's groups, in the user's home folder, in a
// fresh environment: HOME, USER, LOGNAME, SHELL, PATH, XDG_SESSION_TYPE,
// DISPLAY and XAUTHORITY (X11) or WAYLAND_DISPLAY (Wayland, never an X
// display), XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS (when the user's
// runtime folder has them), XDG_SESSION_ID, and of the service's own
// environment LANG, TAZU_REMOTE_SIGNAL and TAZU_REMOTE_LOOPBACK (the ID
// server an administrator gives the unit). Nothing of the
// service's own environment or open files passes to it.
//
// The log hook gets one line per start, per stop and per failure; while no
// session is active it says so once, not at every tick.
//
// Threads: run() blocks on the caller's thread until `stop`; keep and the
// child's record live on that thread only. child() may be read from any
// thread. The source's change hook only sets a flag.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "service/sessions.h"

namespace tazu::service {

// How often the supervisor looks at its child and the active session.
inline constexpr Duration kKeepTick = std::chrono::seconds(5);
// How long a child is given to end after SIGTERM before it is killed.
inline constexpr Duration kStopGrace = std::chrono::seconds(5);

struct SupervisorOptions {
  SessionSource& sessions;
  // The child's command line; args[0] is the program's absolute path.
  std::vector<std::string> command;
  Clock& clock = Clock::real();
  Duration tick = kKeepTick;
  // Where the supervisor's lines go (the service's standard error, which
  // the journal keeps).
  std::function<void(std::string_view)> log;
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions opts);
  // Stops a child that is still running.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Keeps the child running until `stop`, then stops it and returns.
  void run(std::stop_token stop);

  // The running child's process ID, 0 when there is none.
  pid_t child() const { return pid_.load(); }

 private:
  void keep();
  void stopChild();
  Result<pid_t> startAs(const ActiveSession& s);
  void say(const std::string& line);

  SupervisorOptions o_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool changed_ = false;  // guarded by mu_

  std::atomic<pid_t> pid_{0};
  std::optional<ActiveSession> session_;  // the child's session
  std::string lastWarning_;               // said once until things change
};

// Sends SIGTERM to `pid`, a child of this process, waits up to `grace` for
// it to end, then SIGKILL; always reaps it. True when it ended by itself.
bool terminateChild(pid_t pid, Duration grace);

}  // namespace tazu::service
