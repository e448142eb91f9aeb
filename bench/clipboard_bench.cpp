// A 1 MB clipboard text from the viewer to the host and another back, over
// the real programs (remote.h): the host on one Xvfb, the viewer (in this
// process) with its clipboard on a second one. This process plays the user
// on both sides, with clipboard::Board connections of its own: it copies a
// text on one display and waits until the other display's clipboard has a
// new owner that hands out that text whole, as a paste there would.
//
//   Clipboard/local      copy on one display and paste the text on the same
//                        display: what X alone costs for 1 MB (INCR both ways)
//   Clipboard/roundtrip  5 rounds: viewer to host, then host to viewer, each
//                        from the copy to the whole text read on the other
//                        side. Median of each way and of the round trip, and
//                        the round trip over twice the local paste.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard.h"
#include "remote.h"
#include "xserver.h"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr size_t kText = 1000 * 1000;
constexpr int kRounds = 5;
constexpr auto kLimit = 20s;  // for one text to arrive

std::string hostDisplay, viewerDisplay;
double localMs = 0, roundTripMs = 1e9;

// 1 MB of text, different for each `n`, with some characters of more than
// one byte so that a text cut at the wrong place shows.
std::string text(int n) {
  std::string s;
  s.reserve(kText);
  const std::string line = "copy " + std::to_string(n) + ": Grüße, 日本語, ok\n";
  while (s.size() + line.size() <= kText) s += line;
  s.append(kText - s.size(), 'x');
  return s;
}

std::unique_ptr<clipboard::Board> board(const std::string& display) {
  auto b = clipboard::openBoard(display);
  if (!b) throw std::runtime_error(b.error().text());
  return std::move(*b);
}

double ms(Clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Copies `t` with `from` and waits until `to` reads it back whole; the time
// from the copy to the whole text on the other side.
double carry(clipboard::Board& from, clipboard::Board& to, const std::string& t, Clk::duration limit = kLimit) {
  to.waitChange(Duration::zero(), {});  // forget earlier owners
  const auto start = Clk::now();
  if (auto st = from.write(t); !st) throw std::runtime_error(st.error().text());
  for (const auto until = start + limit; Clk::now() < until;) {
    if (!to.waitChange(until - Clk::now(), {})) break;
    auto got = to.read();
    if (got && *got == t) return ms(Clk::now() - start);
  }
  throw std::runtime_error("the text did not arrive");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Local(benchmark::State& state) {
  auto copier = board(viewerDisplay), paster = board(viewerDisplay);
  for (auto _ : state) {
    std::vector<double> t;
    for (int i = 0; i < kRounds; ++i) t.push_back(carry(*copier, *paster, text(100 + i)));
    localMs = median(t);
    state.counters["paste_ms"] = localMs;
  }
}

void RoundTrip(benchmark::State& state) {
  bench::Remote remote("clipboard");
  auto viewer = remote.viewer("viewer");
  // The viewer's clipboard is on its own display.
  ::setenv("DISPLAY", viewerDisplay.c_str(), 1);
  bench::Session session(*viewer, remote);
  auto onViewer = board(viewerDisplay), onHost = board(hostDisplay);
  // Each side takes the text on its clipboard when its sync starts, a little
  // after admission: a short text goes through before the timed rounds.
  for (int i = 0;; ++i) {
    try {
      carry(*onViewer, *onHost, "warm-up " + std::to_string(i), 5s);
      break;
    } catch (const std::runtime_error&) {
      if (i == 2) throw;
    }
  }
  for (auto _ : state) {
    std::vector<double> there, back, round;
    for (int i = 0; i < kRounds; ++i) {
      there.push_back(carry(*onViewer, *onHost, text(2 * i)));
      back.push_back(carry(*onHost, *onViewer, text(2 * i + 1)));
      round.push_back(there.back() + back.back());
    }
    roundTripMs = median(round);
    state.counters["to_host_ms"] = median(there);
    state.counters["to_viewer_ms"] = median(back);
    state.counters["roundtrip_ms"] = roundTripMs;
    state.counters["over_local"] = localMs > 0 ? roundTripMs / (2 * localMs) : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tazu::bench::XServer forViewer(640, 480);
  viewerDisplay = forViewer.display();
  tazu::bench::XServer forHost(640, 480);  // $DISPLAY: the host starts on it
  hostDisplay = forHost.display();
  benchmark::RegisterBenchmark("Clipboard/local", Local)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Clipboard/roundtrip", RoundTrip)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("Clipboard round trip of 1 MB: %.0f ms (each way a copy there to the whole text here; "
              "a local paste %.0f ms)\n",
              roundTripMs, localMs);
  return 0;
}
