// A private PostgreSQL server for tests.
//
// initdb in a temporary folder and the server on a Unix socket there only
// (no TCP port), with a superuser "tazu" that needs no password and fsync
// off. PostgreSQL refuses to run as root, so under root the folder belongs
// to "nobody" and the server runs as that user. stop() and start() keep the
// data, so a test can take the database away and bring it back.
//
//   tazu::test::Postgres pg;
//   auto store = Store::openPostgres(pg.conninfo());
//   pg.sql("INSERT INTO t VALUES (1)");
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace tazu::test {

class Postgres {
 public:
  // Creates and starts the server; throws std::runtime_error with its log
  // when it does not come up within 30 s.
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // "host=FOLDER dbname=postgres user=tazu".
  std::string conninfo() const;
  // The same as a URI: "postgresql://tazu@/postgres?host=FOLDER".
  std::string uri() const;
  // Runs SQL with psql; throws std::runtime_error (with psql's output) on
  // failure and returns what psql printed (unaligned, tuples only).
  std::string sql(const std::string& text) const;

  // Fast shutdown (clients are disconnected); returns once it has exited.
  void stop();
  // Starts it again with the same data and waits until it accepts connections.
  void start();

  static bool available();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace tazu::test
