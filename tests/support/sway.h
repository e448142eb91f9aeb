// A private wlroots desktop for tests: headless sway with the pixman
// renderer, run as `nobody` (sway refuses to run as root), in a runtime
// folder of its own. Its outputs are HEADLESS-1, HEADLESS-2, ... with the
// sizes and positions given; more can be added while it runs.
//
// The compositor is started through a small shell that holds a pipe from
// the fixture: when the test program dies without tearing down (a time-out,
// a crash), the pipe closes and the shell ends sway, which the kernel's
// parent-death signal cannot do across the change of user.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

class Sway {
 public:
  struct Output {
    int width = 1920, height = 1080;
    int x = 0, y = 0;
  };
  // Starts sway with these outputs (at least one) and waits until it lists
  // all of them where they were asked for.
  // Throws std::runtime_error when it does not come up.
  explicit Sway(const std::vector<Output>& outputs);
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // The compositor's socket as an absolute path, for WAYLAND_DISPLAY.
  const std::string& display() const { return display_; }
  // What a client of this desktop needs: WAYLAND_DISPLAY, a runtime folder
  // of its own (XDG_RUNTIME_DIR), no DISPLAY.
  std::map<std::string, std::string> clientEnv() const;

  // Runs `swaymsg ARGS...` against this sway; returns its exit code.
  int msg(const std::vector<std::string>& args, std::string* output = nullptr);
  // get_outputs, parsed.
  Json outputs();
  // Adds an output while sway runs, sets its mode and position, and
  // returns its name once sway lists it at that size.
  std::string addOutput(const Output& o);

 private:
  void configure(const std::string& name, const Output& o);
  std::string waitForOutput(const std::vector<std::string>& before, const Output& o);

  TempDir dir_;
  std::string display_;  // $dir/wl/wayland-1
  std::string ipc_;      // sway's IPC socket
  std::unique_ptr<Process> shell_;
  int hold_ = -1;  // our end of the pipe the shell waits on
};

}  // namespace tazu::test
