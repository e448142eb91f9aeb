// The real ID server (tazu-idserver) for tests.
//
// Starts the binary of this build on 127.0.0.1 with a port the system picks,
// a database in a temporary folder (unless the flags give "--store") and any
// extra flags, and waits until it
// accepts connections. restart() stops it and starts it again on the same
// port with the same database, so clients reconnect to the same URL and keep
// their IDs. The server is stopped (SIGTERM) when the fixture dies.
//
// Link `tazu_testsupport_idserver`: that library makes sure the server binary
// is built before the test program.
//
//   tazu::test::IdServer server({"--ring-timeout", "2"});
//   client.URL = server.url();
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

class IdServer {
 public:
  // Starts the server; throws std::runtime_error (with its log) when it does
  // not come up within 20 s. Later flags override earlier ones, so `flags`
  // may override the fixture's defaults (no sign-in rate limit).
  explicit IdServer(std::vector<std::string> flags = {});
  ~IdServer();
  IdServer(const IdServer&) = delete;
  IdServer& operator=(const IdServer&) = delete;

  // "ws://127.0.0.1:PORT/v1/remote/signal".
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::filesystem::path& db() const { return db_; }
  // A scratch folder that lives as long as the fixture (certificates, keys).
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Stops the server with `sig` (SIGTERM unless given) and returns its exit code.
  int stop(int sig = 15);
  // Starts it again on the same port with the same database; `flags` replace
  // the extra flags when given.
  void start();
  void start(std::vector<std::string> flags);
  void restart() {
    stop();
    start();
  }
  bool running() const;
  // The server's log (standard error) so far.
  std::string log() const;

  // The path of the tazu-idserver binary of this build.
  static std::filesystem::path binary();

 private:
  TempDir dir_;
  std::filesystem::path db_;
  std::vector<std::string> flags_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<Process> proc_;
};

}  // namespace tazu::test
