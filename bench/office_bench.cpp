// Office work streamed from a host to a viewer, per codec, over the real
// programs (remote.h): the host on a 1920x1080 Xvfb that the benchmark
// starts, the headless viewer (takeSnapshot with a settle time) in this
// process.
//
// The workload is a text window over the whole screen, driven by this
// process as another X client: 10 characters a second typed into it, a line
// scrolled off when the last line is full, and a 24-line wheel scroll every
// 6 s (down, then back up). It starts with the viewer's first picture and
// runs for 30 s; the viewer's picture is saved 1 s after it stops.
//
// Counters, measured in the one run:
//   kB_per_s   bytes on the "video" channel per second of the workload
//              (frame blocks and chunk headers, as the viewer received them)
//   cpu_pct    the host process's CPU time during the workload, in % of one core
//   frames     frames received during the workload
//   sharp_ms   from the end of the workload to the last frame received (the
//              sharp copy of the still screen)
//   psnr_dB    the viewer's picture 1 s after the workload against the
//              host's screen
//   after_B    bytes received in the last half second (after the sharp copy;
//              a still screen should cost nothing)
// and a last line per codec says which targets hold.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/png.h"
#include "app/snapshot.h"
#include "base/sync.h"
#include "capture/capture.h"
#include "codec/encode.h"
#include "codec/sample_picture.h"
#include "remote.h"
#include "xserver.h"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr auto kWork = 30s;       // the workload
constexpr auto kAfter = 1s;       // from its end to the saved picture
constexpr auto kCharEvery = 100ms;
constexpr auto kWheelEvery = 6s;
constexpr int kWheelLines = 24;

