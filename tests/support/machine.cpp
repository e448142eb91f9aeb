/*
 * Boots a whole systemd machine in a container and runs commands in it. prepare() has the
 * container script make a root tarball, whose path is kept for the process; the constructor then
 * makes a bridge, boots the tarball and waits for systemd. Later calls find the machine's PID 1
 * afresh, wrap their command in nsenter and run it as a child process, so they keep working after
 * a reboot has changed that PID. The destructor powers the machine off, kills what is left in its
 * control groups and removes the bridge.
 */
#include "support/machine.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tazu::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path script() { return std::filesystem::path(TAZU_SOURCE_DIR) / "tests/support/container"; }

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A command that outlives the limit is killed and reported as -1. The output is all of standard
// output followed by all of standard error, not the two as they were interleaved.
int runWith(const std::vector<std::string>& args, std::string* out, const std::string& input,
            std::chrono::seconds limit) {
  Process p({.args = args, .stdinText = input});
  int code = p.wait(limit);
  if (code == -1) p.stop(9, 1000ms);
  if (out) *out = p.out() + p.err();
  return code;
}

std::string& tarball() {
  static std::string path;
  return path;
}

}  // namespace

void Machine::prepare() {
  // The root is made once per process; later calls return at once.
  if (!tarball().empty()) return;
  const std::string program = std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote";
  // Not through test::Process: its children come from a thread of its own,
  // which would keep this (not yet isolated) network namespace for every
  // child of the test.
  char logName[] = "/tmp/tazu-machine-XXXXXX";
  const int log = ::mkstemp(logName);
  if (log < 0) throw std::runtime_error("no log file for making the machine's root");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  const std::string path = script().string();
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("image"),
                             const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // -1 does not read as a normal exit, so a script that could not be spawned at all ends in the
  // same error as one that failed.
  int status = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  std::string out = firstLine(logName).empty() ? std::string() : [&] {
    std::ifstream in(logName);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ::unlink(logName);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the machine's root could not be made:\n" + out);
  // The output ends with the tarball's path; anything before is progress.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // For "step one\n/tmp/root.tar\n" this keeps "/tmp/root.tar". With a single line rfind gives
  // npos, and npos + 1 is 0, so the whole line is taken.
  tarball() = out.substr(out.rfind('\n') + 1);
}

Machine::Machine() : name_("tazu" + std::to_string(::getpid())) {
  // The bridge's name is fixed and adding it fails when it exists, so one network namespace holds
  // one Machine at a time.
  std::string out;
  // The bridge the machine's interface is put on at each boot.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "tzbr0", "type", "bridge"},
           {"ip", "addr", "add", std::string(kBridgeAddress) + "/24", "dev", "tzbr0"},
           {"ip", "link", "set", "tzbr0", "up"}}) {
    if (run_(cmd, out) != 0) throw std::runtime_error("the machine's bridge could not be made: " + out);
  }
  if (tarball().empty()) throw std::runtime_error("test::Machine::prepare() was not called");
  boot_ = std::make_unique<Process>(
      Process::Options{.args = {script().string(), "boot", tarball(), name_, "tzbr0", TAZU_BINARY_DIR}});
  // There is no earlier PID 1 to tell apart, hence 0: whichever appears first is the new one.
  if (!waitBooted(0, 120s)) {
    const std::string log = console();
    throw std::runtime_error("the machine did not boot:\n" + log);
  }
}

int Machine::run_(const std::vector<std::string>& args, std::string& out) { return test::run(args, &out); }

