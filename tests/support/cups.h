// A private CUPS scheduler for tests: cupsd with its own configuration,
// spool and log folders in a temporary folder, listening only on a UNIX
// socket there. The constructor points this process (and the programs it
// starts) at it through CUPS_SERVER, so nothing reaches the system's
// scheduler or its queues. Needs root, like cupsd itself.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

class CupsServer {
 public:
  CupsServer();
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // Empty when the scheduler runs; else why it could not be started.
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  // The scheduler's error log, for messages on failures.
  std::string log() const;

 private:
  TempDir tmp_;
  std::unique_ptr<Process> cupsd_;
  std::string error_;
};

}  // namespace tazu::test
