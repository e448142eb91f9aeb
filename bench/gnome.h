// A private headless GNOME desktop for benchmarks (the test fixture needs
// GoogleTest, which benchmark builds leave out): a session bus, PipeWire,
// WirePlumber and mutter with one virtual monitor, in a folder of its own.
// Points this process's environment at it; stops everything on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tazu::bench {

class Gnome {
 public:
  // Throws std::runtime_error when the desktop does not come up.
  Gnome(int width, int height);
  ~Gnome();
  Gnome(const Gnome&) = delete;
  Gnome& operator=(const Gnome&) = delete;
  // mutter's process, for its CPU time.
  pid_t compositor() const { return pids_.empty() ? -1 : pids_.back(); }

 private:
  void spawn(std::vector<std::string> args);
  std::string dir_;
  std::vector<pid_t> pids_;  // in start order
};

}  // namespace tazu::bench
