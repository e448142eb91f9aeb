/*
 * Runs a pulseaudio daemon from a script generated in a fresh temporary folder, and polls it with
 * pactl until a client gets an answer. Only then does the constructor set PULSE_SERVER in this
 * process, where child processes started later inherit it. The destructor undoes this in order:
 * variable, daemon, folder.
 */
#include "pulse.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tazu::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Pulse::Pulse() {
  char tmpl[] = "/tmp/tazu-bench-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const fs::path rt = dir_ / "rt";
  fs::create_directories(rt);
  ::chmod(rt.c_str(), 0700);
  const fs::path socket = rt / "native";
  std::ofstream(dir_ / "bench.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                   << socket.string() << "\n"
                                   << "load-module module-null-sink sink_name=tazu_null rate=48000 channels=2\n"
                                   << "set-default-sink tazu_null\n";
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
                               "--use-pid-file=no", "-F", (dir_ / "bench.pa").string(), "--log-target=stderr"},
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", rt.string()}, {"HOME", dir_.string()}},
      dir_ / "pulse.log");
  server_ = "unix:" + socket.string();
  // The socket file alone does not prove that the daemon answers, so a round succeeds only when
  // pactl also exits with 0. The deadline is checked after a failed try, so at least one try is
  // made.
  for (auto until = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(50ms)) {
    if (fs::exists(socket)) {
      Child info({"pactl", "info"}, {{"PULSE_SERVER", server_}}, dir_ / "pactl.log");
      if (info.wait() == 0) break;
    }
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("pulseaudio did not start:\n" + daemon_->log());
  }
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
}

Pulse::~Pulse() {
  ::unsetenv("PULSE_SERVER");
  // The daemon's socket and log are in dir_, so it has to be gone before the folder is removed.
  daemon_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::unique_ptr<Child> Pulse::play(const fs::path& file) const {
  return std::make_unique<Child>(std::vector<std::string>{"paplay", file.string()},
                                 std::map<std::string, std::string>{{"PULSE_SERVER", server_}}, dir_ / "paplay.log");
}

}  // namespace tazu::bench
