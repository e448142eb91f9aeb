#include "service/systemd/unit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tazu::service {
namespace fs = std::filesystem;
namespace {

// The program's path as the first word of a unit's command line: quoted
// when it holds anything but plain path characters; "%" is doubled so
// systemd takes it literally (the command's own path is not searched for
// variables, so "$" stays as it is).
std::string unitWord(std::string_view w) {
  // For example, "/opt/a b%c" becomes "/opt/a b%%c" within quotes: the space clears `plain`, the
  // percent sign is doubled. An empty result means the path can't be written at all, as a control
  // character such as a newline would break the line.
  bool plain = !w.empty();
  std::string out;
  for (char c : w) {
    if (c == '%') out += c;
    if (c == '\\' || c == '"') {
      out += '\\';
      plain = false;
    }
    if (c == ' ' || c == '\t' || c == '\'' || c == ';') plain = false;
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative and
    // pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20) return {};
    out += c;
  }
  return plain ? out : "\"" + out + "\"";
}

// A path as the value of a unit setting that expands specifiers: "%" doubled.
std::string specifiersEscaped(std::string_view w) {
  std::string out;
  for (char c : w) {
    if (c == '%') out += c;
    out += c;
  }
  return out;
}

// Compares the folders themselves, not their spelling, so "/." counts as the running system. A
// root that does not exist can't be compared and counts as offline.
bool offline(const fs::path& root) {
  std::error_code ec;
  return !fs::equivalent(root, "/", ec);
}

std::vector<std::string> systemctl(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> cmd{"systemctl"};
  if (offline(root)) cmd.push_back("--root=" + root.string());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

std::string unitText(const fs::path& program) {
  return "# Written by \"tazu-remote service install\"; \"tazu-remote service remove\" deletes it.\n"
         "[Unit]\n"
         "Description=Tazu Remote unattended access\n"
         "After=systemd-user-sessions.service systemd-logind.service\n"
         // A program removed since (its package, its folder) makes the unit
         // a quiet no-op rather than a start that fails again and again.
         "ConditionFileIsExecutable=" +
         specifiersEscaped(program.string()) +
         "\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         unitWord(program.string()) +
         " service run\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "RuntimeDirectory=tazu-remote\n"
         "RuntimeDirectoryMode=0755\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// sd_booted() returns a negative value on error, which counts as not running.
bool SystemdRunning() { return sd_booted() > 0; }

bool Installed(const fs::path& root) {
  std::error_code ec;
  // Looks at the link itself without following it, so a link whose unit file is gone still counts
  // as enabled.
  return fs::is_symlink(root / kWantedLink, ec);
}

// `args` must not be empty: its first word is the program, looked up in PATH. The pointers in argv
// refer to the strings in `args`, which outlive the call.
Status runCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so `rc` is used for the message and not errno.
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(Error("service: " + args.front() + " could not be run: " + std::strerror(rc)));
  int status = 0;
  // A signal handled by this process can interrupt the wait; the child is still there then, so the
  // wait is repeated.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error("service: " + joined(args) + ": " + std::strerror(errno)));
  }
  if (WIFSIGNALED(status))
    return fail(Error("service: " + joined(args) + " was killed by signal " + std::to_string(WTERMSIG(status))));
  if (WEXITSTATUS(status) != 0)
    return fail(Error("service: " + joined(args) + " failed with exit status " +
                      std::to_string(WEXITSTATUS(status))));
  return ok();
}

Status runElevated(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> cmd;
  if (::geteuid() != 0) cmd.push_back("pkexec");
  cmd.push_back(program.string());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return runCommand(cmd);
}

Status checkProgramTrusted(const fs::path& program) {
  const std::string shown = program.string();
  auto refuse = [&](const std::string& why) {
    return fail(Error("service: " + shown + " can't be started with the computer: " + why));
  };
  if (!program.is_absolute()) return refuse("it is not an absolute path.");
  if (program.lexically_normal() != program) return refuse("its path is not written plainly.");
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return refuse(ec.message() + ".");
  if (real != program) return refuse("its path goes through a link (its real path is " + real.string() + ").");
  // From the file up to "/": each must be root's and writable by root only.
  // A folder that others may write to but that has the sticky bit (/tmp)
  // passes: in it only root can rename or remove the entry below, which is
  // root's (checked one step before).
  fs::path at = program;
  for (bool file = true;; file = false) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return refuse(at.string() + ": " + std::strerror(errno) + ".");
    if (file && !S_ISREG(st.st_mode)) return refuse("it is not a regular file.");
    if (!file && !S_ISDIR(st.st_mode)) return refuse(at.string() + " is not a folder.");
    const std::string what = file ? "the program" : "the folder " + at.string();
    if (st.st_uid != 0) return refuse(what + " belongs to user " + std::to_string(st.st_uid) + ", not to root.");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (file || !(st.st_mode & S_ISVTX)))
      return refuse(what + " can be changed by users other than root.");
    if (at == at.root_path()) break;
    at = at.parent_path();
  }
  return ok();
}

