// The ID server's settings: one configuration file plus command-line flags.
//
// The file holds one setting per line, "name value", with the same names as
// the flags without their leading "--"; blank lines and lines starting with
// "#" are skipped. A setting given on the command line replaces the file's
// value (for repeatable settings, the file's whole list). Every value is
// checked once here, so the rest of the server works with valid settings
// only; a bad setting is one clear line of error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tazu::idserver {

struct Config {
  std::string listenHost;            // "--listen HOST:PORT"
  uint16_t listenPort = 0;           //   port 0: the system picks a free one
  std::filesystem::path db;          // "--db FILE": SQLite file of ID bindings
  std::string store;                 // "--store CONNINFO": PostgreSQL instead of --db
  std::string bus;                   // "--bus redis://HOST:PORT | unix:PATH": the cluster's Redis
  std::string path = "/v1/remote/signal";  // "--path": WebSocket path
  std::filesystem::path tlsCert;     // "--tls-cert FILE" (PEM chain)
  std::filesystem::path tlsKey;      // "--tls-key FILE" (PEM)
  std::vector<std::string> stun;     // "--stun URL", repeatable
  std::vector<std::string> turn;     // "--turn URL", repeatable
  std::string turnSecret;            // "--turn-secret" or "--turn-secret-file"
  std::chrono::seconds turnTTL{std::chrono::hours(12)};  // "--turn-ttl SECONDS"
  std::chrono::seconds ringTimeout{30};   // "--ring-timeout SECONDS"
  std::chrono::seconds idleTimeout{60};   // "--idle-timeout SECONDS"
  int maxSessions = 10;              // "--max-sessions N": live sessions per host
  int ringsPerMinute = 20;           // "--rings-per-minute N" per caller; 0 = no limit
  int signInsPerMinute = 60;         // "--sign-ins-per-minute N" per source address; 0 = no limit
  int messagesPerSecond = 100;       // "--messages-per-second N" per connection; 0 = no limit
  std::vector<std::string> blocked;  // "--block ID", repeatable
  int threads = 0;                   // "--threads N"; 0 = one per processor

  bool tls() const { return !tlsCert.empty(); }
};

// The help text of "tazu-idserver --help".
std::string usage();

// What the command line asked for.
struct Command {
  bool help = false;
  Config config;
};

// Reads the command line (without the program name): flags, and the file of
// "--config FILE" under them. Errors read "tazu-idserver: ..." in one line.
Result<Command> parseCommandLine(const std::vector<std::string>& args);

}  // namespace tazu::idserver
