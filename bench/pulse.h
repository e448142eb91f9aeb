// A private PulseAudio server for benchmarks (the test fixture needs
// GoogleTest, which benchmark builds leave out): its own runtime folder, one
// null sink "tazu_null" at 48 kHz stereo as the default, anonymous access on
// a UNIX socket. Points $PULSE_SERVER at it, so that programs started
// afterwards (the host, paplay) play and record there; stops it on
// destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "remote.h"

namespace tazu::bench {

class Pulse {
 public:
  // Starts the server and waits until it answers; throws std::runtime_error
  // when it won't.
  Pulse();
  ~Pulse();
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  const std::string& server() const { return server_; }  // "unix:<socket>"
  pid_t pid() const { return daemon_->pid(); }
  const std::filesystem::path& dir() const { return dir_; }
  // `paplay FILE` on the null sink.
  std::unique_ptr<Child> play(const std::filesystem::path& file) const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> daemon_;
  std::string server_;
};

}  // namespace tazu::bench
