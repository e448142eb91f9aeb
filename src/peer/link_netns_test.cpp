// Links between two computers in network namespaces of their own, each side
// a peer_link_agent process (a namespace belongs to a thread, and the WebRTC
// stack runs threads of its own). The ID server and coturn run in a third
// namespace; every address here is one the test made.
//
//   server 10.77.0.1 (tazu-idserver, coturn) ─┐
//   a      10.77.0.11 (viewer) ───────────────┼─ bridge
//   b      10.77.0.12 (host) ─────────────────┘
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/idserver.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/turn.h"

namespace tazu::test {
namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;

const std::string kServerIP = "10.77.0.1";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One side of the link: peer_link_agent inside a lab host.
class Agent {
 public:
  Agent(const Lab& lab, const std::string& host, const std::string& url, const std::string& role,
        std::vector<std::string> extra = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    commands_ = fds[1];
    std::vector<std::string> args = {
        (std::filesystem::path(TAZU_BINARY_DIR) / "src" / "peer" / "peer_link_agent").string(),
        "--url", url, "--role", role, "--commands", std::to_string(fds[0])};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(Process::Options{.args = lab.wrap(host, args), .keepFds = {fds[0]}});
    ::close(fds[0]);
  }
  ~Agent() { quit(); }

  // Asks the agent to end and returns its exit code: 0 when it took its link
  // down cleanly (a sanitizer report makes it non-zero).
  int quit() {
    if (commands_ >= 0) {
      command("quit");
      ::close(commands_);
      commands_ = -1;
    }
    int code = proc_->wait(10000ms);
    return code == -1 ? proc_->stop() : code;
  }

