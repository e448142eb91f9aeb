// The host's video pipeline on a 1920x1080 Xvfb that the benchmark starts:
// a 200x200 box moves across a desktop-like screen, and every round moves it,
// waits for the change-driven source's picture, encodes it with Stream::Frame
// and cuts it into chunk messages — what a host session does per picture,
// short of sending.
//
// The stream paces itself to the rate's frame interval (1/30 s); it runs on a
// fake clock moved by one interval per round, so the loop shows how fast the
// pipeline itself can go. The first picture (a key frame) is taken before
// timing starts.
//
// Counters: fps (rounds per second of real time); cpu_ms (this process's CPU
// time per round, all threads — on a loaded machine fps falls while this
// stays put); kB per frame; and the share of rounds that produced a frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/clock.h"
#include "capture/capture.h"
#include "codec/encode.h"
#include "xserver.h"

namespace {

using namespace tazu;
using Clk = std::chrono::steady_clock;

double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Another client: a static desktop of coloured panels and a box it moves.
class Desktop {
 public:
  Desktop() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("desktop: no display");
    auto* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    // Panels with stripes, so the encoders see edges and not a flat screen.
    for (int i = 0; i < 6; ++i) {
      uint32_t colour = 0x204060u + static_cast<uint32_t>(i) * 0x182430u;
      auto w = window(s, 40 + i * 300, 60 + (i % 2) * 380, 280, 600, colour & 0xffffff);
      xcb_gcontext_t gc = xcb_generate_id(c_);
      uint32_t fg = 0xf0f0f0;
      xcb_create_gc(c_, gc, w, XCB_GC_FOREGROUND, &fg);
      for (int y = 10; y < 600; y += 14) {
        xcb_rectangle_t line{10, static_cast<int16_t>(y), static_cast<uint16_t>(60 + (y * 7) % 200), 6};
        xcb_poly_fill_rectangle(c_, w, gc, 1, &line);
      }
      xcb_free_gc(c_, gc);
    }
    box_ = window(s, x_, y_, 200, 200, 0xd04020);
    xcb_gcontext_t gc = xcb_generate_id(c_);
    uint32_t fg = 0x2040d0;
    xcb_create_gc(c_, gc, box_, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t inner{40, 40, 120, 120};
    xcb_poly_fill_rectangle(c_, box_, gc, 1, &inner);
    xcb_free_gc(c_, gc);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Desktop() { xcb_disconnect(c_); }

  // Moves the box a step, bouncing off the edges; sends without waiting.
  void step() {
    x_ += dx_;
    y_ += dy_;
    if (x_ < 0 || x_ + 200 > 1920) dx_ = -dx_, x_ += 2 * dx_;
    if (y_ < 0 || y_ + 200 > 1080) dy_ = -dy_, y_ += 2 * dy_;
    uint32_t values[] = {static_cast<uint32_t>(x_), static_cast<uint32_t>(y_)};
    xcb_configure_window(c_, box_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(c_);
  }

 private:
  xcb_window_t window(xcb_screen_t* s, int x, int y, int w, int h, uint32_t colour) {
    xcb_window_t win = xcb_generate_id(c_);
    uint32_t values[] = {colour, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, s->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win);
    return win;
  }

  xcb_connection_t* c_;
  xcb_window_t box_ = 0;
  int x_ = 100, y_ = 100, dx_ = 12, dy_ = 7;
};

void Pipeline(benchmark::State& state, codec::Codec which) {
  if (which != codec::Codec::Tiles) {
    auto have = codec::Available();
    if (std::ranges::find(have, which) == have.end()) {
      state.SkipWithError("encoder library not available here");
      return;
    }
  }
  auto displays = capture::Displays();
  if (!displays) throw std::runtime_error(displays.error().text());
  auto src = capture::Open(displays->front());
  if (!src) throw std::runtime_error(src.error().text());
  Desktop desk;
  FakeClock clock;
  codec::Rate rate(clock);
  codec::Stream stream(which, rate, clock);

  // One round: move, wait for the picture, encode and cut it.
  size_t bytes = 0, frames = 0, rounds = 0;
  auto round = [&] {
    desk.step();
    const capture::Frame* pic = nullptr;
    while (!pic) {
      auto r = (*src)->Next(std::chrono::milliseconds(200));
      if (r) pic = *r;
      else if (!r.error().is(capture::kScreenUnchanged)) throw std::runtime_error(r.error().text());
    }
    clock.advance(std::chrono::nanoseconds(std::chrono::seconds(1)) / rate.FPS() + 1ms);
    auto msgs = stream.Frame(*pic, 0);
    if (msgs) {
      for (auto& m : *msgs) bytes += m.size();
      frames += msgs->empty() ? 0 : 1;
    } else if (!msgs.error().is(codec::kFrameSkipped)) {
      throw std::runtime_error(msgs.error().text());
    }
    ++rounds;
  };
  for (int i = 0; i < 3; ++i) round();  // key frame and warm-up, untimed
  bytes = frames = rounds = 0;
  auto start = Clk::now();
  double cpuStart = processCpuSeconds();
  for (auto _ : state) round();
  double secs = std::chrono::duration<double>(Clk::now() - start).count();
  double cpu = processCpuSeconds() - cpuStart;
  state.counters["fps"] = secs > 0 ? static_cast<double>(rounds) / secs : 0;
  state.counters["cpu_ms"] = rounds ? cpu * 1000.0 / static_cast<double>(rounds) : 0;
  state.counters["kB_per_frame"] = frames ? static_cast<double>(bytes) / 1000.0 / static_cast<double>(frames) : 0;
  state.counters["sent_share"] = rounds ? static_cast<double>(frames) / static_cast<double>(rounds) : 0;
  (*src)->Close();
  stream.Close();
}

}  // namespace

int main(int argc, char** argv) {
  tazu::bench::XServer x(1920, 1080);
  for (auto [name, c] : {std::pair{"Pipeline/tiles", codec::Codec::Tiles},
                         {"Pipeline/vp8", codec::Codec::VP8},
                         {"Pipeline/h264", codec::Codec::H264}})
    benchmark::RegisterBenchmark(name, Pipeline, c)
        ->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
