// The background service: what the program's commands and the facade use.
//
// On Linux the service is the systemd system unit "tazu-remote.service",
// running "tazu-remote service run" as root. It keeps one background
// instance ("--background") running as the user of the active graphical
// session (supervisor.h) and serves Ctrl+Alt+Del for it (sas.h).
//
// Install and Remove are what switching unattended access on and off calls:
// they start this program elevated ("service install" / "service remove",
// through pkexec unless already root) and wait for it.
#pragma once

#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace tazu::service {

inline constexpr std::string_view kInstallFailed = "Tazu Remote could not be set to start with the computer.";
inline constexpr std::string_view kRemoveFailed = "Tazu Remote could not stop starting with the computer.";
inline constexpr std::string_view kRunByHand =
    "The background service is started by the system (systemd unit tazu-remote.service), not by "
    "hand: turn on unattended access, or run \"tazu-remote service install\".";

// When the unit is not enabled: runs "service install" elevated and waits.
// kInstallFailed when that fails; kNoSystemd, before asking for a password,
// on a system without systemd; the error of finding this program's own
// path as it is.
Status Install();
// When the unit is enabled: runs "service remove" elevated and waits.
// kRemoveFailed when that fails.
Status Remove();

// "service install" and "service remove": the work as root, or, for any
// other user, the same command again through pkexec.
Status InstallCommand();
Status RemoveCommand();

// Asks logind to restart the computer (as the user of the active session,
// whom logind lets do so) and returns once it took the request.
Status RestartComputer();

// "service run": the service itself, until `stop`. kRunByHand when this
// process is not root.
Status Run(std::stop_token stop);

}  // namespace tazu::service
