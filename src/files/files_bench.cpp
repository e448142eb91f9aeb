// files_bench: a 1 GiB file through two engines over a link pair on
// loopback, against the link's own throughput measured in the same run
// (32 KiB pieces, pausing while more than 1 MiB is buffered, polling every
// 5 ms, and keeping at most kWindow bytes unacknowledged by a receiver that
// answers every kAckEvery bytes: what the engine does, minus reading,
// hashing and writing).
//
// Prints MB/s of both, their ratio (targets: >= 25 MB/s and >= 0.7), and the
// resident memory before, at its highest during, and after the transfer.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "files/transfer.h"
#include "peer/link.h"

namespace tazu::files {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int64_t kFile = int64_t{1} << 30;
constexpr size_t kRaw = size_t{256} << 20;

// Signalling handed straight to the other link.
class Handover final : public peer::Sender {
 public:
  Status Send(const peer::Msg& m) override {
    std::lock_guard g(mu_);
    if (to_)
      to_->Signal(m);
    else
      early_.push_back(m);
    return ok();
  }
  void connect(peer::Link& to) {
    std::lock_guard g(mu_);
    to_ = &to;
    for (auto& m : early_) to.Signal(m);
    early_.clear();
  }

 private:
  std::mutex mu_;
  peer::Link* to_ = nullptr;
  std::deque<peer::Msg> early_;
};

// Whoever currently takes a side's "files" messages.
struct Route {
  std::mutex mu;
  std::function<void(std::span<const uint8_t>)> to;
  void operator()(std::span<const uint8_t> d) {
    std::lock_guard g(mu);
    if (to) to(d);
  }
  void set(std::function<void(std::span<const uint8_t>)> f) {
    std::lock_guard g(mu);
    to = std::move(f);
  }
};

struct LinkPair {
  peer::Key kv = peer::Key::generate(), kh = peer::Key::generate();
  Handover toHost, toViewer;
  std::shared_ptr<peer::Link> v, h;
  Route atViewer, atHost;

  LinkPair() {
    peer::Msg sv;
    sv.T = "start";
    sv.SID = "bench";
    sv.Role = "viewer";
    sv.PeerPub = kh.Pub();
    peer::Msg sh = sv;
    sh.Role = "host";
    sh.PeerPub = kv.Pub();
    v = peer::Link::Open(toHost, kv, peer::kSessionChannels, true, sv).value();
    h = peer::Link::Open(toViewer, kh, peer::kSessionChannels, true, sh).value();
    toHost.connect(*h);
    toViewer.connect(*v);
    if (!v->Wait({}, Steady::now() + std::chrono::seconds(60)) ||
        !h->Wait({}, Steady::now() + std::chrono::seconds(60))) {
      std::fprintf(stderr, "links did not come up\n");
      std::exit(1);
    }
    (void)h->Channel("files")->onMessage([this](std::span<const uint8_t> d, bool) { atHost(d); });
    (void)v->Channel("files")->onMessage([this](std::span<const uint8_t> d, bool) { atViewer(d); });
  }
  ~LinkPair() {
    atHost.set(nullptr);
    atViewer.set(nullptr);
    v->Close("user");
    h->Close("user");
  }
};

// How long one measured run may take before the bench gives up on it.
constexpr auto kRunLimit = std::chrono::minutes(10);

[[noreturn]] void gaveUp(LinkPair& p, const char* what) {
  std::fprintf(stderr, "%s did not finish within %d minutes (messages dropped at the viewer: %llu, at the host: %llu)\n",
               what, static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(kRunLimit).count()),
               static_cast<unsigned long long>(p.v->Channel("files")->inboxForTesting().dropped),
               static_cast<unsigned long long>(p.h->Channel("files")->inboxForTesting().dropped));
  std::exit(1);
}

