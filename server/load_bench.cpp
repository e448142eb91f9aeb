// Load test of tazu-idserver: many simulated clients on loopback.
//
// Starts the server of this build (or uses --url), signs in --clients
// clients, pairs them up (the first half rings the second half, each host
// allows at once), then lets every pair bounce "ice" messages through the
// server for --seconds. Prints the clients held at the end, the relayed
// messages per second and the ring→start latency (median and p99).
//
// All clients share one thread and one io_context; each keeps one message
// in flight per direction, so the figures measure the server, not a queue
// in the load tool.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "peer/crypto.h"
#include "peer/msg.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tazu::peer::Key;
using tazu::peer::Msg;

namespace {

// Each option takes a value, so main reads the arguments two at a time. The client count is later
// cut to what the descriptor limit allows and rounded down to an even number.
struct Options {
  int clients = 0;  // 0: as many as the descriptor limit allows (at most 20,000)
  int seconds = 10;
  int ringRate = 2000;  // rings started per second
  int window = 1;       // candidates each pair keeps in flight
  std::string threads = "0";  // the server's --threads
  std::string url;      // empty: start the server of this build
};

// One instance is shared by main and all clients without a lock, because a single thread runs the
// io_context. `failed` counts both sign-ins that ended badly and error messages received after
// sign-in.
struct Stats {
  int signedIn = 0;
  int failed = 0;
  int ringsStarted = 0;
  int started = 0;
  uint64_t relayed = 0;
  bool counting = false;
  std::vector<double> ringLatencyMs;
};

// A simulated client driven by what the server sends: hello is answered with a signed auth, ready
// ends the sign-in, ringing or request fixes the session ID, and start ends the ring. Pending
// handlers hold a shared_ptr to it, so it must be created by make_shared. Output takes two routes:
// queued messages go through the WebSocket stream, ready-made candidate frames straight to the
// socket.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  LoadClient(asio::io_context& io, Stats& stats, int index)
      : ws_(io), stats_(stats), index_(index), key_(Key::generate()) {}

  std::string id;
  std::string sid;
  std::shared_ptr<LoadClient> partner;
  bool viewer = false;
  bool open = false;
  Clock::time_point rungAt;

