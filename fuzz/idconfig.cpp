// The ID server's configuration file, read through "--config FILE" as the
// server reads it at start. A bad file gets one line of error.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_input.h"
#include "server/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A setting may name a file to read ("turn-secret-file"); standard input
  // is not one that could keep the run waiting.
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0) __builtin_trap();
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = tazu::fuzz::writeInput("idserver.conf", data, size);
  auto cmd = tazu::idserver::parseCommandLine({"--config", path.string()});
  if (!cmd) {
    const std::string& why = cmd.error().text();
    if (why.empty() || why.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  // What is read is valid: a server can start on it.
  const tazu::idserver::Config& c = cmd->config;
  if (c.listenHost.empty() || c.db.empty() || c.tls() != !c.tlsKey.empty()) __builtin_trap();
  if (!c.turn.empty() && c.turnSecret.empty()) __builtin_trap();
  return 0;
}
