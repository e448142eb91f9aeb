// Screen capture on a 1920x1080 headless sway (pixman) that the benchmark
// starts itself (as nobody, tests/support/sway.h).
//
//   Copy/full — one whole picture of the output: our source (capture_output,
//               the buffer offer, copy into shared memory, ready, and the
//               copy into the picture with alpha set) against a bare
//               screencopy client doing the same protocol steps into a
//               buffer of its own and touching nothing after. Both in the
//               same loop, one after the other, so both see the same load.
//               Counters: medians of wall time per picture and of this
//               process's CPU time per picture, and the ratios ours / bare.
//
// The last line says whether the target holds: ours costs at most 1.2x the
// bare client's wall time per picture.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "capture/capture.h"
#include "capture/wlroots/wayland.h"
#include "capture/wlroots/wlroots.h"
#include "screencopy-client.h"
#include "support/sway.h"

namespace {

using namespace tazu;
using namespace tazu::capture;
using Clk = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;

double ms(Clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// The bare client: the protocol's steps and nothing more.
class Bare {
 public:
  explicit Bare(const std::string& display) {
    auto c = wlroots::Conn::open("bench", display);
    if (!c) throw std::runtime_error(c.error().text());
    conn_ = std::move(*c);
    manager_ = static_cast<zwlr_screencopy_manager_v1*>(conn_->bind(&zwlr_screencopy_manager_v1_interface, 3));
    shm_ = static_cast<wl_shm*>(conn_->bind(&wl_shm_interface, 1));
    if (!manager_ || !shm_ || conn_->outputs().empty()) throw std::runtime_error("bare: no screencopy");
    output_ = conn_->outputs().front()->output;
  }

  void copy() {
    state_ = 0;
    auto* frame = zwlr_screencopy_manager_v1_capture_output(manager_, 1, output_);
    static const zwlr_screencopy_frame_v1_listener listener = {
        .buffer = [](void* d, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
          auto* b = static_cast<Bare*>(d);
          b->format_ = format, b->w_ = int(w), b->h_ = int(h), b->stride_ = int(stride);
        },
        .flags = [](void*, zwlr_screencopy_frame_v1*, uint32_t) {},
        .ready = [](void* d, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) { static_cast<Bare*>(d)->state_ = 2; },
        .failed = [](void* d, zwlr_screencopy_frame_v1*) { static_cast<Bare*>(d)->state_ = 3; },
        .damage = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
        .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
        .buffer_done = [](void* d, zwlr_screencopy_frame_v1*) { static_cast<Bare*>(d)->state_ = 1; },
    };
    zwlr_screencopy_frame_v1_add_listener(frame, &listener, this);
    waitFor(1);
    if (!buffer_) makeBuffer();
    zwlr_screencopy_frame_v1_copy(frame, buffer_);
    waitFor(2);
    zwlr_screencopy_frame_v1_destroy(frame);
  }

 private:
  void waitFor(int state) {
    auto until = Clk::now() + std::chrono::seconds(10);
    auto r = conn_->wait([&] { return state_ >= state; }, [&] { return Duration(until - Clk::now()); });
    if (!r || !*r || state_ == 3) throw std::runtime_error("bare: the copy did not come");
  }
  void makeBuffer() {
    const size_t size = size_t(stride_) * size_t(h_);
    int fd = ::memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) throw std::runtime_error("memfd");
    mem_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, int32_t(size));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, w_, h_, stride_, format_);
    wl_shm_pool_destroy(pool);
    ::close(fd);
  }

  std::unique_ptr<wlroots::Conn> conn_;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_output* output_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  void* mem_ = nullptr;
  uint32_t format_ = 0;
  int w_ = 0, h_ = 0, stride_ = 0;
  int state_ = 0;
};

test::Sway* sway = nullptr;
double wallRatio = 0;

void Full(benchmark::State& state) {
  Bare bare(sway->display());
  // Plain copies as fast as they come: the paced source at a rate it never waits for.
  auto src = wlroots::open({.ID = "HEADLESS-1"}, {.fps = 100000, .changeDriven = false}, sway->display());
  if (!src) throw std::runtime_error(src.error().text());
  std::vector<double> oursWall, bareWall, oursCpu, bareCpu;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clk::now();
      double c0 = threadCpuMs();
      auto pic = (*src)->Next(std::chrono::seconds(10));
      if (!pic) throw std::runtime_error(pic.error().text());
      if ((*pic)->Width != kWidth) throw std::runtime_error("a picture of the wrong size");
      oursCpu.push_back(threadCpuMs() - c0);
      oursWall.push_back(ms(Clk::now() - t0));
      t0 = Clk::now();
      c0 = threadCpuMs();
      bare.copy();
      bareCpu.push_back(threadCpuMs() - c0);
      bareWall.push_back(ms(Clk::now() - t0));
    }
  }
  const double ow = median(oursWall), bw = median(bareWall), oc = median(oursCpu), bc = median(bareCpu);
  state.counters["ours_ms"] = ow;
  state.counters["bare_ms"] = bw;
  state.counters["ratio"] = bw > 0 ? ow / bw : 0;
  state.counters["ours_cpu_ms"] = oc;
  state.counters["bare_cpu_ms"] = bc;
  wallRatio = bw > 0 ? ow / bw : 0;
}

}  // namespace

int main(int argc, char** argv) {
  test::Sway s({{kWidth, kHeight, 0, 0}});
  sway = &s;
  benchmark::RegisterBenchmark("Copy/full", Full)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("Capture of a 1920x1080 output: %.2fx the bare screencopy client's time per picture (target <= 1.2): %s\n",
              wallRatio, wallRatio > 0 && wallRatio <= 1.2 ? "target met" : "target NOT met");
  return 0;
}
