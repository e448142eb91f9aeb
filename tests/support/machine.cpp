#include "support/machine.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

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

int runWith(const std::vector<std::string>& args, std::string* out, const std::string& input,
            std::chrono::seconds limit) {
  Process p({.args = args, .stdinText = input});
  int code = p.wait(limit);
  if (code == -1) p.stop(9, 1000ms);
  if (out) *out = p.out() + p.err();
  return code;
}

}  // namespace

Machine::Machine() : name_("tazu" + std::to_string(::getpid())), root_(dir_ / "root") {
  std::string out;
  // The bridge the machine's interface is put on at each boot.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "tzbr0", "type", "bridge"},
           {"ip", "addr", "add", std::string(kBridgeAddress) + "/24", "dev", "tzbr0"},
           {"ip", "link", "set", "tzbr0", "up"}}) {
    if (run_(cmd, out) != 0) throw std::runtime_error("the machine's bridge could not be made: " + out);
  }
  const std::string program = std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote";
  if (test::run({script().string(), "root", program, root_.string()}, &out, 900000ms) != 0)
    throw std::runtime_error("the machine's root could not be made:\n" + out);
  boot_ = std::make_unique<Process>(
      Process::Options{.args = {script().string(), "boot", root_.string(), name_, "tzbr0", TAZU_BINARY_DIR}});
  if (!waitBooted(0, 120s)) {
    const std::string log = console();
    throw std::runtime_error("the machine did not boot:\n" + log);
  }
}

int Machine::run_(const std::vector<std::string>& args, std::string& out) { return test::run(args, &out); }

Machine::~Machine() {
  if (boot_) {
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

pid_t Machine::pid1() const {
  const std::string line =
      firstLine("/sys/fs/cgroup/systemd/tazu-test-" + name_ + "/payload/init.scope/cgroup.procs");
  return line.empty() ? 0 : static_cast<pid_t>(std::stol(line));
}

std::vector<std::string> Machine::enter(const std::vector<std::string>& args, bool all) const {
  std::vector<std::string> cmd = {"nsenter", "-t", std::to_string(pid1())};
  if (all) cmd.push_back("-a");
  cmd.push_back("--");
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

bool Machine::waitRunning(std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pid1() > 0) {
      std::string out;
      // Right after PID 1 appears the bus may not answer yet: asked again.
      run({"systemctl", "is-system-running", "--wait"}, &out, 60s);
      if (out.find("running") != std::string::npos || out.find("degraded") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Machine::waitBooted(pid_t before, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t now = pid1();
    if (now > 0 && now != before) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
      return waitRunning(std::max(left, std::chrono::seconds(1)));
    }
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
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

std::vector<std::string> Machine::sessionCommand(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env) const {
  auto s = activeSession();
  if (!s) throw std::runtime_error("the machine has no active session");
  const std::string id = (*s)["Id"], user = (*s)["Name"], display = (*s)["Display"];
  // Into the session's control groups, then down to its user with the
  // session's environment.
  std::vector<std::string> cmd = {
      "sh", "-c",
      "set -e; s=$1; u=$2; shift 2; uid=$(id -u \"$u\"); gid=$(id -g \"$u\")\n"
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
  cmd.insert(cmd.end(), env.begin(), env.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return enter(cmd);
}

int Machine::inSession(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env,
                       const std::string& input, std::chrono::seconds limit) const {
  return runWith(sessionCommand(args, env), out, input, limit);
}

std::unique_ptr<Process> Machine::startInSession(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env) const {
  return std::make_unique<Process>(Process::Options{.args = sessionCommand(args, env)});
}

std::string Machine::console() const { return boot_ ? boot_->out() + boot_->err() : std::string(); }

}  // namespace tazu::test
