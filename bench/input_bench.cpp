// Remote input from a viewer to the host's X desktop over the real programs
// (remote.h): the host on a 1920x1080 Xvfb that the benchmark starts, the
// viewer in this process. Each pointer move goes from App::Input (where the
// page's events enter) over the link's "input" channel to the host, which
// injects it with XTEST; a window of this process over the whole screen
// receives the resulting MotionNotify. Every move goes to a pixel of its
// own, so each X event is matched to the move that made it.
//
//   Input/latency      1,000 moves, 5 ms apart: latency from App::Input to
//                      the X event, median and 99th percentile
//   Input/rate:N       N moves a second for 2 s: moves injected per second,
//                      moves lost, latency median and p99 — the host keeps
//                      up while nothing is lost and the p99 stays low
//   Input/flood        20,000 moves sent at once: moves injected per second
//                      from the first send to the last X event
//
// The last line says whether the targets hold: at least 1,000 moves a second
// kept up with, and a median latency of at most 5 ms.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json.h"
#include "remote.h"
#include "xserver.h"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kMargin = 10, kSpan = kWidth - 2 * kMargin;

// The pixel of move i, and back.
int pixelX(size_t i) { return kMargin + static_cast<int>(i % kSpan); }
int pixelY(size_t i) { return kMargin + static_cast<int>(i / kSpan % (kHeight - 2 * kMargin)); }
size_t moveAt(int x, int y) { return static_cast<size_t>(y - kMargin) * kSpan + static_cast<size_t>(x - kMargin); }

// A window over the whole screen that notes when each move arrived.
class Watcher {
 public:
  Watcher() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("watcher: no display");
    auto* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    uint32_t values[] = {0xffffff, 1, XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, win_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    reader_ = std::jthread([this](std::stop_token) { read(); });
  }
  ~Watcher() {
    // Unblocks the reader: the connection's end ends its wait.
    xcb_destroy_window(c_, win_);
    xcb_flush(c_);
    ::shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
    reader_.join();
    xcb_disconnect(c_);
  }

  // Starts a phase of `n` moves numbered from `first`.
  void expect(size_t first, size_t n) {
    std::lock_guard g(mu_);
    first_ = first;
    got_.assign(n, Clk::time_point{});
    count_ = 0;
  }
  // When each move of the phase arrived (zero: not seen).
  std::vector<Clk::time_point> arrivals() {
    std::lock_guard g(mu_);
    return got_;
  }
  size_t count() {
    std::lock_guard g(mu_);
    return count_;
  }

 private:
  void read() {
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c_)) {
      const auto now = Clk::now();
      if ((ev->response_type & 0x7f) == XCB_MOTION_NOTIFY) {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
        std::lock_guard g(mu_);
        const size_t i = moveAt(m->root_x, m->root_y);
        if (m->root_x >= kMargin && m->root_y >= kMargin && i >= first_ && i - first_ < got_.size() &&
            got_[i - first_] == Clk::time_point{}) {
          got_[i - first_] = now;
          ++count_;
        }
      }
      std::free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t win_ = 0;
  std::mutex mu_;
  size_t first_ = 0;                    // guarded by mu_
  std::vector<Clk::time_point> got_;    // guarded by mu_
  size_t count_ = 0;                    // guarded by mu_
  std::jthread reader_;
};

bench::Remote* remote = nullptr;
app::App* viewer = nullptr;
bench::Session* connection = nullptr;
Watcher* watcher = nullptr;
size_t nextMove = 0;

struct Figures {
  size_t sent = 0, refused = 0, seen = 0;
  double p50 = 0, p99 = 0;    // ms
  double perSecond = 0;       // moves seen per second, first send to last arrival
};
double bestRate = 0;          // the highest rate kept up with
double latencyP50 = 1e9;

