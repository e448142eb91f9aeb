// Capture on GNOME's Wayland desktop (headless mutter, 1920x1080), one run:
//   per frame — the process's CPU time per picture handed out by our source
//               against a bare pw_stream reader on the same node that only
//               copies each buffer out, both while the pointer moves (every
//               move makes the compositor send a frame); the mover's own
//               cost, measured alone in the same rounds, is taken off both.
//   still     — the process's CPU use while Next waits on a still screen.
// Rounds alternate (mover alone, ours, bare) so all see the same load.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stop_token>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/mutter/mutter.h"
#include "gnome.h"

namespace {

using namespace std::chrono_literals;
using namespace tazu;

constexpr int kW = 1920, kH = 1080;
constexpr auto kPhase = 3s;
constexpr int kRounds = 3;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The bare reader: a stream on `node` whose process callback copies each
// buffer out and gives it back.
struct Bare {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook hook{};
  std::vector<uint8_t> copy = std::vector<uint8_t>(size_t(kW) * kH * 4);
  std::atomic<long> frames{0};

  static void onProcess(void* self) {
    auto* b = static_cast<Bare*>(self);
    while (pw_buffer* buf = pw_stream_dequeue_buffer(b->stream)) {
      spa_data& d = buf->buffer->datas[0];
      if (d.data && d.chunk && d.chunk->size > 0) {
        std::memcpy(b->copy.data(), static_cast<uint8_t*>(d.data) + d.chunk->offset,
                    std::min<size_t>(d.chunk->size, b->copy.size()));
        ++b->frames;
      }
      pw_stream_queue_buffer(b->stream, buf);
    }
  }

  explicit Bare(uint32_t node) {
    loop = pw_thread_loop_new("bare", nullptr);
    pw_context* ctx = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    pw_thread_loop_start(loop);
    pw_thread_loop_lock(loop);
    pw_core* core = pw_context_connect(ctx, nullptr, 0);
    stream = pw_stream_new(core, "bare", pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", nullptr));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = onProcess;
      return e;
    }();
    pw_stream_add_listener(stream, &hook, &events, this);
    uint8_t buf[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    spa_rectangle size{kW, kH};
    spa_fraction rate{0, 1}, maxRate{1000, 1};
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate, &maxRate)))};
    pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                      1);
    pw_thread_loop_unlock(loop);
  }
  ~Bare() {
    pw_thread_loop_lock(loop);
    pw_stream_destroy(stream);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_thread_loop_destroy(loop);
  }
};

}  // namespace

int main() {
  bench::Gnome g(kW, kH);
  const capture::Display d{.ID = "Meta-0", .Name = "Screen 1", .Width = kW, .Height = kH, .Primary = true};
  auto session = capture::mutter::Session::Shared("Meta-0");
  if (!session) {
    std::fprintf(stderr, "no session: %s\n", session.error().text().c_str());
    return 1;
  }
  const uint32_t node = (*session)->stream("Meta-0")->node;
  const std::string path = (*session)->stream("Meta-0")->path;
  // Moves the pointer round a circle, a step every 5 ms.
  std::atomic<bool> moving{false};
  std::jthread mover([&](std::stop_token stop) {
    double a = 0;
    while (!stop.stop_requested()) {
      if (moving) {
        a += 0.05;
        auto r = (*session)->call("NotifyPointerMotionAbsolute",
                                  g_variant_new("(sdd)", path.c_str(), kW * (0.5 + 0.3 * std::cos(a)),
                                                kH * (0.5 + 0.3 * std::sin(a))));
        if (r) g_variant_unref(*r);
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  double moverCpu = 0, oursCpu = 0, bareCpu = 0;
  long oursFrames = 0, bareFrames = 0;
  moving = true;
  for (int round = 0; round < kRounds; ++round) {
    double c0 = cpuSeconds();
    std::this_thread::sleep_for(kPhase);
    moverCpu += cpuSeconds() - c0;

    auto src = capture::mutter::open(d, {});
    if (!src) {
      std::fprintf(stderr, "no source: %s\n", src.error().text().c_str());
      return 1;
    }
    // The first picture comes when the stream has started.
    while (!(*src)->Next(1s)) {
    }
    c0 = cpuSeconds();
    for (auto end = std::chrono::steady_clock::now() + kPhase; std::chrono::steady_clock::now() < end;)
      if ((*src)->Next(100ms)) ++oursFrames;
    oursCpu += cpuSeconds() - c0;
    (*src)->Close();

    {
      Bare bare(node);
      while (bare.frames == 0) std::this_thread::sleep_for(10ms);
      const long f0 = bare.frames;
      c0 = cpuSeconds();
      std::this_thread::sleep_for(kPhase);
      bareCpu += cpuSeconds() - c0;
      bareFrames += bare.frames - f0;
    }
  }
  moving = false;
  const double moverPerPhase = moverCpu / kRounds;
  const double ours = (oursCpu - moverPerPhase * kRounds) / double(std::max(1L, oursFrames));
  const double bare = (bareCpu - moverPerPhase * kRounds) / double(std::max(1L, bareFrames));
  std::printf("per frame 1920x1080: ours %.3f ms (%ld frames), bare pw_stream %.3f ms (%ld frames), ratio %.2f\n",
              ours * 1e3, oursFrames, bare * 1e3, bareFrames, ours / bare);

  // A still screen: the source waits and nothing arrives.
  auto src = capture::mutter::open(d, {});
  if (!src) return 1;
  while (true) {
    auto pic = (*src)->Next(500ms);
    if (!pic && pic.error().is(capture::kScreenUnchanged)) break;
  }
  long pictures = 0;
  const double c0 = cpuSeconds();
  const auto w0 = std::chrono::steady_clock::now();
  for (auto end = w0 + kPhase; std::chrono::steady_clock::now() < end;)
    if ((*src)->Next(100ms)) ++pictures;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::printf("still screen: %.2f%% of a core over %.1f s, %ld pictures\n", 100 * (cpuSeconds() - c0) / wall, wall,
              pictures);
  (*src)->Close();
  mover.request_stop();
  mover.join();
  return 0;
}
