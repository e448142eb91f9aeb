// tazu-idserver: the ID server of Tazu Remote. See --help and README.md.
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/encoding.h"
#include "peer/msg.h"
#include "server/bus.h"
#include "server/company.h"
#include "server/config.h"
#include "server/hub.h"
#include "server/net.h"
#include "server/store.h"

namespace asio = boost::asio;
using namespace tazu;
using namespace tazu::idserver;

namespace {

// Every client holds a socket: allow as many as the system lets this process.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The TURN secret and the store's connection string (which may hold a
// password) may come on the command line; blank them in our own argument
// memory so that process listings no longer show them once they are read.
void hideSecrets(int argc, char** argv) {
  for (const char* flag : {"--turn-secret", "--store"}) {
    size_t n = std::strlen(flag);
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], flag) == 0 && i + 1 < argc) {
        std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
      } else if (std::strncmp(argv[i], flag, n) == 0 && argv[i][n] == '=') {
        std::memset(argv[i] + n + 1, 'x', std::strlen(argv[i] + n + 1));
      }
    }
  }
}

int serve(const Config& config) {
  raiseFileLimit();
  // A write to a peer that has gone (Redis restarting) must be an error, not the end.
  std::signal(SIGPIPE, SIG_IGN);
  auto store = config.store.empty() ? Store::open(config.db) : Store::openPostgres(config.store);
  if (!store) {
    logLine("tazu-idserver: " + store.error().text());
    return 1;
  }
  int threads = config.threads > 0 ? config.threads
                                   : std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(threads);
  std::unique_ptr<Bus> bus;
  if (!config.bus.empty()) {
    auto b = Bus::open(config.bus, b64url(randomBytes(9)));
    if (!b) {
      logLine("tazu-idserver: " + b.error().text());
      return 1;
    }
    bus = std::move(*b);
    logLine("tazu-idserver: node " + bus->node() + " of a cluster");
  }
  Hub hub(config, **store, io);
  if (bus) hub.join(*bus);
  Server server(config, hub, io);
  if (auto s = server.start(); !s) {
    logLine(s.error().text());
    return 1;
  }
  bool loopback = server.endpoint().address().is_loopback();
  if (!config.tls() && !loopback)
    logLine("tazu-idserver: warning: serving plain ws:// on a network address; put it behind a "
            "TLS proxy or give --tls-cert and --tls-key");
  logLine("tazu-idserver: listening on " + server.url());

  // SIGINT/SIGTERM: stop accepting, say goodbye to every client, and leave
  // once they are gone (or after two seconds; ten for a node of a cluster,
  // whose clients are told to sign in again elsewhere at once).
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer drain(io);
  auto deadline = std::chrono::steady_clock::time_point::max();
  std::function<void()> waitDrained = [&] {
    if (server.connections() == 0 || std::chrono::steady_clock::now() >= deadline) {
      io.stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(20));
    drain.async_wait([&](boost::system::error_code) { waitDrained(); });
  };
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    logLine(std::string("tazu-idserver: ") + (sig == SIGINT ? "interrupted" : "terminated") +
            ", shutting down");
    server.stopAccepting();
    // A node of a cluster sends its clients to the others at once.
    if (bus) hub.closeAll(peer::kCloseReconnectNow, "node going away");
    else hub.closeAll(1001, "server shutting down");
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bus ? 10 : 2);
    waitDrained();
  });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  logLine("tazu-idserver: stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hideSecrets(argc, argv);
  if (!args.empty() && (args[0] == "company-keygen" || args[0] == "company-sign")) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
      std::cout << usage();
      return 0;
    }
    auto out = args[0] == "company-keygen" ? companyKeygen(rest) : companySign(rest);
    if (!out) {
      std::cerr << out.error().text() << "\n";
      return 1;
    }
    std::cout << *out;
    return 0;
  }
  auto cmd = parseCommandLine(args);
  if (!cmd) {
    std::cerr << cmd.error().text() << "\n";
    return 2;
  }
  if (cmd->help) {
    std::cout << usage();
    return 0;
  }
  return serve(cmd->config);
}
