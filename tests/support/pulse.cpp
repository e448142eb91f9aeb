/*
 * Writes a config into the fixture's own folder, runs pulseaudio on it as a foreground child
 * process, and polls with pactl until the server answers. The constructor fixes server_ before its
 * first probe, and start() hands clients that same address.
 */
#include "support/pulse.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tazu::test {

Pulse::Pulse() {
  const auto rt = dir_ / "rt";
  std::filesystem::create_directories(rt);
  ::chmod(rt.c_str(), 0700);
  const auto socket = rt / "native";
  // The temporary stream closes at the end of this statement, so the config is complete on disk
  // before the daemon reads it.
  std::ofstream(dir_ / "test.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                  << socket.string() << "\n"
                                  << "load-module module-null-sink sink_name=tazu_null rate=48000 channels=2\n"
                                  << "set-default-sink tazu_null\n";
  daemon_ = std::make_unique<Process>(Process::Options{
      .args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
               "--use-pid-file=no", "-F", (dir_ / "test.pa").string(), "--log-target=stderr"},
      .env = {{"XDG_RUNTIME_DIR", rt.string()}, {"HOME", dir_.path().string()}}});
  server_ = "unix:" + socket.string();
  for (int i = 0; i < 300; ++i) {
    // The socket file can appear before the server answers, so only a successful pactl call ends
    // the wait.
    if (std::filesystem::exists(socket) &&
        run({"env", "PULSE_SERVER=" + server_, "pactl", "info"}, nullptr, std::chrono::milliseconds(5000)) == 0)
      return;
    if (!daemon_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("pulseaudio did not start: " + daemon_->err());
}

// Stops the daemon while dir_, which holds its socket and config, still exists.
Pulse::~Pulse() { daemon_->stop(); }

std::unique_ptr<Process> Pulse::start(const std::vector<std::string>& args) const {
  return std::make_unique<Process>(Process::Options{.args = args, .env = {{"PULSE_SERVER", server_}}});
}

}  // namespace tazu::test
