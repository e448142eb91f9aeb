/*
 * Runs a throwaway PostgreSQL cluster by driving the installed command-line programs as child
 * processes. The constructor makes a temporary folder, fills it with initdb and hands over to
 * start(), which launches the server and polls until it answers. That folder holds both the data
 * and the socket, so connection strings and psql calls need nothing but its path. stop() ends the
 * process and leaves the folder, which the destructor removes.
 */
#include "support/postgres.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tazu::test {
namespace {

const std::filesystem::path kBin = "/usr/lib/postgresql/15/bin";

// The command prefix that runs a program as the server's user.
std::vector<std::string> asServerUser() {
  if (::geteuid() != 0) return {};
  // setpriv sets the death signal itself because the kernel clears the one set at fork when the
  // process changes its user.
  return {"setpriv",        "--reuid=nobody",   "--regid=nogroup",
          "--clear-groups", "--pdeathsig=KILL", "--"};
}

std::vector<std::string> cmd(std::vector<std::string> args) {
  auto v = asServerUser();
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

}  // namespace

bool Postgres::available() { return std::filesystem::exists(kBin / "postgres"); }

Postgres::Postgres() {
  // Short: the socket's path must fit in a sockaddr_un.
  std::string tmpl = "/tmp/tazu-pg-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // mkdtemp makes the folder with mode 0700, so without the chown initdb, running as nobody, could
  // not enter it.
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      throw std::runtime_error("can't give " + dir_.string() + " to nobody");
  }
  std::string out;
  int rc = run(cmd({(kBin / "initdb").string(), "-D", (dir_ / "data").string(), "-U", "tazu",
                    "--auth=trust", "-E", "UTF8", "--no-sync", "--no-instructions"}),
               &out);
  if (rc != 0) throw std::runtime_error("initdb failed: " + out);
  start();
}

Postgres::~Postgres() {
  // The server has to be gone before its data folder is removed.
  if (proc_) proc_->stop(SIGINT);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Postgres::conninfo() const {
  return "host=" + dir_.string() + " dbname=postgres user=tazu";
}

// The folder contains slashes, so it goes in the host parameter and the host part stays empty.
std::string Postgres::uri() const { return "postgresql://tazu@/postgres?host=" + dir_.string(); }

std::string Postgres::sql(const std::string& text) const {
  std::string out;
  int rc = run({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_.string(), "-U",
                "tazu", "-d", "postgres", "-c", text},
               &out);
  if (rc != 0) throw std::runtime_error("psql failed: " + out);
  return out;
}

void Postgres::stop() {
  if (proc_) proc_->stop(SIGINT, std::chrono::seconds(20));
  proc_.reset();
}

void Postgres::start() {
  if (proc_ && proc_->running()) throw std::runtime_error("PostgreSQL is already running");
  proc_ = std::make_unique<Process>(Process::Options{
      .args = cmd({(kBin / "postgres").string(), "-D", (dir_ / "data").string(), "-k",
                   dir_.string(), "-c", "listen_addresses=", "-F", "-c", "max_connections=200"})});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // A server that dies early, for example on a bad option, is reported at once with its log
    // instead of after 30 s.
    if (!proc_->running()) throw std::runtime_error("PostgreSQL exited: " + proc_->err());
    if (run({"pg_isready", "-q", "-h", dir_.string(), "-U", "tazu", "-d", "postgres"}) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("PostgreSQL did not start: " + proc_->err());
}

}  // namespace tazu::test
