// A private GNOME desktop on Wayland for tests: its own session bus,
// PipeWire, WirePlumber and headless mutter with virtual monitors (Meta-0,
// Meta-1, ... left to right in the order given, the first primary), all in
// a runtime folder of their own. Every daemon is a child of the test and is
// stopped and waited for when the fixture dies.
//
// The session bus admits everyone and starts nothing by itself: a service
// the test did not start is never activated behind its back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

class Gnome {
 public:
  struct Monitor {
    int width = 1280, height = 720;
  };
  // Starts the desktop and waits until Mutter's remote desktop is on the bus.
  // Throws std::runtime_error when it does not come up.
  explicit Gnome(const std::vector<Monitor>& monitors);
  ~Gnome();
  Gnome(const Gnome&) = delete;
  Gnome& operator=(const Gnome&) = delete;

  // What a program of this desktop needs: XDG_SESSION_TYPE=wayland,
  // WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, HOME, and no
  // DISPLAY.
  std::map<std::string, std::string> env() const;
  // Sets env() in this process (what the host's packages read).
  void use() const;
  // Stops mutter alone, as when the compositor crashes.
  void stopCompositor();
  // Mutter's log so far, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  std::string bus_;
  std::unique_ptr<Process> dbus_, pipewire_, wireplumber_, mutter_;
};

}  // namespace tazu::test