// The text window and its typist.
class Office {
 public:
  Office() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("office: no display");
    auto* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    uint32_t values[] = {0xffffff, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c_, win_);
    openFont();
    gc_ = xcb_generate_id(c_);
    uint32_t gcv[] = {0x202020, 0xffffff, font_, 0};
    xcb_create_gc(c_, gc_, win_,
                  XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT | XCB_GC_GRAPHICS_EXPOSURES, gcv);
    bar_ = xcb_generate_id(c_);
    uint32_t barv[] = {0x3a5f9a};
    xcb_create_gc(c_, bar_, win_, XCB_GC_FOREGROUND, barv);
    rows_ = (kHeight - kTop - 8) / lineH_;
    cols_ = std::min(100, (kWidth - 2 * kLeft) / charW_);
    reset();
  }
  ~Office() { xcb_disconnect(c_); }

  // A document of a screenful and a half, the caret at its end, all shown.
  void reset() {
    doc_.clear();
    for (int i = 0; i < rows_ * 3 / 2; ++i) doc_.push_back(prose(i));
    doc_.push_back("");
    top_ = static_cast<int>(doc_.size()) - rows_ + 6;
    col_ = 0;
    typed_ = 0;
    down_ = true;
    xcb_rectangle_t title{0, 0, kWidth, kTop - 6};
    xcb_poly_fill_rectangle(c_, win_, bar_, 1, &title);
    redraw(0, rows_);
    sync();
  }

  // The next character at the caret; a full line moves the caret to a new
  // one, and a caret below the window scrolls it a line.
  void type() {
    static const std::string kText =
        "Dear team, the figures for the third quarter are attached; please check the totals "
        "before Friday and send corrections to the usual address. ";
    const char ch = kText[typed_++ % kText.size()];
    if (col_ >= cols_) {
      doc_.push_back("");
      col_ = 0;
    }
    doc_.back().push_back(ch);
    ++col_;
    const int line = static_cast<int>(doc_.size()) - 1;
    if (line - top_ >= rows_) scroll(line - top_ - rows_ + 1);
    else if (line < top_) scroll(line - top_);
    const int row = line - top_;
    xcb_image_text_8(c_, 1, win_, gc_, static_cast<int16_t>(kLeft + (col_ - 1) * charW_),
                     static_cast<int16_t>(kTop + row * lineH_ + ascent_), &ch);
    xcb_flush(c_);
  }

  // A wheel scroll of kWheelLines: down, then back up the next time.
  void wheel() {
    scroll(down_ ? kWheelLines : -kWheelLines);
    down_ = !down_;
    xcb_flush(c_);
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  static constexpr int kTop = 40, kLeft = 24;

  void openFont() {
    for (const char* name : {"-*-nimbus mono ps-regular-r-normal--17-*-*-*-m-*-iso8859-1", "fixed"}) {
      xcb_font_t f = xcb_generate_id(c_);
      if (xcb_generic_error_t* e =
              xcb_request_check(c_, xcb_open_font_checked(c_, f, static_cast<uint16_t>(strlen(name)), name))) {
        std::free(e);
        continue;
      }
      auto* q = xcb_query_font_reply(c_, xcb_query_font(c_, f), nullptr);
      if (!q) continue;
      font_ = f;
      fontName_ = name;
      charW_ = std::max<int>(1, q->max_bounds.character_width);
      ascent_ = q->font_ascent;
      lineH_ = q->font_ascent + q->font_descent + 2;
      std::free(q);
      return;
    }
    throw std::runtime_error("office: no font");
  }

  static std::string prose(int i) {
    static const char* const kLines[] = {
        "Minutes of the planning meeting, 14 March: budget, hiring and the new office.",
        "1. The budget for the second half stays at 412,000 EUR; travel is cut by 8 %.",
        "2. Two developers start in May; interviews are on Tuesdays and Thursdays.",
        "3. The move to the new office is planned for the last week of June.",
        "Action items: Anna sends the floor plan, Ben books the movers, Chen updates the wiki.",
        "Open questions: parking (ask the landlord), the old printers (sell or recycle?).",
        "",
    };
    return kLines[i % 7];
  }

  // Moves the view by `lines` (positive: further down the document).
  void scroll(int lines) {
    top_ += lines;
    const int n = std::abs(lines);
    if (n >= rows_) {
      redraw(0, rows_);
      return;
    }
    const int16_t keep = static_cast<int16_t>((rows_ - n) * lineH_);
    if (lines > 0) {
      xcb_copy_area(c_, win_, win_, gc_, kLeft, static_cast<int16_t>(kTop + n * lineH_), kLeft, kTop,
                    static_cast<uint16_t>(kWidth - kLeft), static_cast<uint16_t>(keep));
      redraw(rows_ - n, rows_);
    } else {
      xcb_copy_area(c_, win_, win_, gc_, kLeft, kTop, kLeft, static_cast<int16_t>(kTop + n * lineH_),
                    static_cast<uint16_t>(kWidth - kLeft), static_cast<uint16_t>(keep));
      redraw(0, n);
    }
  }

  // Draws rows [from, to) of the view from the document.
  void redraw(int from, int to) {
    xcb_clear_area(c_, 0, win_, 0, static_cast<int16_t>(kTop + from * lineH_), kWidth,
                   static_cast<uint16_t>((to - from) * lineH_));
    for (int row = from; row < to; ++row) {
      const int line = top_ + row;
      if (line < 0 || line >= static_cast<int>(doc_.size()) || doc_[line].empty()) continue;
      const std::string& t = doc_[line];
      xcb_image_text_8(c_, static_cast<uint8_t>(std::min<size_t>(t.size(), 255)), win_, gc_, kLeft,
                       static_cast<int16_t>(kTop + row * lineH_ + ascent_), t.data());
    }
  }

  xcb_connection_t* c_;
  xcb_window_t win_ = 0;
  xcb_font_t font_ = 0;
  xcb_gcontext_t gc_ = 0, bar_ = 0;
  std::string fontName_;
  int charW_ = 6, ascent_ = 10, lineH_ = 15;
  int rows_ = 0, cols_ = 0;
  std::vector<std::string> doc_;
  int top_ = 0;   // document line shown in the first row
  int col_ = 0;   // characters in the caret's line
  size_t typed_ = 0;
  bool down_ = true;
};

bench::Remote* host = nullptr;

// The figures of each codec's run, for the closing verdict.
struct Figures {
  double kBps = 0, cpuPct = 0, psnr = 0, sharpMs = 0;
  size_t after = 0;
};
std::map<codec::Codec, Figures> results;
Office* office = nullptr;

// What the viewer received, with arrival times.
struct Arrival {
  Clk::time_point at;
  size_t bytes;
};

size_t channelBytes(const codec::EncodedFrame& f) {
  const size_t block = codec::kBlockHeader + f.Data.size();
  return block + (block + codec::kChunkData - 1) / codec::kChunkData * codec::kChunkHeader;
}