Machine::~Machine() {
  if (boot_) {
    // Shutting down from inside lets the machine's services stop in order; it is skipped when no
    // PID 1 is left to ask.
    if (pid1() > 0) (void)run({"systemctl", "poweroff"}, nullptr, 30s);
    if (boot_->wait(60000ms) == -1) {
      // It did not power off.
      boot_->stop(9, 1000ms);
    }
    boot_.reset();
  }
  // Whatever still runs in its control groups is killed.
  for (int round = 0; round < 50; ++round) {
    std::string out;
    test::run({"sh", "-c",
               "find /sys/fs/cgroup/systemd/tazu-test-" + name_ +
                   " -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -9"},
              &out);
    test::run({script().string(), "cleanup", name_}, &out);
    if (!std::filesystem::exists("/sys/fs/cgroup/systemd/tazu-test-" + name_)) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string out;
  test::run({"ip", "link", "del", "tzbr0"}, &out);
}

// Returns the PID as this side sees it, which is what nsenter needs, or 0 when the machine is
// down.
pid_t Machine::pid1() const {
  // The process of the machine's first control group that is PID 1 in its
  // own PID namespace and still systemd (not yet the shutdown it becomes).
  std::ifstream procs("/sys/fs/cgroup/systemd/tazu-test-" + name_ + "/payload/init.scope/cgroup.procs");
  for (std::string line; std::getline(procs, line);) {
    if (line.empty()) continue;
    const std::string proc = "/proc/" + line;
    if (firstLine(proc + "/comm") != "systemd") continue;
    std::ifstream status(proc + "/status");
    for (std::string field; std::getline(status, field);) {
      if (!field.starts_with("NSpid:")) continue;
      // NSpid lists the PID from the outer namespace to the innermost: "NSpid:\t4242\t1" is PID 1
      // inside. The tab in the pattern keeps a PID such as 11 from matching.
      if (field.size() >= 2 && field.ends_with("\t1")) return static_cast<pid_t>(std::stol(line));
    }
  }
  return 0;
}

std::vector<std::string> Machine::enter(const std::vector<std::string>& args, bool all) const {
  std::vector<std::string> cmd = {"nsenter", "-t", std::to_string(pid1())};
  if (all) cmd.push_back("-a");
  // Ends nsenter's own options, so dashes in the command's arguments stay with the command.
  cmd.push_back("--");
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// A system with a failed unit reports "degraded", for which systemctl exits with a failure; that
// counts as booted here, so the text is looked at and not the exit code.
bool Machine::waitRunning(std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pid1() > 0) {
      std::string out;
      // Right after PID 1 appears the bus may not answer yet: asked again.
      run({"systemctl", "is-system-running", "--wait"}, &out, 10s);
      if (out.find("running") != std::string::npos || out.find("degraded") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// `before` is the PID 1 of the boot that is ending. Until a different one appears the old system
// may still be answering, and its answer would be taken for the new one's.
bool Machine::waitBooted(pid_t before, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t now = pid1();
    if (now > 0 && now != before) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
      // The cast drops fractions: 0.4 s left would become 0, so at least 1 s is given.
      return waitRunning(std::max(left, std::chrono::seconds(1)));
    }
    // Once the boot process has ended no PID 1 will come, so the rest of the limit is not waited
    // out.
    if (boot_ && !boot_->running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int Machine::run(const std::vector<std::string>& args, std::string* out, std::chrono::seconds limit) const {
  if (pid1() <= 0) {
    if (out) *out = "the machine is not running";
    return -1;
  }
  return runWith(enter(args), out, "", limit);
}

int Machine::service(const std::vector<std::string>& args, const std::string& user, std::string* out,
                     const std::string& input, std::chrono::seconds limit) const {
  // systemd starts the command as a transient unit, so it gets a service's surroundings and not
  // those of nsenter. --wait and --pipe bring back its exit code and streams, and --collect
  // unloads the unit even when it failed.
  std::vector<std::string> cmd = {"systemd-run", "--wait", "--pipe", "--quiet", "--collect"};
  if (!user.empty()) {
    cmd.push_back("--uid=" + user);
    cmd.push_back("--setenv=HOME=/home/" + user);
  }
  cmd.push_back("--");
  cmd.insert(cmd.end(), args.begin(), args.end());
  if (pid1() <= 0) {
    if (out) *out = "the machine is not running";
    return -1;
  }
  return runWith(enter(cmd), out, input, limit);
}

// Empty when the seat has no active session or loginctl fails, as it may while a session is
// changing.
std::optional<std::map<std::string, std::string>> Machine::activeSession() const {
  std::string id;
  if (run({"loginctl", "show-seat", "seat0", "-p", "ActiveSession", "--value"}, &id, 30s) != 0) return std::nullopt;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return std::nullopt;
  std::string text;
  if (run({"loginctl", "show-session", id}, &text, 30s) != 0) return std::nullopt;
  std::map<std::string, std::string> props;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Splits at the first "=" only, so a value may contain more of them.
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

std::vector<std::string> Machine::sessionCommand(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env) const {
  auto s = activeSession();
  if (!s) throw std::runtime_error("the machine has no active session");
  // A property that loginctl did not print reads as an empty string here.
  const std::string id = (*s)["Id"], user = (*s)["Name"], display = (*s)["Display"];
  // Into the session's control groups, then down to its user with the
  // session's environment.
  std::vector<std::string> cmd = {
      "sh", "-c",
      "set -e; s=$1; u=$2; shift 2; uid=$(id -u \"$u\"); gid=$(id -g \"$u\")\n"
      "echo \"machine-pid $$\" >&2\n"
      "for h in systemd unified; do\n"
      "  d=/sys/fs/cgroup/$h/user.slice/user-$uid.slice/session-$s.scope\n"
      "  [ ! -d \"$d\" ] || echo $$ >\"$d/cgroup.procs\"\n"
      "done\n"
      "exec setpriv --reuid=\"$uid\" --regid=\"$gid\" --init-groups env -i HOME=/home/$u USER=$u LOGNAME=$u "
      "PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/$uid "
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus XDG_SESSION_ID=$s XDG_SEAT=seat0 "
      "XDG_SESSION_TYPE=x11 DISPLAY=" +
          display + " XAUTHORITY=/home/$u/.Xauthority \"$@\"",
      "sh", id, user};
  // After the two shifts "$@" is `env` followed by `args`. The env program takes leading
  // NAME=value words as assignments, so these must come first; {"A=1"} and {"xterm"} end as "A=1
  // xterm". A later assignment wins, so a caller can replace DISPLAY or HOME.
  cmd.insert(cmd.end(), env.begin(), env.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  // The shell joins the control groups while it is still root, before setpriv gives that up. Each
  // step after it is an exec, so the PID printed as "machine-pid" stays that of the command
  // itself.
  return enter(cmd);
}

int Machine::inSession(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env,
                       const std::string& input, std::chrono::seconds limit) const {
  // The "machine-pid" line goes to standard error, so it is part of `out` as well.
  return runWith(sessionCommand(args, env), out, input, limit);
}

std::unique_ptr<Machine::Running> Machine::startInSession(const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env) const {
  return std::make_unique<Running>(*this, std::make_unique<Process>(Process::Options{.args = sessionCommand(args, env)}));
}

// Signals the command inside the machine, through m_, so the Machine must still exist. TERM gets
// 10 s before KILL follows.
Machine::Running::~Running() {
  // The command's first line on standard error is its PID in the machine.
  const std::string err = p_->err();
  const auto at = err.find("machine-pid ");
  if (at != std::string::npos) {
    // The label and its space are 12 characters, and stol stops at the line's end: "machine-pid
    // 87\n" gives 87.
    const std::string pid = std::to_string(std::stol(err.substr(at + 12)));
    (void)m_.run({"kill", "-TERM", pid}, nullptr, 30s);
    if (p_->wait(10000ms) != -1) return;
    (void)m_.run({"kill", "-KILL", pid}, nullptr, 30s);
  }
  p_->wait(10000ms);
}

void Machine::write(const std::filesystem::path& path, const std::string& text) const {
  std::string out;
  // The path arrives as $1 and the text on standard input, so neither needs quoting for the shell.
  // Missing parent folders are made.
  if (runWith(enter({"sh", "-c", "mkdir -p \"$(dirname \"$1\")\" && cat >\"$1\"", "sh", path.string()}), &out, text,
              60s) != 0)
    throw std::runtime_error("the machine's " + path.string() + " could not be written: " + out);
}

std::string Machine::read(const std::filesystem::path& path) const {
  std::string out;
  Process p({.args = enter({"cat", path.string()})});
  // A file that is missing or unreadable gives the same empty string as an empty one; exists()
  // tells a missing file apart.
  if (p.wait(60000ms) != 0) return {};
  return p.out();
}

bool Machine::exists(const std::filesystem::path& path) const {
  // Also false when the machine is not running, since run() then gives -1.
  return run({"test", "-e", path.string()}, nullptr, 60s) == 0;
}

std::string Machine::console() const { return boot_ ? boot_->out() + boot_->err() : std::string(); }

}  // namespace tazu::test
