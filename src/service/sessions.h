// The graphical session a user is sitting at, and how the service learns
// about it.
//
// The service keeps the background instance running in the active graphical
// session of the first seat (seat0): the session whose screen and keyboard
// are the computer's own. A SessionSource answers which session that is now
// and calls a hook when it may have changed. The system's source is logind
// (systemd/logind.h); tests hand in one of their own.
//
// Only local X11 and Wayland sessions of a logged-in user count: a login
// screen (greeter) or a text console is "no graphical session", because
// there is no user to run as or no display to show and drive.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace tazu::service {

struct ActiveSession {
  std::string id;                      // the session's name at logind ("2", "c1")
  uid_t uid = 0;                       // its user
  std::string user;                    // the user's login name
  std::string display;                 // the X display, ":0"; empty on Wayland
  std::filesystem::path xauthority;    // the X authority file; empty: none needed
  std::string wayland;                 // the Wayland display ("wayland-0"); empty on X11
  bool operator==(const ActiveSession&) const = default;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The active graphical session now; none when nobody is logged in at the
  // seat's screen. An error when the source itself can't be asked. Called
  // from any thread.
  virtual Result<std::optional<ActiveSession>> active() = 0;
  // The user of seat0's active session of any kind (a login screen, a
  // console), told without a round trip to a service: the cheap first check
  // of who may ask the service for anything. None when no session is active
  // or it can't be told.
  virtual std::optional<uid_t> activeUser() {
    auto s = active();
    if (!s || !*s) return std::nullopt;
    return (*s)->uid;
  }
  // From now on `changed` is called, on a thread of the source, whenever the
  // active session may have changed. Set once, before the first call of
  // active(); the hook must not block.
  virtual void onChange(std::function<void()> changed) = 0;
};

}  // namespace tazu::service