void Workload(benchmark::State& state, codec::Codec which) {
  if (which != codec::Codec::Tiles) {
    auto have = codec::Available();
    if (std::ranges::find(have, which) == have.end()) {
      state.SkipWithError("encoder library not available here");
      return;
    }
  }
  for (auto _ : state) {
    office->reset();
    const std::string name = "viewer-" + std::string(codec::String(which));
    auto app = host->viewer(name);

    std::mutex mu;
    std::vector<Arrival> arrivals;
    Event first;
    app::SnapshotRequest req{.id = host->id(),
                             .password = bench::Remote::kPassword,
                             .out = host->dir() / name / "settled.png",
                             .codec = std::string(codec::String(which)),
                             .settle = kWork + kAfter,
                             .onFrame = [&](const codec::EncodedFrame& f) {
                               std::lock_guard g(mu);
                               arrivals.push_back({Clk::now(), channelBytes(f)});
                               first.set();
                             }};
    std::stop_source stop;
    Result<app::SnapshotResult> res = fail(Error("not run"));
    std::thread viewer([&] {
      res = app::takeSnapshot(*app, req, stop.get_token());
      first.set();  // also when it failed before any picture
    });

    // The workload starts with the first picture.
    first.wait();
    bool any = false;
    {
      std::lock_guard g(mu);
      any = !arrivals.empty();
    }
    if (!any) {
      viewer.join();
      state.SkipWithError(("no picture: " + (res ? std::string() : res.error().text())).c_str());
      return;
    }
    const auto start = Clk::now();
    const double cpu0 = bench::cpuSeconds(host->hostPid());
    auto nextChar = start + kCharEvery, nextWheel = start + kWheelEvery;
    while (Clk::now() < start + kWork) {
      const auto now = Clk::now();
      if (now >= nextWheel) {
        office->wheel();
        nextWheel += kWheelEvery;
      }
      if (now >= nextChar) {
        office->type();
        nextChar += kCharEvery;
      }
      std::this_thread::sleep_until(std::min({nextChar, nextWheel, start + kWork}));
    }
    office->sync();
    const auto end = Clk::now();
    const double cpu = bench::cpuSeconds(host->hostPid()) - cpu0;
    viewer.join();
    if (!res) {
      state.SkipWithError(res.error().text().c_str());
      return;
    }

    auto screen = capture::Displays();
    if (!screen) throw std::runtime_error(screen.error().text());
    auto src = capture::Open(screen->front());
    if (!src) throw std::runtime_error(src.error().text());
    auto pic = (*src)->Next(2s);
    if (!pic) throw std::runtime_error(pic.error().text());
    auto shown = app::readPNG(req.out);
    if (!shown) throw std::runtime_error(shown.error().text());
    const double psnr = codec::sample::psnr(**pic, *shown);
    (*src)->Close();

    size_t bytes = 0, frames = 0, after = 0;
    Clk::time_point last = end;
    const auto saved = start + kWork + kAfter;
    for (const Arrival& a : arrivals) {
      if (a.at >= start && a.at < end) bytes += a.bytes, ++frames;
      if (a.at >= end) last = std::max(last, a.at);
      if (a.at >= saved - 500ms) after += a.bytes;
    }
    const double secs = std::chrono::duration<double>(end - start).count();
    state.counters["kB_per_s"] = static_cast<double>(bytes) / 1000.0 / secs;
    state.counters["cpu_pct"] = 100.0 * cpu / secs;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["sharp_ms"] = std::chrono::duration<double, std::milli>(last - end).count();
    state.counters["psnr_dB"] = psnr;
    state.counters["after_B"] = static_cast<double>(after);
    results[which] = {static_cast<double>(bytes) / 1000.0 / secs, 100.0 * cpu / secs, psnr,
                      std::chrono::duration<double, std::milli>(last - end).count(), after};
  }
}

}  // namespace

int main(int argc, char** argv) {
  tazu::bench::XServer x(kWidth, kHeight);
  Office desk;
  bench::Remote h;
  office = &desk;
  host = &h;
  for (auto [name, c] : {std::pair{"Office/tiles", codec::Codec::Tiles},
                         {"Office/vp8", codec::Codec::VP8},
                         {"Office/h264", codec::Codec::H264}})
    benchmark::RegisterBenchmark(name, Workload, c)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The targets: sharp within 1 s of the last change (45 dB tiles, 40 dB
  // VP8 and H.264), nothing sent once still, office work at most 40 KB/s
  // with tiles (host CPU at most 10 % of a core) and 25 KB/s with VP8.
  for (const auto& [c, f] : results) {
    const bool tiles = c == codec::Codec::Tiles;
    std::vector<std::string> missed;
    if (f.psnr < (tiles ? 45 : 40) || f.sharpMs > 1000) missed.push_back("sharp picture");
    if (f.after > 0) missed.push_back("still screen sends nothing");
    if (tiles && f.kBps > 40) missed.push_back("<= 40 KB/s");
    if (tiles && f.cpuPct > 10) missed.push_back("host CPU <= 10 %");
    if (c == codec::Codec::VP8 && f.kBps > 25) missed.push_back("<= 25 KB/s");
    std::string verdict = missed.empty() ? "targets met" : "missed:";
    for (const auto& m : missed) verdict += " " + m + ";";
    std::printf("%-5s %6.1f KB/s, host CPU %4.1f %%, %5.1f dB %4.0f ms after the last change: %s\n",
                std::string(codec::String(c)).c_str(), f.kBps, f.cpuPct, f.psnr, f.sharpMs, verdict.c_str());
  }
  return 0;
}
