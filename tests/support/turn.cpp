/*
 * Runs turnserver with a fresh random secret and keeps its log, pid file and database in the
 * fixture's temporary folder. The constructor returns once a socket listing shows the UDP address
 * bound, and throws with the server's output otherwise. The wrap prefix goes in front of both the
 * server and the probe, so both run in the same place.
 */
#include "support/turn.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"

namespace tazu::test {

TurnServer::TurnServer(Options opts) : opts_(std::move(opts)), secret_(randomHex(16)) {
  spit(secretFile(), secret_);
  const std::string port = std::to_string(opts_.port);
  std::vector<std::string> args = opts_.wrap;
  for (const std::string& a : {std::string("turnserver"), std::string("-n"),
                               "--listening-ip=" + opts_.ip, "--relay-ip=" + opts_.ip,
                               "--listening-port=" + port, std::string("--use-auth-secret"),
                               "--static-auth-secret=" + secret_, std::string("--realm=tazu.test"),
                               std::string("--no-tls"), std::string("--no-dtls"),
                               std::string("--no-cli"), std::string("--allow-loopback-peers"),
                               std::string("--fingerprint"), std::string("--simple-log"),
                               std::string("--no-stdout-log"),
                               "--log-file=" + (dir_ / "turn.log").string(),
                               "--pidfile=" + (dir_ / "turn.pid").string(),
                               "--userdb=" + (dir_ / "turndb").string()})
    args.push_back(a);
  proc_ = std::make_unique<Process>(Process::Options{.args = args});

  std::vector<std::string> probe = opts_.wrap;
  probe.insert(probe.end(), {"ss", "-lnu"});
  const std::string want = opts_.ip + ":" + port + " ";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::string out;
    if (run(probe, &out) == 0 && out.find(want) != std::string::npos) return;
    // A server that has exited ends the wait at once instead of using up the 20 s.
    if (!proc_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("turnserver did not start: " + proc_->err() + log());
}

TurnServer::~TurnServer() {
  if (proc_) proc_->stop();
}

std::string TurnServer::url() const {
  return "turn:" + opts_.ip + ":" + std::to_string(opts_.port) + "?transport=udp";
}

std::string TurnServer::log() const {
  std::string all;
  // Joins the files named turn*.log, in whatever order the directory lists them. turn.pid and
  // turndb share the prefix but not the extension.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("turn") && e.path().extension() == ".log")
      all += slurp(e.path());
  return all;
}

}  // namespace tazu::test
