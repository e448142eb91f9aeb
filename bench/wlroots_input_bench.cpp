// Remote input from a viewer to a host on a wlroots desktop over the real
// programs (remote.h): the host on a 1920x1080 headless sway that the
// benchmark starts (as nobody, tests/support/sway.h), the viewer in this
// process. Each pointer move goes from App::Input over the link's "input"
// channel to the host, which injects it through its virtual pointer; the
// Wayland test client over the whole output notes when GTK hands it the
// motion. Every move goes to a pixel of its own, so each reported motion is
// matched to the move that made it.
//
//   Input/latency — 1,000 moves, 5 ms apart: latency from App::Input to
//                   the client's motion event, median and 99th percentile
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "base/json.h"
#include "remote.h"
#include "support/sway.h"
#include "support/wlclient.h"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kMargin = 10, kSpan = kWidth - 2 * kMargin;

int pixelX(size_t i) { return kMargin + static_cast<int>(i % kSpan); }
int pixelY(size_t i) { return kMargin + static_cast<int>(i / kSpan % (kHeight - 2 * kMargin)); }

app::App* viewer = nullptr;
bench::Session* connection = nullptr;
test::WlClient* client = nullptr;
size_t nextMove = 0;
double p50 = 0, p99 = 0;

// Seconds of CLOCK_MONOTONIC, the client's clock.
double monotonic(Clk::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

void Latency(benchmark::State& state) {
  for (auto _ : state) {
    const size_t n = 1000, first = nextMove, from = client->reports().size();
    nextMove += n;
    std::map<std::pair<int, int>, double> sent;  // pixel -> send time (s)
    const auto start = Clk::now();
    for (size_t k = 0; k < n; ++k) {
      std::this_thread::sleep_until(start + 5ms * static_cast<long>(k));
      const size_t i = first + k;
      Json ev = {{"t", "move"}, {"x", (pixelX(i) + 0.5) / (kWidth - 1)}, {"y", (pixelY(i) + 0.5) / (kHeight - 1)}};
      sent[{pixelX(i), pixelY(i)}] = monotonic(Clk::now());
      (void)viewer->Input(connection->sid(), ev);
    }
    // Until every move has come, or nothing more for 3 s.
    std::vector<double> ms;
    size_t seen = 0;
    for (auto since = Clk::now(); Clk::now() - since < 3s;) {
      std::this_thread::sleep_for(20ms);
      auto all = client->reports();
      ms.clear();
      for (size_t r = from; r < all.size(); ++r) {
        const Json& j = all[r];
        if (!j.value("motion", false)) continue;
        auto it = sent.find({int(j.value("x", -1.0)), int(j.value("y", -1.0))});
        if (it != sent.end()) ms.push_back((j.value("t", 0.0) - it->second) * 1000);
      }
      if (ms.size() != seen) seen = ms.size(), since = Clk::now();
      if (seen >= n) break;
    }
    std::sort(ms.begin(), ms.end());
    p50 = ms.empty() ? 0 : ms[ms.size() / 2];
    p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["sent"] = double(n);
    state.counters["seen"] = double(ms.size());
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
  }
}

}  // namespace

int main(int argc, char** argv) {
  test::Sway sway({{kWidth, kHeight, 0, 0}});
  // The host inherits this process's environment: the sway desktop only.
  for (auto [k, v] : sway.clientEnv()) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  test::WlClient c(sway.clientEnv(), true);
  if (!c.waitDrawn(kWidth, kHeight, 60s)) {
    std::fprintf(stderr, "the client did not come up:\n%s\n", c.err().c_str());
    return 1;
  }
  client = &c;
  bench::Remote r("control");
  auto app = r.viewer("viewer");
  bench::Session s(*app, r);
  viewer = app.get();
  connection = &s;
  // The host makes its devices with the first event, and the client binds
  // its pointer only once the seat has one: warm up until a move is seen.
  for (auto until = Clk::now() + 30s; Clk::now() < until;) {
    (void)viewer->Input(s.sid(), Json{{"t", "move"}, {"x", 0.001}, {"y", 0.001}});
    if (!c.waitFor([](const Json& j) { return j.value("motion", false); }, 200ms).is_null()) break;
    (void)viewer->Input(s.sid(), Json{{"t", "move"}, {"x", 0.002}, {"y", 0.002}});
  }

  benchmark::RegisterBenchmark("Input/latency", Latency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("Pointer moves from the link to a Wayland client on sway: median %.2f ms, p99 %.2f ms\n", p50, p99);
  return 0;
}
