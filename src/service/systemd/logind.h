// logind as the session source (the restart through logind is
// RestartComputer of service.h).
//
// LogindSessions asks logind on the system bus (sd-bus) for seat0's active
// session and its properties at every call of active(); nothing is cached,
// so a user switch is seen at once. A watcher thread, started by onChange,
// listens for logind's signals (seat0's properties changed, sessions added
// or removed) on a connection of its own and calls the hook; when the bus
// goes away it reconnects every 5 s.
//
// logind knows an X11 session's display but not its X authority file: that
// is taken from the environment of a process of the session's user that
// runs on the same display, else ~/.Xauthority when it exists. For a
// Wayland session (Type=wayland) logind knows no display at all: the
// Wayland display is the WAYLAND_DISPLAY of a process of that session (else
// of the user), when it names a socket in the user's runtime folder, else
// "wayland-0" when that socket is there; until one is, the session counts as
// not yet graphical.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "service/sessions.h"

namespace tazu::service {

class LogindSessions final : public SessionSource {
 public:
  LogindSessions() = default;
  ~LogindSessions() override;
  Result<std::optional<ActiveSession>> active() override;
  // From logind's own files under /run/systemd (sd-login), no bus call.
  std::optional<uid_t> activeUser() override;
  void onChange(std::function<void()> changed) override;

 private:
  void watch(std::stop_token stop);

  std::mutex mu_;
  std::function<void()> changed_;  // guarded by mu_
  std::jthread watcher_;
};

// The X authority file of `uid`'s processes on `display`, or none.
std::optional<std::string> findXAuthority(uid_t uid, const std::string& display);
// The Wayland display of session `session` of `uid`, whose runtime folder
// is `runtime`, as described above; none when there is no such socket.
std::optional<std::string> findWaylandDisplay(uid_t uid, const std::string& session,
                                              const std::filesystem::path& runtime);

}  // namespace tazu::service
