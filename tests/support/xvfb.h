// A private X display for tests: Xvfb on a free display number, optionally
// split into monitors with `xrandr --setmonitor`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tazu::test {

class Xvfb {
 public:
  struct Monitor {
    std::string name;  // e.g. "LEFT"
    int x, y, width, height;
    bool primary;
    // The RandR output the monitor is bound to; empty: "screen" for the
    // primary, "none" for the others.
    std::string output = {};
  };
  // Starts `Xvfb -screen 0 WxHx24` and waits until it answers. `extraArgs`
  // go to Xvfb as they are (e.g. {"-extension", "MIT-SHM"} to leave SHM out).
  Xvfb(int width, int height, const std::vector<std::string>& extraArgs = {});
  ~Xvfb();
  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }
  // Adds monitors with xrandr --setmonitor, in order.
  void setMonitors(const std::vector<Monitor>& monitors);
  // Runs a command with DISPLAY set to this display; returns its exit code.
  int runWith(const std::vector<std::string>& args, std::string* output = nullptr);

 private:
  std::unique_ptr<Process> server_;
  std::string display_;
};

}  // namespace tazu::test