// The link alone: pieces of the engine's size and pacing, host to viewer.
// The viewer acknowledges as the engine's receiver does, and the host waits
// for room in the same window: without it, a viewer thread kept off the CPU
// for a moment lets its inbox overflow, and what it drops never arrives.
double linkMBs(LinkPair& p) {
  struct Counts {
    std::atomic<int64_t> got{0}, acked{0};
    int64_t lastAck = 0;  // the viewer's thread only
    tazu::Event all;
  };
  auto c = std::make_shared<Counts>();
  auto* back = p.v->Channel("files");
  p.atViewer.set([c, back](std::span<const uint8_t> d) {
    const int64_t got = c->got.fetch_add(static_cast<int64_t>(d.size())) + static_cast<int64_t>(d.size());
    if (got - c->lastAck >= kAckEvery || got >= static_cast<int64_t>(kRaw)) {
      c->lastAck = got;
      uint8_t ack[9] = {'A'};
      for (int i = 0; i < 8; ++i) ack[1 + i] = static_cast<uint8_t>(static_cast<uint64_t>(got) >> (56 - 8 * i));
      (void)back->send(std::span<const uint8_t>(ack), true);
    }
    if (got >= static_cast<int64_t>(kRaw)) c->all.set();
  });
  p.atHost.set([c](std::span<const uint8_t> d) {
    if (d.size() != 9 || d[0] != 'A') return;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | d[1 + i];
    c->acked.store(static_cast<int64_t>(v));
  });
  auto* out = p.h->Channel("files");
  std::vector<uint8_t> msg(5 + kPiece, 0x5a);
  const auto t0 = Steady::now();
  const auto deadline = t0 + kRunLimit;
  for (size_t sent = 0; sent < kRaw;) {
    if (Steady::now() > deadline) gaveUp(p, "the link alone");
    if (out->bufferedAmount() > kHighWater) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (static_cast<int64_t>(sent + msg.size()) - c->acked.load() > kWindow) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (!out->send(msg, true)) {
      std::fprintf(stderr, "send failed\n");
      std::exit(1);
    }
    sent += msg.size();
  }
  if (!c->all.wait(deadline)) gaveUp(p, "the link alone");
  double s = std::chrono::duration<double>(Steady::now() - t0).count();
  p.atViewer.set(nullptr);
  p.atHost.set(nullptr);
  return kRaw / s / 1e6;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

struct EngineRun {
  double mbs = 0;
  long rssBefore = 0, rssPeak = 0, rssAfter = 0;
  std::string state, error;
};

EngineRun engineMBs(LinkPair& p, const fs::path& dir) {
  fs::path src = dir / "src.bin";
  {
    // Sparse, so that making it costs nothing; every byte is still read,
    // hashed, sent, written and hashed again.
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, kFile) != 0) {
      std::perror("src.bin");
      std::exit(1);
    }
    ::close(fd);
  }
  Options ho;
  ho.Host = true;
  ho.Files = true;
  ho.Downloads = dir / "host-dl";
  Options vo;
  vo.Files = true;
  vo.Downloads = dir / "dl";

  tazu::Event finished;
  std::mutex mu;
  Event last;
  auto onViewer = [&](const Event& e) {
    if (e.State == "going") return;
    {
      std::lock_guard g(mu);
      last = e;
    }
    finished.set();
  };
  Transfer host(*p.h->Channel("files"), ho, nullptr);
  Transfer viewer(*p.v->Channel("files"), vo, onViewer);
  p.atHost.set([&](std::span<const uint8_t> d) { host.Handle(d); });
  p.atViewer.set([&](std::span<const uint8_t> d) { viewer.Handle(d); });

  EngineRun r;
  r.rssBefore = r.rssPeak = statusKiB("VmRSS:");
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      r.rssPeak = std::max(r.rssPeak, statusKiB("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto t0 = Steady::now();
  auto id = host.SendFile(src);
  if (!id) {
    std::fprintf(stderr, "send: %s\n", id.error().text().c_str());
    std::exit(1);
  }
  if (!finished.wait(t0 + kRunLimit)) gaveUp(p, "the file");
  double s = std::chrono::duration<double>(Steady::now() - t0).count();
  sampling = false;
  sampler.join();
  r.rssAfter = statusKiB("VmRSS:");
  r.mbs = kFile / s / 1e6;
  {
    std::lock_guard g(mu);
    r.state = last.State;
    r.error = last.Error;
    if (!last.Path.empty()) fs::remove(last.Path);
  }
  p.atHost.set(nullptr);
  p.atViewer.set(nullptr);
  fs::remove(src);
  return r;
}

void isolate() {
  if (::unshare(CLONE_NEWNET) != 0) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &req);
  }
  ::close(fd);
}

}  // namespace
}  // namespace tazu::files

int main() {
  using namespace tazu::files;
  isolate();
  char tmpl[] = "/var/tmp/files_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  LinkPair pair;
  double before = linkMBs(pair);
  EngineRun run = engineMBs(pair, dir);
  double after = linkMBs(pair);
  fs::remove_all(dir);
  double link = (before + after) / 2;
  std::printf("link alone (32 KiB pieces, 1 MiB high-water, 2 MiB window): %.1f MB/s before, %.1f MB/s after\n", before, after);
  std::printf("1 GiB file through the engines: %.1f MB/s, hash checked: %s%s%s\n", run.mbs, run.state.c_str(),
              run.error.empty() ? "" : ", ", run.error.c_str());
  std::printf("ratio file / link: %.2f (targets: >= 25 MB/s and >= 0.70)\n", run.mbs / link);
  std::printf("resident memory: %ld MiB before, %ld MiB at most during, %ld MiB after\n", run.rssBefore / 1024,
              run.rssPeak / 1024, run.rssAfter / 1024);
  return run.state == "done" ? 0 : 1;
}
