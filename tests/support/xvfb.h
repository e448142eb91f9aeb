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
  };
  // Starts `Xvfb -screen 0 WxHx24` and waits until it answers.
  Xvfb(int width, int height);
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