// Sends `n` moves, the i-th at start + i * gap (all at once for a zero gap),
// and waits until they have all arrived or 3 s have passed since the last.
Figures run(size_t n, Clk::duration gap) {
  const size_t first = nextMove;
  nextMove += n;
  watcher->expect(first, n);
  std::vector<Clk::time_point> sent(n);
  Figures f;
  const auto start = Clk::now();
  for (size_t k = 0; k < n; ++k) {
    if (gap > Clk::duration::zero()) std::this_thread::sleep_until(start + gap * static_cast<long>(k));
    const size_t i = first + k;
    Json ev = {{"t", "move"},
               {"x", (pixelX(i) + 0.5) / (kWidth - 1)},
               {"y", (pixelY(i) + 0.5) / (kHeight - 1)}};
    sent[k] = Clk::now();
    if (viewer->Input(connection->sid(), ev)) ++f.sent;
    else ++f.refused, sent[k] = Clk::time_point{};
  }
  // Until all have arrived, or nothing more for 3 s.
  for (auto [seen, since] = std::pair{watcher->count(), Clk::now()}; seen < f.sent && Clk::now() - since < 3s;) {
    std::this_thread::sleep_for(1ms);
    if (const size_t now = watcher->count(); now != seen) seen = now, since = Clk::now();
  }
  const auto got = watcher->arrivals();
  std::vector<double> ms;
  Clk::time_point lastArrival = start;
  for (size_t k = 0; k < n; ++k) {
    if (got[k] == Clk::time_point{} || sent[k] == Clk::time_point{}) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(got[k] - sent[k]).count());
    lastArrival = std::max(lastArrival, got[k]);
  }
  f.seen = ms.size();
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    f.perSecond = static_cast<double>(f.seen) / std::chrono::duration<double>(lastArrival - start).count();
  }
  return f;
}

void report(benchmark::State& state, const Figures& f) {
  state.counters["sent"] = static_cast<double>(f.sent);
  state.counters["lost"] = static_cast<double>(f.sent - f.seen);
  state.counters["refused"] = static_cast<double>(f.refused);
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["injected_per_s"] = f.perSecond;
}

void Latency(benchmark::State& state) {
  for (auto _ : state) {
    const Figures f = run(1000, 5ms);
    latencyP50 = f.p50;
    report(state, f);
  }
}

// Kept up with: nothing lost or refused, and no backlog building up.
constexpr double kKeptUpP99 = 50;  // ms

void Rate(benchmark::State& state) {
  const auto perSecond = state.range(0);
  for (auto _ : state) {
    const Figures f = run(static_cast<size_t>(2 * perSecond), std::chrono::nanoseconds(1'000'000'000 / perSecond));
    report(state, f);
    const bool keptUp = f.seen == f.sent && f.refused == 0 && f.p99 <= kKeptUpP99;
    state.counters["kept_up"] = keptUp ? 1 : 0;
    if (keptUp) bestRate = std::max(bestRate, static_cast<double>(perSecond));
  }
}

void Flood(benchmark::State& state) {
  for (auto _ : state) report(state, run(20000, Clk::duration::zero()));
}

}  // namespace

int main(int argc, char** argv) {
  tazu::bench::XServer x(kWidth, kHeight);
  Watcher w;
  bench::Remote r("control");
  auto app = r.viewer("viewer");
  bench::Session s(*app, r);
  remote = &r;
  viewer = app.get();
  connection = &s;
  watcher = &w;
  // The host opens its injector with the first event: one move, untimed.
  run(1, Clk::duration::zero());

  benchmark::RegisterBenchmark("Input/latency", Latency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int rate : {500, 1000, 2000, 4000})
    benchmark::RegisterBenchmark("Input/rate", Rate)->Arg(rate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Input/flood", Flood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("Highest rate kept up with: %.0f moves/s (target >= 1000); median latency %.2f ms (target <= 5): %s\n",
              bestRate, latencyP50, bestRate >= 1000 && latencyP50 <= 5 ? "targets met" : "targets NOT met");
  return 0;
}
