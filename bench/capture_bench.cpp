// Screen capture on a 1920x1080 Xvfb that the benchmark starts itself.
//
// Each benchmark times our code and a bare reference in the same loop, one
// after the other, so both see the same machine load; the counters give both
// medians and their ratio (ours / bare).
//   Grab/full    — one full-monitor copy into the picture (SHM copy plus the
//                  pass that sets alpha) against a bare xcb_shm_get_image.
//   Grab/box     — the same for a 200x200 area, what a moving box costs.
//   Change       — from another client's drawing to Next returning the
//                  picture that shows it, against a bare DAMAGE listener
//                  woken by the same drawing.
#include <benchmark/benchmark.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "capture/capture.h"
#include "capture/x11/x11.h"
#include "xserver.h"

namespace {

using namespace tazu;
using namespace tazu::capture;
using Clk = std::chrono::steady_clock;

double ms(Clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

template <class T>
void check(const Result<T>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}
void check(const Status& s) {
  if (!s) throw std::runtime_error(s.error().text());
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& bare) {
  double o = median(ours), b = median(bare);
  state.counters["ours_ms"] = o;
  state.counters["bare_ms"] = b;
  state.counters["ratio"] = b > 0 ? o / b : 0;
}

// Our grab step against a bare SHM copy of the same area.
void Grab(benchmark::State& state, int w, int h) {
  auto conn = x11::Conn::open();
  check(conn);
  x11::ShmImage ours, bare;
  check(ours.reserve(conn->get(), size_t(w) * h * 4));
  check(bare.reserve(conn->get(), size_t(w) * h * 4));
  Frame frame;
  x11::resize(frame, w, h, false);
  const x11::Rect area{0, 0, w, h};
  std::vector<double> o, b;
  bool bareFirst = true;
  for (auto _ : state) {
    // Alternate the order, so neither always finds the caches warmed by the other.
    Clk::duration tb{}, to{};
    for (int k = 0; k < 2; ++k) {
      auto t0 = Clk::now();
      if ((k == 0) == bareFirst) {
        check(bare.get(conn->get(), conn->root(), area));
        tb = Clk::now() - t0;
      } else {
        check(ours.get(conn->get(), conn->root(), area));
        x11::blit(frame, ours.data(), area);
        to = Clk::now() - t0;
      }
    }
    bareFirst = !bareFirst;
    benchmark::DoNotOptimize(frame.Pix.data());
    b.push_back(ms(tb));
    o.push_back(ms(to));
    state.SetIterationTime(std::chrono::duration<double>(to).count());
  }
  report(state, o, b);
}

// Another client with one window whose colour it changes.
class Painter {
 public:
  Painter() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("painter: no display");
    auto* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    uint32_t values[] = {0x202020, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, 800, 400, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win_);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, win_, 0, nullptr);
    sync();
  }
  ~Painter() { xcb_disconnect(c_); }
  // Fills the window with `rgb` and sends the request without waiting.
  void paint(uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{0, 0, 64, 64};
    xcb_poly_fill_rectangle(c_, win_, gc_, 1, &r);
    xcb_flush(c_);
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_window_t win_;
  xcb_gcontext_t gc_;
};

// The bare reference of change detection: a DAMAGE object on the root and a
// blocking wait for its notify.
class DamageListener {
 public:
  DamageListener() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("listener: no display");
    auto* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    std::free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
    notify_ = xcb_get_extension_data(c_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    damage_ = xcb_generate_id(c_);
    xcb_damage_create(c_, damage_, s->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_flush(c_);
  }
  ~DamageListener() { xcb_disconnect(c_); }
  void waitNotify() {
    for (;;) {
      auto* ev = xcb_wait_for_event(c_);
      if (!ev) throw std::runtime_error("listener: connection lost");
      bool hit = (ev->response_type & 0x7f) == notify_;
      std::free(ev);
      if (hit) break;
    }
    xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_damage_damage_t damage_;
  uint8_t notify_;
};

void Change(benchmark::State& state) {
  auto all = Displays();
  check(all);
  auto src = Open(all->front());
  check(src);
  check((*src)->Next(std::chrono::milliseconds(0)));
  Painter painter;
  DamageListener listener;
  uint32_t colour = 0x100000;
  std::vector<double> o, b;
  // Picture coordinates of the painted window's middle.
  const size_t at = (432u * 1920u + 832u) * 4u;
  for (auto _ : state) {
    colour += 0x010203;
    auto t0 = Clk::now();
    painter.paint(colour & 0xffffff);
    listener.waitNotify();
    auto t1 = Clk::now();
    // Both were woken by the same drawing; drain our source's report of it.
    (void)(*src)->Next(std::chrono::milliseconds(200));

    colour += 0x010203;
    const uint32_t want = (colour & 0xffffff) | 0xff000000u;
    auto t2 = Clk::now();
    painter.paint(colour & 0xffffff);
    for (;;) {
      auto r = (*src)->Next(std::chrono::milliseconds(200));
      if (!r && !r.error().is(kScreenUnchanged)) throw std::runtime_error(r.error().text());
      if (!r) continue;
      uint32_t px;
      std::memcpy(&px, (*r)->Pix.data() + at, 4);
      if (px == want) break;
    }
    auto t3 = Clk::now();
    listener.waitNotify();  // its report of the second drawing
    b.push_back(ms(t1 - t0));
    o.push_back(ms(t3 - t2));
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  report(state, o, b);
}

}  // namespace

int main(int argc, char** argv) {
  tazu::bench::XServer x(1920, 1080);
  benchmark::RegisterBenchmark("Grab/full_1920x1080", Grab, 1920, 1080)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RegisterBenchmark("Grab/box_200x200", Grab, 200, 200)
      ->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1);
  benchmark::RegisterBenchmark("Change/64x64_paint_to_picture", Change)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
