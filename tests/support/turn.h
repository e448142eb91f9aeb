// coturn for tests: a TURN server that checks time-limited credentials made
// from a shared secret (TURN REST credentials, as the ID server hands out).
//
// It listens and relays on one address the test owns: 127.0.0.1 in a test
// isolated with isolateNetwork(), or a Lab host's address when started with
// that host's wrap() prefix. Stopped when the fixture dies.
//
//   TurnServer turn({.ip = "10.77.0.1", .wrap = lab.wrap("server", {})});
//   IdServer flags: --turn turn.url() --turn-secret-file turn.secretFile()
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

class TurnServer {
 public:
  struct Options {
    std::string ip = "127.0.0.1";   // listening and relay address
    int port = 3478;
    std::vector<std::string> wrap;  // prefix that runs it elsewhere (Lab::wrap)
  };
  // Starts turnserver and waits until it listens; throws std::runtime_error
  // (with its log) when it does not come up within 20 s.
  explicit TurnServer(Options opts);
  TurnServer() : TurnServer(Options{}) {}
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // "turn:IP:PORT?transport=udp".
  std::string url() const;
  // The shared secret, and a file holding it (for --turn-secret-file).
  const std::string& secret() const { return secret_; }
  std::filesystem::path secretFile() const { return dir_ / "secret"; }
  // The server's log so far.
  std::string log() const;

 private:
  Options opts_;
  TempDir dir_;
  std::string secret_;
  std::unique_ptr<Process> proc_;
};

}  // namespace tazu::test
