// The service as a systemd system unit: writing, enabling, disabling and
// deleting "tazu-remote.service", and running this program elevated.
//
// Everything takes the root of the file system it works on. On the running
// system ("/") enabling also starts the unit (systemctl enable --now) and
// removing stops it; on another root (an image being prepared, a test's
// folder) systemctl works offline (--root) and nothing is started or
// stopped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tazu::service {

inline constexpr std::string_view kUnitName = "tazu-remote.service";
// Where "service install" writes the unit, under the root.
inline constexpr std::string_view kUnitFolder = "etc/systemd/system";
// The link that enabling makes, under the root.
inline constexpr std::string_view kWantedLink = "etc/systemd/system/multi-user.target.wants/tazu-remote.service";

// The unit file that runs `program` with "service run".
std::string unitText(const std::filesystem::path& program);

// Said when the running system has no systemd to start the unit with.
inline constexpr std::string_view kNoSystemd =
    "Tazu Remote can't start with this computer: the system was not started by systemd.";

// Whether the running system was started by systemd (and so can run the unit).
bool SystemdRunning();

// Whether the unit is enabled (started with the computer).
bool Installed(const std::filesystem::path& root = "/");

// Whether `program` may be started as root by a unit: a regular file
// named by its real path (no links, nothing like "." or ".."), which it and
// every folder above it are owned by root and not writable by anyone else,
// so that no other user can replace what root will run. The error says
// which file or folder fails and why.
Status checkProgramTrusted(const std::filesystem::path& program);

// Writes the unit for `program` (0644) and enables it; on "/" it is started
// too, and `program` must pass checkProgramTrusted. On "/" without systemd (kNoSystemd) nothing is written; when
// enabling or starting fails there, the written unit is deleted again.
Status AdminInstall(const std::filesystem::path& program, const std::filesystem::path& root = "/");
// Disables the unit (stopping it on "/") and deletes the file written by
// AdminInstall; a unit that is not there is no error.
Status AdminRemove(const std::filesystem::path& root = "/");

// Runs a command and waits for it; an error names the command and its exit
// status.
Status runCommand(const std::vector<std::string>& args);

// Runs `program` with `args` as root and waits: directly when this process
// is root, otherwise through pkexec, which asks the user for an
// administrator's password.
Status runElevated(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tazu::service
