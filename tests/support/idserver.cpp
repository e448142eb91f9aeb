/*
 * Runs the server binary as a child process and learns its address from its log. start() builds
 * the command line, then polls the log until the address line is complete and the port takes a
 * connection, and only then sets port_ and url_. Both outlive stop(), which is how a later start()
 * comes back at the same port.
 */
#include "support/idserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tazu::test {
namespace {

// Tries one TCP connection to the loopback address and closes it at once; the server sees it as a
// client that leaves without a word.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool okay = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return okay;
}

}  // namespace

std::filesystem::path IdServer::binary() {
  return std::filesystem::path(TAZU_BINARY_DIR) / "server" / "tazu-idserver";
}

IdServer::IdServer(std::vector<std::string> flags) : db_(dir_ / "ids.db"), flags_(std::move(flags)) {
  start();
}

IdServer::~IdServer() {
  if (proc_) proc_->stop();
}

void IdServer::start(std::vector<std::string> flags) {
  flags_ = std::move(flags);
  start();
}

void IdServer::start() {
  if (proc_ && proc_->running()) throw std::runtime_error("tazu-idserver is already running");
  // With "--store" among the flags the records live elsewhere, so the fixture's own database is
  // not passed.
  bool shared = std::find(flags_.begin(), flags_.end(), "--store") != flags_.end();
  // port_ is 0 before the first start, which lets the system pick a port; afterwards it holds the
  // port found then.
  std::vector<std::string> args = {binary().string(), "--listen",
                                   "127.0.0.1:" + std::to_string(port_)};
  if (!shared) args.insert(args.end(), {"--db", db_.string()});
  args.insert(args.end(), {"--sign-ins-per-minute",
                                   "0",
                                   "--rings-per-minute",
                                   "0",
                           "--messages-per-second", "0"});
  args.insert(args.end(), flags_.begin(), flags_.end());
  proc_ = std::make_unique<Process>(Process::Options{.args = args});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // The server logs "listening on ws://127.0.0.1:PORT/PATH" once it is bound.
    std::string err = proc_->err();
    if (auto at = err.find("listening on "); at != std::string::npos) {
      auto eol = err.find('\n', at);
      // The log may be read in the middle of a line; without its newline the port could be cut
      // short.
      if (eol != std::string::npos) {
        std::string url = err.substr(at + 13, eol - at - 13);
        auto slash = url.find('/', url.find("//") + 2);
        auto colon = url.rfind(':', slash);
        int port = std::atoi(url.substr(colon + 1, slash - colon - 1).c_str());
        if (port > 0 && accepts(port)) {
          port_ = port;
          url_ = url;
          return;
        }
      }
    }
    if (!proc_->running())
      throw std::runtime_error("tazu-idserver did not start:\n" + proc_->err() + proc_->out());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string log = proc_->err();
  proc_->stop();
  throw std::runtime_error("tazu-idserver did not come up within 20 s:\n" + log);
}

int IdServer::stop(int sig) {
  if (!proc_) return -1;
  return proc_->stop(sig, std::chrono::milliseconds(5000));
}

bool IdServer::running() const { return proc_ && proc_->running(); }

std::string IdServer::log() const { return proc_ ? proc_->err() : std::string(); }

}  // namespace tazu::test
