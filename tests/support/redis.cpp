/*
 * Runs redis-server as a child on a Unix socket in a temporary folder, polling its captured output
 * until the server is ready, and clears the socket on stop so that the next start can use the same
 * path.
 */
#include "support/redis.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tazu::test {

Redis::Redis() { start(); }

Redis::~Redis() { stop(); }

std::string Redis::socket() const { return (dir_ / "redis.sock").string(); }

void Redis::stop() {
  if (proc_) proc_->stop(SIGTERM, std::chrono::seconds(10));
  proc_.reset();
  std::error_code ec;
  // The error_code overload reports a failure without throwing, which matters because the
  // destructor comes through here.
  std::filesystem::remove(socket(), ec);
}

void Redis::start() {
  if (proc_ && proc_->running()) throw std::runtime_error("Redis is already running");
  proc_ = std::make_unique<Process>(Process::Options{
      .args = {"redis-server", "--port", "0", "--unixsocket", socket(), "--unixsocketperm", "700",
               "--save", "", "--appendonly", "no", "--dir", dir_.path().string()}});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A child that has died fails at once with its output, instead of using up the 20 seconds.
    if (!proc_->running()) throw std::runtime_error("redis-server exited: " + proc_->out());
    if (proc_->out().find("ready to accept connections") != std::string::npos &&
        std::filesystem::exists(socket()))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("redis-server did not start: " + proc_->out());
}

}  // namespace tazu::test