Status AdminInstall(const fs::path& program, const fs::path& root) {
  const std::string text = unitText(program);
  if (text.find("ExecStart= ") != std::string::npos || unitWord(program.string()).empty())
    return fail(Error("service: the program's path can't be written into a unit: " + program.string()));
  if (!offline(root) && !SystemdRunning()) return fail(Error(std::string(kNoSystemd)));
  // The unit runs the program as root at every start: nobody but root may
  // be able to change it. (On another root the path names a file of that
  // image, not of this system.)
  if (!offline(root))
    if (auto st = checkProgramTrusted(program); !st) return st;
  const fs::path folder = root / kUnitFolder;
  const fs::path file = folder / kUnitName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error("service: " + folder.string() + ": " + ec.message()));
  // Written beside and renamed over, so systemd never reads half a file.
  const fs::path tmp = file.string() + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(Error("service: " + tmp.string() + ": " + std::strerror(errno)));
  bool good = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  good = ::fsync(fd) == 0 && good;
  const int err = errno;
  ::close(fd);
  if (!good || ::rename(tmp.c_str(), file.c_str()) != 0) {
    Error e("service: " + file.string() + ": " + std::strerror(good ? errno : err));
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (offline(root)) return runCommand(systemctl(root, {"enable", std::string(kUnitName)}));
  Status st = runCommand({"systemctl", "daemon-reload"});
  if (st) st = runCommand({"systemctl", "enable", "--now", std::string(kUnitName)});
  if (!st) {
    // Nothing half-installed stays behind.
    (void)runCommand({"systemctl", "disable", "--now", std::string(kUnitName)});
    fs::remove(file, ec);
    (void)runCommand({"systemctl", "daemon-reload"});
  }
  return st;
}

Status AdminRemove(const fs::path& root) {
  const fs::path file = root / kUnitFolder / kUnitName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link in the unit's place is also found and
  // deleted.
  const bool written = fs::exists(fs::symlink_status(file, ec));
  if (!written && !Installed(root)) return ok();
  // Stopping is best effort: a unit that does not run is no reason to keep it.
  if (offline(root)) {
    (void)runCommand(systemctl(root, {"disable", std::string(kUnitName)}));
  } else {
    (void)runCommand({"systemctl", "disable", "--now", std::string(kUnitName)});
  }
  // remove() returning false without an error means the file is already gone, perhaps through the
  // disable above, and that is fine.
  if (written && !fs::remove(file, ec) && ec) return fail(Error("service: " + file.string() + ": " + ec.message()));
  if (!offline(root)) (void)runCommand({"systemctl", "daemon-reload"});
  // The results of disabling were ignored, so the enabling link decides here whether the removal
  // worked.
  if (Installed(root)) return fail(Error("service: " + std::string(kUnitName) + " is still enabled"));
  return ok();
}

}  // namespace tazu::service
