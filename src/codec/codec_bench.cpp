// The encoders against the bare library calls they wrap, on 1920 × 1080
// desktop-like pictures, with the ratios computed from this one run.
//
//   tiles key frame         TileEncoder::Encode, key          vs one tjCompress2 of the frame
//   tiles one tile          Encode with one 64 × 64 tile changed
//                           vs tjCompress2 of that tile (and vs tile + change detection)
//   VP8 / H.264 P frame     encodeI420 of a converted picture vs the library's own encode
//                           call on the same I420 input (conversion outside the timing)
//   conversion              I420::fromBGRA (libyuv) vs the plain formula
//   change detection        rows first (changedTiles) vs tile by tile (differs),
//                           identical pictures: the worst case, every byte compared
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/h264.h"
#include "codec/sample_picture.h"
#include "codec/tiles.h"
#include "codec/vpx.h"
#include "codec/yuv.h"

namespace tazu::codec {
namespace {

constexpr int W = 1920, H = 1080;
constexpr int kKbps = 4000;

const capture::Frame& desktop() {
  static const capture::Frame f = sample::desktop(W, H, 21);
  return f;
}

// The same compression settings as the tile encoder.
struct BareJpeg {
  tjhandle tj = tjInitCompress();
  ByteBuf out;
  ~BareJpeg() { tjDestroy(tj); }
  size_t compress(const capture::Frame& f, int x, int y, int w, int h, int quality) {
    unsigned long bound = tjBufSize(w, h, TJSAMP_420);
    out.reserve(bound);
    unsigned char* p = out.data();
    unsigned long size = bound;
    tjCompress2(tj, f.Pix.data() + size_t(y) * f.Stride + size_t(x) * 4, w, f.Stride, h, TJPF_BGRX,
                &p, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC);
    return size;
  }
};

void BM_TilesKeyFrame(benchmark::State& state) {
  TileEncoder e(kKbps);
  const auto& pic = desktop();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = e.Encode(pic, 1, true);
    bytes = r->data.size();
  }
  state.counters["kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_TilesKeyFrame)->Unit(benchmark::kMillisecond);

void BM_BareJpegFrame(benchmark::State& state) {
  BareJpeg j;
  const auto& pic = desktop();
  size_t bytes = 0;
  for (auto _ : state) bytes = j.compress(pic, 0, 0, W, H, tileQuality(kKbps));
  state.counters["kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_BareJpegFrame)->Unit(benchmark::kMillisecond);

// The key frame's 17 band strips, each compressed bare into one buffer.
void BM_BareJpegStrips(benchmark::State& state) {
  BareJpeg j;
  const auto& pic = desktop();
  for (auto _ : state) {
    size_t bytes = 0;
    for (int row = 0; row < H; row += kTile)
      bytes += j.compress(pic, 0, row, W, std::min(kTile, H - row), tileQuality(kKbps));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareJpegStrips)->Unit(benchmark::kMillisecond);

// One tile in the middle of the screen changes between two looks.
void flipTile(capture::Frame& pic, int round) {
  uint8_t v = round & 1 ? 200 : 60;
  sample::fill(pic, 960, 512, 64, 64, v, uint8_t(255 - v), 90);
}

void BM_TilesOneTile(benchmark::State& state) {
  TileEncoder e(kKbps);
  capture::Frame pic = desktop();
  e.Encode(pic, 1, true);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    flipTile(pic, ++round);
    state.ResumeTiming();
    auto r = e.Encode(pic, 1, false);
    benchmark::DoNotOptimize(r->data.data());
  }
}
BENCHMARK(BM_TilesOneTile)->Unit(benchmark::kMicrosecond);

void BM_BareJpegTile(benchmark::State& state) {
  BareJpeg j;
  capture::Frame pic = desktop();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    flipTile(pic, ++round);
    state.ResumeTiming();
    benchmark::DoNotOptimize(j.compress(pic, 960, 512, 64, 64, tileQuality(kKbps)));
  }
}
BENCHMARK(BM_BareJpegTile)->Unit(benchmark::kMicrosecond);

void BM_DetectRowsFirst(benchmark::State& state) {
  const auto& a = desktop();
  capture::Frame b = a;
  std::vector<uint8_t> flags;
  for (auto _ : state) {
    for (int row = 0; row < H; row += kTile) changedTiles(a, b, row, std::min(kTile, H - row), flags);
    benchmark::DoNotOptimize(flags.data());
  }
}
BENCHMARK(BM_DetectRowsFirst)->Unit(benchmark::kMicrosecond);

void BM_DetectTileByTile(benchmark::State& state) {
  const auto& a = desktop();
  capture::Frame b = a;
  for (auto _ : state) {
    int n = 0;
    for (int row = 0; row < H; row += kTile)
      for (int col = 0; col < W; col += kTile)
        n += differs(a, b, col, row, std::min(kTile, W - col), std::min(kTile, H - row));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DetectTileByTile)->Unit(benchmark::kMicrosecond);

void BM_FromBGRA(benchmark::State& state) {
  I420 p;
  for (auto _ : state) {
    p.fromBGRA(desktop(), 1);
    benchmark::DoNotOptimize(p.buf.data());
  }
}
BENCHMARK(BM_FromBGRA)->Unit(benchmark::kMicrosecond);

void BM_FromBGRAPlainFormula(benchmark::State& state) {
  I420 p;
  for (auto _ : state) {
    referenceI420(desktop(), 1, p);
    benchmark::DoNotOptimize(p.buf.data());
  }
}
BENCHMARK(BM_FromBGRAPlainFormula)->Unit(benchmark::kMicrosecond);

// P frames: the box moves a little every picture. The pictures are made and
// converted outside the timing, the same way for our encoder and the bare call.
struct Moving {
  capture::Frame base = desktop(), pic = desktop();
  int step = 0;
  const capture::Frame& next() {
    sample::movingBox(pic, base, ++step);
    return pic;
  }
};

void BM_VP8PFrame(benchmark::State& state) {
  auto e = newVPX(W, H, kKbps);
  if (!e) return state.SkipWithError(e.error().text().c_str());
  Moving m;
  (*e)->picture().fromBGRA(m.next(), 1);
  (void)(*e)->encodeI420(true);
  for (auto _ : state) {
    state.PauseTiming();
    (*e)->picture().fromBGRA(m.next(), 1);
    state.ResumeTiming();
    auto r = (*e)->encodeI420(false);
    benchmark::DoNotOptimize(r->data.data());
  }
}
BENCHMARK(BM_VP8PFrame)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_BareVP8PFrame(benchmark::State& state) {
  auto lib = loadVPX();
  if (!lib) return state.SkipWithError(lib.error().text().c_str());
  const VpxLib& L = **lib;
  // The configuration newVPX makes, written out as a plain libvpx user would.
  vpx_codec_enc_cfg_t cfg;
  L.enc_config_default(L.cx, &cfg, 0);
  cfg.g_threads = unsigned(vpxThreads());
  cfg.g_w = W;
  cfg.g_h = H;
  cfg.g_timebase = {1, 1000};
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = kKbps;
  cfg.rc_min_quantizer = 4;
  cfg.rc_max_quantizer = 56;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  vpx_codec_ctx_t ctx;
  if (L.enc_init_ver(&ctx, L.cx, &cfg, 0, VPX_ENCODER_ABI_VERSION) != VPX_CODEC_OK)
    return state.SkipWithError("libvpx would not start");
  L.control(&ctx, VP8E_SET_CPUUSED, 10);
  Moving m;
  I420 p;
  vpx_image_t img;
  int64_t pts = 0;
  auto encode = [&](vpx_enc_frame_flags_t flags) {
    L.img_wrap(&img, VPX_IMG_FMT_I420, W, H, 1, p.buf.data());
    pts += 33;
    L.encode(&ctx, &img, pts, 33, flags, VPX_DL_REALTIME);
    vpx_codec_iter_t it = nullptr;
    size_t n = 0;
    while (const vpx_codec_cx_pkt_t* pk = L.get_cx_data(&ctx, &it))
      if (pk->kind == VPX_CODEC_CX_FRAME_PKT) n += pk->data.frame.sz;
    return n;
  };
  p.fromBGRA(m.next(), 1);
  encode(VPX_EFLAG_FORCE_KF);
  for (auto _ : state) {
    state.PauseTiming();
    p.fromBGRA(m.next(), 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(encode(0));
  }
  L.destroy(&ctx);
}
BENCHMARK(BM_BareVP8PFrame)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_H264PFrame(benchmark::State& state) {
  auto e = newH264(W, H, kKbps);
  if (!e) return state.SkipWithError(e.error().text().c_str());
  Moving m;
  (*e)->picture().fromBGRA(m.next(), 1);
  (void)(*e)->encodeI420(true);
  for (auto _ : state) {
    state.PauseTiming();
    (*e)->picture().fromBGRA(m.next(), 1);
    state.ResumeTiming();
    auto r = (*e)->encodeI420(false);
    benchmark::DoNotOptimize(r->data.data());
  }
}
BENCHMARK(BM_H264PFrame)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_BareH264PFrame(benchmark::State& state) {
  auto lib = loadH264();
  if (!lib) return state.SkipWithError(lib.error().text().c_str());
  const H264Lib& L = **lib;
  ISVCEncoder* enc = nullptr;
  if (L.createEncoder(&enc) != 0 || !enc) return state.SkipWithError("no encoder");
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamBase prm{};
  prm.iUsageType = SCREEN_CONTENT_REAL_TIME;
  prm.iPicWidth = W;
  prm.iPicHeight = H;
  prm.iTargetBitrate = kKbps * 1000;
  prm.iRCMode = RC_BITRATE_MODE;
  prm.fMaxFrameRate = 30;
  enc->Initialize(&prm);
  Moving m;
  I420 p;
  SSourcePicture src{};
  SFrameBSInfo info{};  // this machine's library has the layout of our headers
  long long ts = 0;
  auto encode = [&] {
    src.iColorFormat = videoFormatI420;
    src.iStride[0] = W;
    src.iStride[1] = src.iStride[2] = W / 2;
    src.pData[0] = p.y();
    src.pData[1] = p.u();
    src.pData[2] = p.v();
    src.iPicWidth = W;
    src.iPicHeight = H;
    src.uiTimeStamp = ts += 33;
    enc->EncodeFrame(&src, &info);
    return info.iFrameSizeInBytes;
  };
  p.fromBGRA(m.next(), 1);
  encode();
  for (auto _ : state) {
    state.PauseTiming();
    p.fromBGRA(m.next(), 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(encode());
  }
  enc->Uninitialize();
  L.destroyEncoder(enc);
}
BENCHMARK(BM_BareH264PFrame)->Unit(benchmark::kMillisecond)->MinTime(1);

// Collects each benchmark's real time per iteration (in ns) for the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0, cpu = 0;  // ns per iteration
  };
  std::map<std::string, Times> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark (it is reported
    // after the single runs and replaces them).
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      ns[r.run_name.function_name] = {r.real_accumulated_time * 1e9 / double(r.iterations),
                                      r.cpu_accumulated_time * 1e9 / double(r.iterations)};
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace tazu::codec

int main(int argc, char** argv) {
  // Three repetitions by default: this machine is shared and single runs of
  // a few hundred microseconds swing by a third.
  std::vector<char*> args(argv, argv + argc);
  bool reps = false;
  for (char* a : args) reps |= std::string_view(a).starts_with("--benchmark_repetitions");
  static char kReps[] = "--benchmark_repetitions=3";
  static char kAggOnly[] = "--benchmark_report_aggregates_only=true";
  if (!reps) {
    args.push_back(kReps);
    args.push_back(kAggOnly);
  }
  argc = int(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  tazu::codec::Collector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  using Times = tazu::codec::Collector::Times;
  auto t = [&](const char* name) {
    auto it = c.ns.find(std::string("BM_") + name);
    return it == c.ns.end() ? Times{} : it->second;
  };
  auto sum = [](Times a, Times b) { return Times{a.real + b.real, a.cpu + b.cpu}; };
  // The machine is shared: wall-clock ratios move with other programs' load,
  // CPU-time ratios much less; both are shown.
  auto ratio = [&](const char* what, Times a, Times b, const char* target) {
    if (a.real > 0 && b.real > 0)
      std::printf("%-56s %6.2f %6.2f  %s\n", what, a.real / b.real, a.cpu / b.cpu, target);
  };
  std::printf("\nRatios from this run (medians)%*s  wall    cpu\n", 27, "");
  ratio("tiles key frame / bare tjCompress2 of the frame", t("TilesKeyFrame"), t("BareJpegFrame"),
        "(target <= 1.2)");
  ratio("tiles key frame / bare tjCompress2 of its 17 strips", t("TilesKeyFrame"),
        t("BareJpegStrips"), "");
  ratio("tiles one tile / bare tjCompress2 of the tile", t("TilesOneTile"), t("BareJpegTile"), "");
  ratio("tiles one tile / (bare tile + rows-first detection)", t("TilesOneTile"),
        sum(t("BareJpegTile"), t("DetectRowsFirst")), "(target <= 1.2)");
  ratio("VP8 P frame / bare libvpx encode", t("VP8PFrame"), t("BareVP8PFrame"), "(target <= 1.2)");
  ratio("H.264 P frame / bare OpenH264 encode", t("H264PFrame"), t("BareH264PFrame"),
        "(target <= 1.2)");
  ratio("conversion: plain formula / libyuv", t("FromBGRAPlainFormula"), t("FromBGRA"), "");
  ratio("detection: tile by tile / rows first", t("DetectTileByTile"), t("DetectRowsFirst"), "");
  benchmark::Shutdown();
  return 0;
}