  void command(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(commands_, l.data(), l.size());
  }
  std::vector<std::string> lines() const { return linesOf(proc_->out()); }
  // The first line starting with `prefix`, waiting up to `limit` for it.
  std::optional<std::string> await(const std::string& prefix,
                                   std::chrono::milliseconds limit = 20s) const {
    auto until = Clock_::now() + limit;
    for (;;) {
      for (auto& l : lines())
        if (l.starts_with(prefix)) return l;
      if (Clock_::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The n-th line (from 0) starting with `prefix`, waiting up to `limit`.
  std::optional<std::string> nth(const std::string& prefix, size_t n,
                                 std::chrono::milliseconds limit = 20s) const {
    auto until = Clock_::now() + limit;
    for (;;) {
      size_t i = 0;
      for (auto& l : lines())
        if (l.starts_with(prefix) && i++ == n) return l;
      if (Clock_::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (auto& l : lines()) n += l == line;
    return n;
  }
  std::string report() const { return proc_->out() + proc_->err(); }

 private:
  int commands_ = -1;
  std::unique_ptr<Process> proc_;
};

class LinkNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_.addHost("server", kServerIP + "/24");
    lab_.addHost("a", "10.77.0.11/24");
    lab_.addHost("b", "10.77.0.12/24");
  }

  // Starts the ID server in the server namespace with `flags`.
  void startServer(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {IdServer::binary().string(), "--listen", kServerIP + ":7000",
                                     "--db", (dir_ / "ids.db").string(), "--sign-ins-per-minute",
                                     "0", "--rings-per-minute", "0", "--messages-per-second", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    server_ = std::make_unique<Process>(Process::Options{.args = lab_.wrap("server", args)});
    auto until = Clock_::now() + 20s;
    while (server_->err().find("listening on") == std::string::npos) {
      ASSERT_TRUE(server_->running() && Clock_::now() < until) << server_->err();
      std::this_thread::sleep_for(20ms);
    }
    url_ = "ws://" + kServerIP + ":7000/v1/remote/signal";
  }

  // Starts both agents, rings the host (b) from the viewer (a) and waits
  // until both links are up; returns the viewer's safety code.
  void connect(std::vector<std::string> extra = {}) {
    host_ = std::make_unique<Agent>(lab_, "b", url_, "host", extra);
    viewer_ = std::make_unique<Agent>(lab_, "a", url_, "viewer", extra);
    auto id = host_->await("id ");
    ASSERT_TRUE(id) << host_->report();
    ASSERT_TRUE(viewer_->await("id ")) << viewer_->report();
    viewer_->command("ring " + id->substr(3));
    auto vup = viewer_->await("up ");
    ASSERT_TRUE(vup) << viewer_->report() << host_->report();
    auto hup = host_->await("up ");
    ASSERT_TRUE(hup) << host_->report();
    EXPECT_EQ(*vup, *hup);  // equal safety codes
  }

  void TearDown() override {
    for (auto* side : {viewer_.get(), host_.get()})
      if (side) {
        EXPECT_EQ(side->quit(), 0) << side->report();
      }
    viewer_.reset();
    host_.reset();
    if (server_) server_->stop();
  }

  TempDir dir_;
  Lab lab_;  // after dir_, before the processes: outlives everything inside
  std::unique_ptr<Process> server_;
  std::string url_;
  std::unique_ptr<Agent> host_, viewer_;
};

TEST_F(LinkNetnsTest, RelayedThroughTurnWhenDirectUdpIsBlocked) {
  // UDP between the two computers is dropped both ways; the server stays
  // reachable.
  lab_.nft("a", R"(table inet tzfilter {
  chain output { type filter hook output priority 0; policy accept;
    ip daddr 10.77.0.12 meta l4proto udp drop; }
  chain input { type filter hook input priority 0; policy accept;
    ip saddr 10.77.0.12 meta l4proto udp drop; }
})");
  TurnServer turn({.ip = kServerIP, .wrap = lab_.wrap("server", {})});
  startServer({"--turn", turn.url(), "--turn-secret-file", turn.secretFile().string()});
  connect();
  viewer_->command("send ctl over the relay");
  host_->command("send video and back");
  EXPECT_TRUE(host_->await("recv ctl over the relay")) << host_->report();
  EXPECT_TRUE(viewer_->await("recv video and back")) << viewer_->report();
  // Both sides see the relay once the statistics show the pair in use
  // (right after the link is up they may show no pair yet: "path 0 0"). The
  // round-trip time has whole milliseconds: through a relay on this machine
  // it may well be 0.
  for (auto* side : {viewer_.get(), host_.get()}) {
    int relayed = -1;
    long long rtt = -1;
    for (size_t n = 0; n < 20 && relayed != 1; ++n) {
      if (n > 0) std::this_thread::sleep_for(300ms);
      side->command("path");
      auto p = side->nth("path ", n);
      ASSERT_TRUE(p) << side->report();
      std::istringstream in(p->substr(5));
      in >> relayed >> rtt;
    }
    EXPECT_GE(rtt, 0) << side->report();
    EXPECT_EQ(relayed, 1) << side->report();
  }
}

TEST_F(LinkNetnsTest, CuttingTheNetworkRestartsOnceAtTheViewerAndLosesTheHost) {
  startServer();
  // Short ICE time-outs keep the test quick: failed 3 s after the cut.
  connect({"--ice-timeouts", "1000,3000,500"});
  EXPECT_EQ(viewer_->count("sent offer"), 1u);
  // Every UDP packet of the viewer's computer is dropped; its connection to
  // the ID server (TCP) stays.
  lab_.nft("a", R"(table inet tzcut {
  chain output { type filter hook output priority 0; policy accept; meta l4proto udp drop; }
  chain input { type filter hook input priority 0; policy accept; meta l4proto udp drop; }
})");
  auto ended = host_->await("ended ", 20s);
  ASSERT_TRUE(ended) << host_->report();
  EXPECT_EQ(*ended, "ended the connection was lost");
  // The viewer tried once more, and gave up at the next failure.
  auto vended = viewer_->await("ended ", 20s);
  ASSERT_TRUE(vended) << viewer_->report();
  EXPECT_EQ(*vended, "ended the connection was lost");
  EXPECT_EQ(viewer_->count("sent offer"), 2u) << viewer_->report();
}

}  // namespace
}  // namespace tazu::test
