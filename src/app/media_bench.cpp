// The media relay's cost for a producer and its throughput to a page.
//
// FrameNoReader: what a viewer session pays per frame while no page reads
// (the relay must not even copy it). FrameQueued vs CopyOnly: the producer's
// cost of handing a 100 kB frame to a reading page, next to one plain copy
// of the same bytes — the ratio shows the relay copies once and does little
// else on the producer's thread. Stream: records per second from Frame to a
// client reading the HTTP response over loopback, in batches that stay below
// the queue bound (nothing dropped).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/media.h"

namespace {

using namespace tazu;

constexpr size_t kFrameBytes = 100 * 1000;

codec::EncodedFrame sampleFrame() {
  codec::EncodedFrame f;
  f.codec = codec::Codec::VP8;
  f.Width = 1920;
  f.Height = 1080;
  f.Data.assign(kFrameBytes, 0x5a);
  return f;
}

// A page: requests the stream and counts the body bytes it reads.
class Page {
 public:
  Page(const app::Media& m, const std::string& sid) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::string addr = m.addr();
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    std::string url = m.url(sid);
    std::string req = "GET " + url.substr(url.find("/media/")) + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::abort();
    reader_ = std::thread([this] {
      char buf[1 << 16];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        bytes_.fetch_add(static_cast<size_t>(n));
      }
    });
  }
  ~Page() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  size_t bytes() const { return bytes_.load(); }

 private:
  int fd_ = -1;
  std::atomic<size_t> bytes_{0};
  std::thread reader_;
};

bool waitFor(const app::Media& m, const std::string& sid) {
  for (int i = 0; i < 2000 && !m.reading(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return m.reading(sid);
}

void FrameNoReader(benchmark::State& state) {
  app::Media m;
  if (!m.start()) return state.SkipWithError("no listener");
  auto f = sampleFrame();
  for (auto _ : state) m.Frame("nobody", f);
}
BENCHMARK(FrameNoReader);

void CopyOnly(benchmark::State& state) {
  auto f = sampleFrame();
  for (auto _ : state) {
    Bytes r;
    r.reserve(5 + 6 + f.Data.size());
    r.resize(11);
    r.insert(r.end(), f.Data.begin(), f.Data.end());
    benchmark::DoNotOptimize(r.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(CopyOnly);

void FrameQueued(benchmark::State& state) {
  std::atomic<size_t> keys{0};
  app::Media m([&](const std::string&) { keys++; });
  if (!m.start()) return state.SkipWithError("no listener");
  Page page(m, "s1");
  if (!waitFor(m, "s1")) return state.SkipWithError("no reader");
  auto f = sampleFrame();
  for (auto _ : state) m.Frame("s1", f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  state.counters["dropped"] = static_cast<double>(keys.load() - 1) / static_cast<double>(state.iterations());
}
BENCHMARK(FrameQueued);

void Stream(benchmark::State& state) {
  app::Media m;
  if (!m.start()) return state.SkipWithError("no listener");
  Page page(m, "s1");
  if (!waitFor(m, "s1")) return state.SkipWithError("no reader");
  auto f = sampleFrame();
  constexpr int kBatch = 100;  // below the queue's 120: nothing is dropped
  const size_t perRecord = 5 + 6 + kFrameBytes;
  // On the wire each record is one chunk: hex size, CRLF, record, CRLF.
  char hexSize[32];
  const size_t perChunk = perRecord + static_cast<size_t>(std::snprintf(hexSize, sizeof hexSize, "%zx", perRecord)) + 4;
  while (page.bytes() == 0) std::this_thread::yield();  // the response head
  size_t want = page.bytes();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) m.Frame("s1", f);
    want += kBatch * perChunk;
    while (page.bytes() < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * perRecord));
}
BENCHMARK(Stream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
