// peer_link_agent: one side of a peer link in a process of its own, for the
// tests that put the two sides into different network namespaces (a
// namespace belongs to a thread, and the WebRTC stack runs threads of its
// own, so each side needs its own process started with "ip netns exec").
//
// The agent signs in to the ID server with a fresh key; as host it allows
// every ring, as viewer it rings on command. It opens the link on "start"
// with the standard channel table, routes the session's messages to it,
// and reports on standard output, one line per event:
//
//   id ID              signed in with this ID
//   sent T [REASON]    the link sent a signalling message of type T
//   up SAFETY          the link is up; SAFETY is its safety code
//   ended TEXT         the link ended with this error text
//   recv LABEL TEXT    a message arrived on a channel
//   path RELAYED RTT   answer to "path": 0 or 1, round trip in microseconds
//   error TEXT         a command failed
//
// Commands arrive one per line on the descriptor given by --commands:
//
//   ring ID | send LABEL TEXT | path | close REASON | quit
//
// Usage: peer_link_agent --url URL --role host|viewer --commands FD
//          [--loopback] [--ice-timeouts DISCONNECTED_MS,FAILED_MS,KEEPALIVE_MS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/sync.h"
#include "peer/link.h"
#include "peer/signal.h"

namespace tazu::peer {
namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard g(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reports every message the link sends, then sends it.
class Reporter final : public Sender {
 public:
  explicit Reporter(Sender& next) : next_(next) {}
  Status Send(const Msg& m) override {
    say("sent " + m.T + (m.Reason.empty() ? "" : " " + m.Reason));
    return next_.Send(m);
  }

 private:
  Sender& next_;
};

struct Options {
  std::string url;
  bool viewer = false;
  int commands = -1;
  bool loopback = false;
  IceTimeouts timeouts;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--url") {
      o.url = value();
    } else if (a == "--role") {
      std::string r = value();
      if (r != "host" && r != "viewer") return false;
      o.viewer = r == "viewer";
    } else if (a == "--commands") {
      o.commands = std::atoi(value().c_str());
    } else if (a == "--loopback") {
      o.loopback = true;
    } else if (a == "--ice-timeouts") {
      int d = 0, f = 0, k = 0;
      if (std::sscanf(value().c_str(), "%d,%d,%d", &d, &f, &k) != 3) return false;
      o.timeouts = {std::chrono::milliseconds(d), std::chrono::milliseconds(f),
                    std::chrono::milliseconds(k)};
    } else {
      return false;
    }
  }
  return !o.url.empty() && o.commands >= 0;
}

class Agent {
 public:
  explicit Agent(Options o) : opts_(std::move(o)), key_(Key::generate()), client_(key_), reporter_(client_) {
    client_.URL = opts_.url;
    client_.OnID = [](const std::string& id) { say("id " + id); };
    client_.Handle = [this](const Msg& m) { handle(m); };
    runner_ = std::jthread([this](std::stop_token st) { (void)client_.Run(st); });
  }

  // The client's read task is the only one that opens a link and starts its
  // watcher, so it stops first; then nothing else touches them.
  ~Agent() {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
    watcher_ = {};
    std::shared_ptr<Link> l;
    {
      std::lock_guard g(mu_);
      l = std::move(link_);
    }
    l.reset();
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "ring") {
      std::string id;
      in >> id;
      auto st = client_.Ring({}, id, "agent", true, [](const std::string&) {});
      if (!st) say("error " + st.error().text());
      return;
    }
    auto l = link();
    if (!l) {
      say("error no link");
      return;
    }
    if (verb == "send") {
      std::string label, text;
      in >> label;
      std::getline(in >> std::ws, text);
      auto* ch = l->Channel(label);
      if (!ch) {
        say("error no channel " + label);
        return;
      }
      if (auto st = ch->sendText(text); !st) say("error " + st.error().text());
    } else if (verb == "path") {
      auto p = l->Path();
      say("path " + std::to_string(p.Relayed ? 1 : 0) + " " +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(p.RTT).count()));
    } else if (verb == "close") {
      std::string reason;
      in >> reason;
      l->Close(reason);
    } else {
      say("error unknown command " + verb);
    }
  }

 private:
  std::shared_ptr<Link> link() {
    std::lock_guard g(mu_);
    return link_;
  }

  // The client's read task.
  void handle(const Msg& m) {
    if (m.T == "request" && !opts_.viewer) {
      Msg allow;
      allow.T = "allow";
      allow.SID = m.SID;
      (void)client_.Send(allow);
      return;
    }
    if (m.T == "start") {
      auto l = Link::Open(reporter_, key_, kSessionChannels, opts_.loopback, m, Clock::real(),
                          opts_.timeouts);
      if (!l) {
        say("ended " + l.error().text());
        return;
      }
      for (const auto& entry : kSessionChannels) {
        std::string label(entry.label);
        (void)(*l)->Channel(label)->onMessage([label](std::span<const uint8_t> d, bool) {
          say("recv " + label + " " + asText(d));
        });
      }
      {
        std::lock_guard g(mu_);
        link_ = *l;
      }
      watcher_ = std::jthread([l = *l](std::stop_token st) {
        if (auto w = l->Wait(st); w) say("up " + l->SafetyCode());
        waitFirst({&l->Done()}, Instant::max(), st);
        if (auto e = l->Err(); !e) say("ended " + e.error().text());
      });
      return;
    }
    auto l = link();
    if (l && m.SID == l->SID) l->Signal(m);
  }

  Options opts_;
  Key key_;
  Client client_;
  Reporter reporter_;
  std::mutex mu_;
  std::shared_ptr<Link> link_;
  std::jthread watcher_;
  std::jthread runner_;
};

}  // namespace
}  // namespace tazu::peer

int main(int argc, char** argv) {
  tazu::peer::Options opts;
  if (!tazu::peer::parse(argc, argv, opts)) {
    std::fprintf(stderr,
                 "usage: peer_link_agent --url URL --role host|viewer --commands FD [--loopback] "
                 "[--ice-timeouts D,F,K]\n");
    return 2;
  }
  FILE* in = ::fdopen(opts.commands, "r");
  if (!in) return 2;
  {
    tazu::peer::Agent agent(opts);
    char buf[4096];
    while (std::fgets(buf, sizeof buf, in)) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line == "quit") break;
      if (!line.empty()) agent.command(line);
    }
  }
  std::fclose(in);
  return 0;
}
