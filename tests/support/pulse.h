// A private PulseAudio server for tests: its own runtime folder, one null
// sink at 48 kHz stereo as the default, anonymous access on a UNIX socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

class Pulse {
 public:
  // Starts the server and waits until its socket answers; throws when it can't.
  Pulse();
  ~Pulse();
  // "unix:<socket>", for PULSE_SERVER.
  const std::string& server() const { return server_; }
  // Starts `args` with PULSE_SERVER set to this server (e.g. paplay FILE).
  std::unique_ptr<Process> start(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> daemon_;
  std::string server_;
};

}  // namespace tazu::test