  // `done` is called once: with true when ready arrives, with false when connecting, the
  // handshake, the sign-in or the connection fails before that.
  void connect(const tcp::endpoint& ep, const std::string& host, const std::string& path,
               std::function<void(bool)> done) {
    done_ = std::move(done);
    beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this(), host, path](beast::error_code ec) {
      if (ec) return self->finishSignIn(false);
      beast::error_code ignored;
      // Without this, Nagle's algorithm could hold back small frames and the latency figures would
      // include that delay.
      beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ignored);
      self->ws_.read_message_max(65536);
      self->ws_.async_handshake(host, path, [self](beast::error_code ec) {
        if (ec) return self->finishSignIn(false);
        self->open = true;
        self->read();
      });
    });
  }

  void send(std::string text) {
    // The front entry is the one being written. A size of 1 after the push means nothing was under
    // way, so the write starts here; with 2 or more, the handler in writeNext gets to it.
    out_.push_back(std::move(text));
    if (out_.size() == 1) writeNext();
  }

  void ring() {
    rungAt = Clock::now();
    stats_.ringsStarted++;
    send(tazu::peer::encodeMsg(Msg{.T = tazu::peer::kMsgConnect, .Ref = "r1", .To = partner->id, .Name = "load", .Mode = "password"}));
  }

  // Candidates go out as ready-made masked frames, as many as are due in
  // one write: the tool must cost less than the server it measures.
  void bounce() {
    // A client's candidate frames are all identical, so a counter can stand in for a queue. If
    // either route is busy, the handler of the write that finishes picks the count up.
    pendingBounces_++;
    if (!rawWriting_ && out_.empty()) writeBounces();
  }

  void close() {
    beast::error_code ignored;
    // Closes the socket without a WebSocket goodbye. The pending read then fails, and its handler
    // takes the client out of the signed-in count.
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  void writeBounces() {
    if (pendingBounces_ == 0) return;
    rawOut_.clear();
    // Three bounces due become three copies of the frame in one buffer and cost one write.
    for (; pendingBounces_ > 0; --pendingBounces_) rawOut_ += iceFrame_;
    rawWriting_ = true;
    // Writes below the WebSocket layer, since the frame already carries its header and mask. The
    // buffer is a member and stays untouched while rawWriting_ is set, as asio reads from it until
    // the handler runs.
    asio::async_write(ws_.next_layer(), asio::buffer(rawOut_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->rawWriting_ = false;
      if (!ec) self->writeBounces();
    });
  }

  // A client text frame of `payload`, masked with a fixed key.
  static std::string maskedFrame(const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x81);  // FIN, text
    // A length below 126 fits in the second byte beside the mask bit. Longer payloads put 126
    // there and the length in two bytes, high byte first: 200 bytes give 0xFE 0x00 0xC8. The
    // payload must therefore stay under 65,536 bytes.
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    // The WebSocket protocol requires client frames to be masked. Keeping one key lets a frame be
    // built once and sent again unchanged.
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    f.append(reinterpret_cast<const char*>(key), 4);
    // Byte i is XORed with key byte i mod 4, and the receiver undoes it the same way. The opening
    // brace of a JSON text, 0x7b, becomes 0x7b ^ 0x37 = 0x4c.
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
  }

  void writeNext() {
    ws_.text(true);
    // The text stays at the front of the queue until the handler runs, because the buffer only
    // points at it.
    ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->out_.pop_front();
      if (ec) {
        self->out_.clear();
        return;
      }
      // Queued messages go first; bounces that piled up meanwhile follow once the queue is empty.
      if (!self->out_.empty()) self->writeNext();
      else if (!self->rawWriting_) self->writeBounces();
    });
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // `id` is set only by ready, so a connection lost before sign-in takes nothing off the
        // count. The loop ends here, so a client is taken off at most once.
        if (self->open) self->stats_.signedIn -= self->id.empty() ? 0 : 1;
        self->open = false;
        // A callback still waiting means the connection was lost before ready, which counts as a
        // failed sign-in.
        if (self->done_) self->finishSignIn(false);
        return;
      }
      // The view points into buf_ and is valid only until the consume below, so onMessage has to
      // finish with it before returning.
      std::string_view text(static_cast<const char*>(self->buf_.cdata().data()), self->buf_.size());
      self->onMessage(text);
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void onMessage(std::string_view text) {
    // The hot path: relayed candidates are counted and bounced back without parsing.
    if (text.starts_with(R"({"t":"ice")")) {
      // Counted on arrival, so a candidate that goes to the partner and comes back adds two.
      // Answering each arrival with one bounce keeps the number in flight constant.
      if (stats_.counting) stats_.relayed++;
      bounce();
      return;
    }
    auto m = tazu::peer::decodeMsg(text);
    if (!m) return;
    if (m->T == tazu::peer::kMsgHello) {
      send(tazu::peer::encodeMsg(Msg{.T = tazu::peer::kMsgAuth,
                                     .V = 1,
                                     .Pub = key_.Pub(),
                                     .Sig = key_.sign(tazu::peer::signInText(m->Nonce, "")),
                                     .App = "load",
                                     .OS = "linux"}));
    } else if (m->T == tazu::peer::kMsgReady) {
      // From here on a non-empty `id` marks the client as signed in; pairing and the final count
      // of held clients rely on it.
      id = m->ID;
      stats_.signedIn++;
      finishSignIn(true);
    } else if (m->T == tazu::peer::kMsgError && id.empty()) {
      finishSignIn(false);
    } else if (m->T == tazu::peer::kMsgRinging) {
      sid = m->SID;
      // The frame contains the session ID, so this is the earliest it can be built. Afterwards a
      // bounce costs no encoding, only a copy.
      iceText_ = tazu::peer::encodeMsg(
          Msg{.T = tazu::peer::kMsgIce, .SID = sid, .C = tazu::Json{{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host"}, {"sdpMid", "0"}}});
      iceFrame_ = maskedFrame(iceText_);
    } else if (m->T == tazu::peer::kMsgRequest) {
      sid = m->SID;
      iceText_ = tazu::peer::encodeMsg(
          Msg{.T = tazu::peer::kMsgIce, .SID = sid, .C = tazu::Json{{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host"}, {"sdpMid", "0"}}});
      iceFrame_ = maskedFrame(iceText_);
      // Sent after iceFrame_ is built, so the host can bounce the first candidate as soon as it
      // arrives.
      send(tazu::peer::encodeMsg(Msg{.T = tazu::peer::kMsgAllow, .SID = sid}));
    } else if (m->T == tazu::peer::kMsgStart) {
      if (viewer) {
        // Only the ringing side has set rungAt, and counting there alone gives one sample per
        // session.
        stats_.ringLatencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - rungAt).count());
        stats_.started++;
      }
    } else if (m->T == tazu::peer::kMsgError) {
      stats_.failed++;
    }
  }

  void finishSignIn(bool ok) {
    if (!done_) return;
    // The callback is moved out and cleared before it is called, so a later failure of the same
    // connection finds nothing to call and isn't counted twice.
    auto d = std::move(done_);
    done_ = nullptr;
    if (!ok) stats_.failed++;
    d(ok);
  }

  websocket::stream<tcp::socket> ws_;
  Stats& stats_;
  int index_;
  Key key_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::string iceText_;
  std::string iceFrame_;
  std::string rawOut_;
  int pendingBounces_ = 0;
  bool rawWriting_ = false;
  std::function<void(bool)> done_;
};

// Raises the soft descriptor limit to the hard one and returns it. main calls this before starting
// the server because a child process inherits the limit.
int fileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  return static_cast<int>(r.rlim_cur);
}

// Runs `io` until `done()` holds or `limit` passes.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    // The condition is tested between slices of 10 ms, so the return can come about that much
    // late. A condition that never holds turns this into running for a fixed time, as the relay
    // phase does.
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

// CPU seconds (user + system) used so far by process `pid`.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or parentheses, so the
  // fields are counted from the last closing one. Skipping two characters lands on field 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 200 and
    // 50 make 2.5 seconds.
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks the nearest sample without interpolating. With 100 samples and p = 0.99, 0.99 * 99 + 0.5
  // = 98.51 gives index 98, the 99th smallest. The vector is passed by value, so sorting leaves
  // the caller's order alone.
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

struct ServerProcess {
  pid_t pid = -1;
  std::string url;
  std::filesystem::path dir;

  // Forks the server with stderr going to a log file and polls that file until the line with its
  // address appears. 500 tries 20 ms apart allow it about ten seconds.
  bool start(const std::string& threads) {
    dir = std::filesystem::temp_directory_path() / ("tazu-load-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string log = (dir / "server.log").string();
    pid = fork();
    if (pid == 0) {
      FILE* f = freopen(log.c_str(), "w", stderr);
      (void)f;
      // Port 0 lets the system choose a free port, which is why the address has to be read back
      // from the log.
      execl(TAZU_IDSERVER, TAZU_IDSERVER, "--listen", "127.0.0.1:0", "--db", (dir / "ids.db").c_str(),
            "--sign-ins-per-minute", "0", "--rings-per-minute", "0", "--messages-per-second", "0",
            "--max-sessions", "100", "--threads", threads.c_str(), static_cast<char*>(nullptr));
      // Reached only if the exec fails. _exit leaves the parent's exit handlers and its copied
      // output buffers alone.
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string s = ss.str();
      // Waits for the end of the line too, so that a half-written address isn't taken. The text
      // before the address is 13 characters long.
      if (auto at = s.find("listening on "); at != std::string::npos && s.find('\n', at) != std::string::npos) {
        url = s.substr(at + 13, s.find('\n', at) - at - 13);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void stop() {
    // With --url no process was started and pid is still -1, which kill would take to mean every
    // process it may signal. Waiting for the exit comes before the directory is removed, as the
    // server keeps its files there.
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") o.clients = std::atoi(argv[i + 1]);
    else if (a == "--seconds") o.seconds = std::atoi(argv[i + 1]);
    else if (a == "--ring-rate") o.ringRate = std::atoi(argv[i + 1]);
    else if (a == "--url") o.url = argv[i + 1];
    else if (a == "--server-threads") o.threads = argv[i + 1];
    else if (a == "--window") o.window = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::cerr << "usage: idserver_load_bench [--clients N] [--seconds S] [--ring-rate R] [--window W] [--url ws://...]\n";
      return 2;
    }
  }
  int limit = fileLimit();
  // Both ends of every connection live on this machine: the server process
  // holds one descriptor per client, as does this one.
  int most = std::min(20000, limit - 64);
  if (o.clients <= 0) o.clients = most;
  // Clearing the lowest bit makes the count even, 961 becoming 960, so both halves have the same
  // size.
  o.clients = std::min(o.clients, most) & ~1;

  ServerProcess server;
  if (o.url.empty()) {
    if (!server.start(o.threads)) {
      std::cerr << "idserver_load_bench: the server did not start\n";
      server.stop();
      return 1;
    }
    o.url = server.url;
  }
  auto hostStart = o.url.find("//") + 2;
  auto slash = o.url.find('/', hostStart);
  std::string hostPort = o.url.substr(hostStart, slash - hostStart);
  std::string path = o.url.substr(slash);
  auto colon = hostPort.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(hostPort.substr(0, colon)),
                   static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));

  asio::io_context io;
  Stats stats;
  std::vector<std::shared_ptr<LoadClient>> clients;
  clients.reserve(o.clients);
  std::printf("descriptor limit %d: %d clients\n", limit, o.clients);

  // Sign in, keeping at most 256 connections in progress.
  auto t0 = Clock::now();
  int next = 0, inFlight = 0, done = 0;
  // Tops the connections up to 256. Each one that ends, signed in or not, frees its place and
  // calls pump again, so `done` counts failures too and can reach the total.
  std::function<void()> pump = [&] {
    while (inFlight < 256 && next < o.clients) {
      auto c = std::make_shared<LoadClient>(io, stats, next++);
      clients.push_back(c);
      inFlight++;
      c->connect(ep, hostPort, path, [&](bool) {
        inFlight--;
        done++;
        pump();
      });
    }
  };
  pump();
  runUntil(io, [&] { return done == o.clients; }, std::chrono::seconds(300));
  double signInSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("signed in: %d of %d in %.1f s (%.0f per second), %d failed\n", stats.signedIn,
              o.clients, signInSecs, stats.signedIn / signInSecs, stats.failed);

  // Pair them: the first half rings the second half at --ring-rate.
  std::vector<std::pair<std::shared_ptr<LoadClient>, std::shared_ptr<LoadClient>>> pairs;
  // With six clients the pairs are 0-3, 1-4 and 2-5. A pair with a side that never signed in is
  // skipped.
  for (int i = 0; i + o.clients / 2 < o.clients && i < o.clients / 2; ++i) {
    auto v = clients[i], h = clients[i + o.clients / 2];
    if (v->id.empty() || h->id.empty()) continue;
    v->viewer = true;
    v->partner = h;
    h->partner = v;
    pairs.emplace_back(v, h);
  }
  asio::steady_timer ticker(io);
  size_t rung = 0;
  auto ringStart = Clock::now();
  std::function<void()> ringSome = [&] {
    // Works out how many rings should have gone out since the start, so a late tick catches up
    // instead of lowering the rate. At 2,000 per second, 5 ms in, 11 are due.
    auto due = static_cast<size_t>(std::chrono::duration<double>(Clock::now() - ringStart).count() * o.ringRate) + 1;
    while (rung < pairs.size() && rung < due) pairs[rung++].first->ring();
    if (rung < pairs.size()) {
      ticker.expires_after(std::chrono::milliseconds(5));
      ticker.async_wait([&](beast::error_code) { ringSome(); });
    }
  };
  ringSome();
  // Errors count as well as starts, otherwise one refused ring would hold this up for the whole
  // two minutes.
  runUntil(io, [&] { return stats.started + stats.failed >= static_cast<int>(pairs.size()) && rung == pairs.size(); },
           std::chrono::seconds(120));
  std::printf("sessions started: %d of %zu rings at %d per second\n", stats.started, pairs.size(), o.ringRate);
  std::printf("ring→start latency: median %.2f ms, p99 %.2f ms\n", percentile(stats.ringLatencyMs, 0.5),
              percentile(stats.ringLatencyMs, 0.99));

  // Relay: every viewer starts one candidate; each side bounces what it gets.
  for (auto& [v, h] : pairs)
    for (int i = 0; i < o.window && !v->sid.empty(); ++i) v->bounce();
  runUntil(io, [] { return false; }, std::chrono::seconds(1));  // warm up
  stats.counting = true;
  // Set to zero after the warm-up, so the count and the CPU and time readings below cover the same
  // period.
  stats.relayed = 0;
  double serverCpu0 = server.pid > 0 ? cpuSeconds(server.pid) : 0, ownCpu0 = cpuSeconds(getpid());
  auto r0 = Clock::now();
  runUntil(io, [] { return false; }, std::chrono::seconds(o.seconds));
  // The rate is divided by the time measured, since the last slice can run past the seconds asked
  // for.
  double relaySecs = std::chrono::duration<double>(Clock::now() - r0).count();
  stats.counting = false;
  double serverCpu = server.pid > 0 ? cpuSeconds(server.pid) - serverCpu0 : 0;
  double ownCpu = cpuSeconds(getpid()) - ownCpu0;
  int held = 0;
  for (auto& c : clients) held += c->open && !c->id.empty() ? 1 : 0;
  std::printf("clients held: %d\n", held);
  std::printf("relayed messages per second: %.0f (%llu in %.1f s, %d in flight per pair)\n",
              stats.relayed / relaySecs, static_cast<unsigned long long>(stats.relayed), relaySecs,
              o.window);
  // Printed only for a server started here, whose CPU time can be read. 2 CPU seconds over 100,000
  // messages make 20 us each.
  if (stats.relayed > 0 && serverCpu > 0)
    std::printf("server CPU per relayed message: %.1f us (%.0f messages per CPU second); this tool: %.1f us\n",
                serverCpu * 1e6 / stats.relayed, stats.relayed / serverCpu, ownCpu * 1e6 / stats.relayed);

  for (auto& c : clients) c->close();
  // Gives the reads cut off by close time to fail and release their clients.
  io.run_for(std::chrono::milliseconds(500));
  clients.clear();
  server.stop();
  // The exit status is 0 only if every client is still connected and signed in at the end.
  return held == o.clients ? 0 : 1;
}
