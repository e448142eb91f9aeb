// A private Redis server for tests: on a Unix socket in a temporary folder
// (no TCP port), keeping nothing on disk. restart() stops it and starts it
// again on the same socket, empty, as after a crash of an unsaved server.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

class Redis {
 public:
  // Starts it; throws std::runtime_error when it does not come up within 20 s.
  Redis();
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // "unix:/tmp/.../redis.sock".
  std::string address() const { return "unix:" + socket(); }
  std::string socket() const;
  void stop();
  void start();
  void restart() {
    stop();
    start();
  }

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace tazu::test
