/*
 * Starts Xvfb with a pipe through which the server reports the display number it picked, and keeps
 * that as display_. Receiving the number also serves as the signal that the server is up.
 * runWith() passes the display to a command, and setMonitors() uses it to call xrandr once per
 * monitor.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tazu::test {

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& extraArgs) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Xvfb inherits the write end, and the parent then closes its own copy. Otherwise the read below
  // would never see end of file if Xvfb died.
  server_ = std::make_unique<Process>(Process::Options{.args = args, .keepFds = {fds[1]}});
  ::close(fds[1]);
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  ::close(fds[0]);
  // End of file came before any digit, so Xvfb exited without a display.
  if (num.empty()) throw std::runtime_error("Xvfb did not start: " + server_->err());
  display_ = ":" + num;
}

Xvfb::~Xvfb() { server_->stop(); }

int Xvfb::runWith(const std::vector<std::string>& args, std::string* output) {
  Process p({.args = args, .env = {{"DISPLAY", display_}}});
  int code = p.wait(std::chrono::milliseconds(20000));
  if (output) *output = p.out() + p.err();
  return code;
}

void Xvfb::setMonitors(const std::vector<Monitor>& monitors) {
  // 1920x1080 at 1920,0 becomes "1920/480x1080/270+1920+0". A failure throws and leaves the
  // monitors added before it in place.
  for (const auto& m : monitors) {
    // Millimetre sizes are arbitrary but required by the geometry syntax.
    std::string geom = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                       std::to_string(m.height) + "/" + std::to_string(m.height / 4) + "+" +
                       std::to_string(m.x) + "+" + std::to_string(m.y);
    std::string out;
    std::string output = !m.output.empty() ? m.output : m.primary ? "screen" : "none";
    int code = runWith({"xrandr", "--setmonitor", (m.primary ? "*" : "") + m.name, geom, output},
                       &out);
    if (code != 0) throw std::runtime_error("xrandr --setmonitor failed: " + out);
  }
}

}  // namespace tazu::test
