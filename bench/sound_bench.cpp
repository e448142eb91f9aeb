// Sound from a host to a viewer over the real programs (remote.h), with a
// private PulseAudio (pulse.h) whose null sink is the host's default output.
// The sound played is a soft tone with a little noise (so that Opus has
// something to do) and a loud 2 kHz burst every 400 ms: each burst's onset
// is a mark that can be found again wherever the sound goes.
//
//   Sound/pipeline  this process captures the null sink's monitor and
//                   encodes it, 2 x 5 s each way, alternating: through
//                   audio::Open + audio::Encoder (the host's path), and
//                   through the bare libpulse (pa_simple) and libopus calls
//                   they stand on. CPU time of this process per second of
//                   sound, in % of one core, and the ratio ours / bare;
//                   and the Opus encoder alone on the same sound in memory.
//   Sound/host      the host program in a session without the sound right,
//                   then in one with it, each while the marked sound plays
//                   for 12 s: the host process's CPU in % of one core, and
//                   the difference, which is what sound costs the host
//                   (capture + framer + Opus + sending). The host's threads
//                   split it: its sound threads (capture with the framer;
//                   encoding and handing packets to the link), the WebRTC
//                   threads' extra work (encrypting and sending), the rest.
//                   In the session with sound, the delay of each burst from
//                   the host's sink to the viewer's media relay: a reader of
//                   the null sink's monitor in this process notes when each
//                   onset left the sink (SinkWatch); a reader of
//                   the relay's HTTP stream, as the page reads it, notes when
//                   the sound record holding the onset arrived. p50 and p95.
//                   Sound records per second at the relay, and how many came
//                   more than 30 ms after the one before (gaps). How often
//                   the host's sound threads wake shows whether capture runs
//                   in 20 ms steps.
//
// The last line says whether the targets hold: the host's capture, framer
// and Opus (its sound threads) take at most 2 % of one core, and the delay's
// median is at most 60 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/media.h"
#include "audio/audio.h"
#include "base/endian.h"
#include "pulse.h"
#include "remote.h"
#include "xserver.h"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr double kBurstEvery = 0.4, kBurstLength = 0.04;  // s
constexpr double kLoud = 0.4;          // an onset crosses this, after a quiet stretch
constexpr int kQuietFrames = kRate / 8;  // 125 ms below kLoud before an onset
constexpr auto kPipelineRun = 5s;
constexpr auto kHostRun = 12s;

bench::Pulse* pulse = nullptr;
fs::path marked;  // the WAV file played

double processCpu() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A soft 440 Hz tone with noise, and a loud 2 kHz burst every kBurstEvery.
void writeMarked(const fs::path& path, int seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
  std::vector<int16_t> pcm(frames * 2);
  uint32_t noise = 12345;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    noise = noise * 1664525u + 1013904223u;
    double v = 0.1 * std::sin(2 * std::numbers::pi * 440 * t) +
               0.05 * (static_cast<double>(noise >> 8) / static_cast<double>(1u << 24) * 2 - 1);
    const double inBurst = std::fmod(t, kBurstEvery);
    if (t >= kBurstEvery && inBurst < kBurstLength) v += 0.7 * std::sin(2 * std::numbers::pi * 2000 * inBurst);
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767));
  }
  auto le = [](std::ofstream& f, uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) f.put(static_cast<char>((v >> (8 * b)) & 0xff));
  };
  std::ofstream f(path, std::ios::binary);
  const uint32_t data = frames * 4;
  f.write("RIFF", 4), le(f, 36 + data, 4), f.write("WAVEfmt ", 8);
  le(f, 16, 4), le(f, 1, 2), le(f, 2, 2), le(f, kRate, 4), le(f, kRate * 4, 4), le(f, 4, 2), le(f, 16, 2);
  f.write("data", 4), le(f, data, 4);
  f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data));
}

// Finds burst onsets in one channel: the first loud sample after a quiet stretch.
class Onsets {
 public:
  // Returns the offsets in `samples` (one channel) where a burst starts.
  template <typename Sample>
  std::vector<size_t> add(std::span<const Sample> samples, size_t stride, double scale) {
    std::vector<size_t> found;
    for (size_t i = 0; i * stride < samples.size(); ++i) {
      const double v = std::abs(static_cast<double>(samples[i * stride]) * scale);
      if (v < kLoud) {
        ++quiet_;
        continue;
      }
      if (quiet_ >= kQuietFrames) found.push_back(i);
      quiet_ = 0;
    }
    return found;
  }

 private:
  int quiet_ = 0;
};

// Notes when each onset left the host's sink: reads the sink's monitor in
// 20 ms fragments, as the host does (a reader asking for smaller ones would
// make the server hand the host smaller ones too). After each fragment the
// server says how long the next sample to read has waited since the sink
// played it; an onset was played that long before now, and earlier by the
// frames that followed it in the fragment.
class SinkWatch {
 public:
  SinkWatch() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = kFragment * 8;
    int err = 0;
    pa_ = pa_simple_new(nullptr, "sound bench", PA_STREAM_RECORD, "tazu_null.monitor", "sink watch", &format, nullptr,
                        &attr, &err);
    if (!pa_) throw std::runtime_error(std::string("sink watch: ") + pa_strerror(err));
    reader_ = std::jthread([this](std::stop_token st) { read(st); });
  }
  ~SinkWatch() {
    reader_.request_stop();
    reader_.join();
    pa_simple_free(pa_);
  }
  std::vector<Clk::time_point> onsets() {
    std::lock_guard g(mu_);
    return onsets_;
  }

 private:
  static constexpr size_t kFragment = audio::kFrames;  // 20 ms

  void read(std::stop_token st) {
    std::vector<float> buf(kFragment * 2);
    Onsets find;
    while (!st.stop_requested()) {
      int err = 0;
      if (pa_simple_read(pa_, buf.data(), buf.size() * sizeof(float), &err) < 0) return;
      const auto now = Clk::now();
      const auto found = find.add(std::span<const float>(buf), 2, 1.0);
      if (found.empty()) continue;
      const pa_usec_t waited = pa_simple_get_latency(pa_, &err);
      for (size_t at : found) {
        const double before = static_cast<double>(waited) / 1e6 + static_cast<double>(kFragment - at) / kRate;
        std::lock_guard g(mu_);
        onsets_.push_back(now - std::chrono::duration_cast<Clk::duration>(std::chrono::duration<double>(before)));
      }
    }
  }

  pa_simple* pa_ = nullptr;
  std::mutex mu_;
  std::vector<Clk::time_point> onsets_;  // guarded by mu_
  std::jthread reader_;
};

// Reads a session's stream from the viewer's media relay as the page does
// (HTTP, chunked records) and notes when each onset arrived: the time the
// sound record holding it was read whole.
class RelayWatch {
 public:
  RelayWatch(const app::Media& media, const std::string& sid) {
    const std::string addr = media.addr();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("relay: connect");
    const std::string url = media.url(sid);
    const std::string req = "GET " + url.substr(url.find("/media/")) + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("relay: send");
    reader_ = std::jthread([this](std::stop_token) { read(); });
    // Sound records are dropped until the relay knows its reader.
    for (auto until = Clk::now() + 10s; !media.reading(sid); std::this_thread::sleep_for(5ms))
      if (Clk::now() > until) throw std::runtime_error("relay: no stream");
  }
  ~RelayWatch() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  std::vector<Clk::time_point> onsets() {
    std::lock_guard g(mu_);
    return onsets_;
  }
  // Sound records in [from, to) that came more than 30 ms after the one before.
  size_t gaps(Clk::time_point from, Clk::time_point to) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (size_t i = 1; i < blocks_.size(); ++i)
      if (blocks_[i] >= from && blocks_[i] < to && blocks_[i] - blocks_[i - 1] > 30ms) ++n;
    return n;
  }
  // Sound records that arrived in [from, to).
  size_t blocks(Clk::time_point from, Clk::time_point to) {
    std::lock_guard g(mu_);
    return static_cast<size_t>(std::count_if(blocks_.begin(), blocks_.end(),
                                             [&](Clk::time_point t) { return t >= from && t < to; }));
  }

 private:
  // Reads until `buf_` holds `n` bytes; false when the stream ended.
  bool need(size_t n) {
    char tmp[1 << 16];
    while (buf_.size() < n) {
      const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf_.insert(buf_.end(), tmp, tmp + got);
    }
    return true;
  }
  // One line without its CRLF; false when the stream ended.
  bool line(std::string& out) {
    static constexpr char crlf[] = {'\r', '\n'};
    for (;;) {
      auto at = std::search(buf_.begin(), buf_.end(), std::begin(crlf), std::end(crlf));
      if (at != buf_.end()) {
        out.assign(buf_.begin(), at);
        buf_.erase(buf_.begin(), at + 2);
        return true;
      }
      if (!need(buf_.size() + 1)) return false;
    }
  }

  void read() {
    std::string l;
    if (!line(l) || l.find(" 200 ") == std::string::npos) return;
    while (line(l) && !l.empty()) {
    }
    // The body, de-chunked, is a sequence of records.
    std::vector<uint8_t> body;
    Onsets find;
    for (;;) {
      if (!line(l)) return;
      const size_t size = std::stoul(l, nullptr, 16);
      if (size == 0 || !need(size + 2)) return;
      body.insert(body.end(), buf_.begin(), buf_.begin() + static_cast<long>(size));
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(size) + 2);
      const auto now = Clk::now();
      while (body.size() >= app::kRecordHeader) {
        const uint32_t n = get32(body.data() + 1);
        if (body.size() < app::kRecordHeader + n) break;
        if (body[0] == app::kSoundRecord) {
          std::vector<int16_t> s(n / 2);
          std::memcpy(s.data(), body.data() + app::kRecordHeader, s.size() * 2);  // little-endian host
          const auto at = find.add(std::span<const int16_t>(s), 2, 1.0 / 32768);
          std::lock_guard g(mu_);
          blocks_.push_back(now);
          for (size_t k = 0; k < at.size(); ++k) onsets_.push_back(now);
        }
        body.erase(body.begin(), body.begin() + static_cast<long>(app::kRecordHeader + n));
      }
    }
  }

  int fd_ = -1;
  std::vector<uint8_t> buf_;
  std::mutex mu_;
  std::vector<Clk::time_point> onsets_;  // guarded by mu_
  std::vector<Clk::time_point> blocks_;  // arrivals, guarded by mu_
  std::jthread reader_;
};

// The CPU this process spends per second of sound captured and encoded:
// through the program's own audio package ...
double ours(std::chrono::seconds run) {
  auto src = audio::Open();
  if (!src) throw std::runtime_error(src.error().text());
  auto enc = audio::Encoder::New();
  if (!enc) throw std::runtime_error(enc.error().text());
  const size_t blocks = static_cast<size_t>(run.count()) * kRate / audio::kFrames;
  size_t bytes = 0;
  const double cpu0 = processCpu();
  for (size_t i = 0; i < blocks; ++i) {
    auto b = (*src)->Read({});
    if (!b) throw std::runtime_error(b.error().text());
    auto p = (*enc)->Encode(*b);
    if (p) bytes += p->size();
  }
  const double cpu = processCpu() - cpu0;
  (*src)->Close();
  benchmark::DoNotOptimize(bytes);
  return cpu / static_cast<double>(run.count());
}

// ... and through the bare library calls, with the same stream and settings.
double bare(std::chrono::seconds run) {
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = audio::kBlock * sizeof(float);
  int err = 0;
  pa_simple* pa = pa_simple_new(nullptr, "sound bench", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "bare", &format,
                                nullptr, &attr, &err);
  if (!pa) throw std::runtime_error(std::string("bare: ") + pa_strerror(err));
  OpusEncoder* enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc) throw std::runtime_error("bare: no encoder");
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(audio::kBitRate));
  std::vector<float> block(audio::kBlock);
  std::vector<uint8_t> packet(audio::kMaxPacket);
  const size_t blocks = static_cast<size_t>(run.count()) * kRate / audio::kFrames;
  size_t bytes = 0;
  const double cpu0 = processCpu();
  for (size_t i = 0; i < blocks; ++i) {
    if (pa_simple_read(pa, block.data(), block.size() * sizeof(float), &err) < 0)
      throw std::runtime_error(std::string("bare: ") + pa_strerror(err));
    const int n = opus_encode_float(enc, block.data(), audio::kFrames, packet.data(),
                                    static_cast<opus_int32>(packet.size()));
    if (n > 0) bytes += static_cast<size_t>(n);
  }
  const double cpu = processCpu() - cpu0;
  opus_encoder_destroy(enc);
  pa_simple_free(pa);
  benchmark::DoNotOptimize(bytes);
  return cpu / static_cast<double>(run.count());
}

// CPU seconds of a process's threads, summed by thread name.
std::map<std::string, double> threadCpu(pid_t pid) {
  std::map<std::string, double> by;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    by[name] += bench::cpuSeconds(pid, std::stoi(t.path().filename().string()));
  }
  return by;
}

// How often the threads of a process named `name` went to sleep and were
// woken again (voluntary context switches), summed.
double wakeups(pid_t pid, std::string_view name) {
  double n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream status(t.path() / "status");
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:")) n += std::stod(line.substr(line.find(':') + 1));
  }
  return n;
}

// What the host's threads did between two looks, in % of one core: the
// sound threads (capture with the framer, and the encoding and sending
// task), the WebRTC threads (the link), and all others.
struct Split {
  double sound = 0, link = 0, other = 0;
};
Split split(const std::map<std::string, double>& a, const std::map<std::string, double>& b, double secs) {
  Split s;
  for (const auto& [name, cpu] : b) {
    auto it = a.find(name);
    const double pct = 100 * (cpu - (it == a.end() ? 0 : it->second)) / secs;
    if (name.starts_with("tazu-sound")) s.sound += pct;
    else if (name.starts_with("tazu-rtc")) s.link += pct;
    else s.other += pct;
  }
  return s;
}

// The encoder alone: the CPU per second of sound to encode blocks of the
// marked sound that are already in memory.
double encodeOnly(std::chrono::seconds run) {
  auto enc = audio::Encoder::New();
  if (!enc) throw std::runtime_error(enc.error().text());
  const size_t blocks = static_cast<size_t>(run.count()) * kRate / audio::kFrames;
  std::ifstream f(marked, std::ios::binary);
  f.seekg(44);
  std::vector<int16_t> pcm(blocks * audio::kBlock);
  f.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  audio::Block b;
  size_t bytes = 0;
  const double cpu0 = processCpu();
  for (size_t i = 0; i < blocks; ++i) {
    for (size_t k = 0; k < audio::kBlock; ++k) b[k] = audio::fromS16(pcm[i * audio::kBlock + k]);
    auto p = (*enc)->Encode(b);
    if (p) bytes += p->size();
  }
  const double cpu = processCpu() - cpu0;
  benchmark::DoNotOptimize(bytes);
  return cpu / static_cast<double>(run.count());
}

double pipelineRatio = 0;
double soundThreadsPct = 1e9, soundCostPct = 1e9, delayP50 = 1e9;

void Pipeline(benchmark::State& state) {
  for (auto _ : state) {
    auto player = pulse->play(marked);
    std::this_thread::sleep_for(500ms);  // the sink carries the sound
    double o = 0, b = 0;
    for (int round = 0; round < 2; ++round) {
      o += ours(kPipelineRun);
      b += bare(kPipelineRun);
    }
    state.counters["ours_cpu_pct"] = 100 * o / 2;
    state.counters["opus_cpu_pct"] = 100 * encodeOnly(kPipelineRun);
    state.counters["bare_cpu_pct"] = 100 * b / 2;
    pipelineRatio = b > 0 ? o / b : 0;
    state.counters["ratio"] = pipelineRatio;
  }
}

struct HostRun {
  double cpuPct = 0;
  Split threads;
  double captureWakeups = 0, sendWakeups = 0;  // per second
  std::vector<double> delaysMs;
  size_t sent = 0, blocks = 0, gaps = 0;
};

// A session with a fresh host granting `rights`, while the marked sound
// plays for kHostRun; with `watch`, the onsets' delays too.
HostRun hostRun(const std::string& rights, bool watch) {
  bench::Remote remote(rights);
  auto viewer = remote.viewer("viewer");
  bench::Session session(*viewer, remote);
  RelayWatch relay(viewer->media(), session.sid());
  std::unique_ptr<SinkWatch> sink;
  if (watch) sink = std::make_unique<SinkWatch>();
  auto player = pulse->play(marked);
  std::this_thread::sleep_for(1s);  // the host's capture and the link settle
  const double cpu0 = bench::cpuSeconds(remote.hostPid());
  const auto threads0 = threadCpu(remote.hostPid());
  const double in0 = wakeups(remote.hostPid(), "tazu-sound-in"), out0 = wakeups(remote.hostPid(), "tazu-sound");
  const auto start = Clk::now();
  std::this_thread::sleep_for(kHostRun);
  const double cpu = bench::cpuSeconds(remote.hostPid()) - cpu0;
  const auto threads = threadCpu(remote.hostPid());
  const auto end = Clk::now();
  std::this_thread::sleep_for(500ms);  // the last bursts arrive
  HostRun r;
  const double secs = std::chrono::duration<double>(end - start).count();
  r.cpuPct = 100 * cpu / secs;
  r.threads = split(threads0, threads, secs);
  r.captureWakeups = (wakeups(remote.hostPid(), "tazu-sound-in") - in0) / secs;
  r.sendWakeups = (wakeups(remote.hostPid(), "tazu-sound") - out0) / secs;
  r.blocks = relay.blocks(start, end);
  r.gaps = relay.gaps(start, end);
  if (!sink) return r;
  // Each onset at the relay belongs to the latest one that left the sink
  // before it, less than a burst period earlier.
  const auto left = sink->onsets();
  for (const auto& t : left)
    if (t >= start && t < end) ++r.sent;
  for (const auto& arrived : relay.onsets()) {
    auto it = std::upper_bound(left.begin(), left.end(), arrived);
    if (it == left.begin()) continue;
    const auto from = *std::prev(it);
    if (from < start || from >= end) continue;
    const double ms = std::chrono::duration<double, std::milli>(arrived - from).count();
    if (ms < kBurstEvery * 1000 * 0.9) r.delaysMs.push_back(ms);
  }
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Host(benchmark::State& state) {
  for (auto _ : state) {
    const HostRun without = hostRun("control", false);
    const HostRun with = hostRun("control,sound", true);
    state.counters["no_sound_cpu_pct"] = without.cpuPct;
    state.counters["sound_cpu_pct"] = with.cpuPct;
    soundCostPct = with.cpuPct - without.cpuPct;
    state.counters["cost_pct"] = soundCostPct;
    // Where the difference goes: the sound threads, and the link's extra work.
    soundThreadsPct = with.threads.sound;
    state.counters["sound_threads_pct"] = soundThreadsPct;
    state.counters["link_extra_pct"] = with.threads.link - without.threads.link;
    state.counters["other_extra_pct"] = with.threads.other - without.threads.other;
    state.counters["capture_wakeups_per_s"] = with.captureWakeups;
    state.counters["send_wakeups_per_s"] = with.sendWakeups;
    state.counters["bursts"] = static_cast<double>(with.sent);
    state.counters["arrived"] = static_cast<double>(with.delaysMs.size());
    state.counters["gaps"] = static_cast<double>(with.gaps);
    state.counters["blocks_per_s"] = static_cast<double>(with.blocks) / std::chrono::duration<double>(kHostRun).count();
    delayP50 = with.delaysMs.empty() ? 1e9 : percentile(with.delaysMs, 0.5);
    state.counters["delay_p50_ms"] = delayP50;
    state.counters["delay_p95_ms"] = percentile(with.delaysMs, 0.95);
    state.counters["delay_max_ms"] = percentile(with.delaysMs, 1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tazu::bench::XServer x(640, 480);
  bench::Pulse p;
  pulse = &p;
  marked = p.dir() / "marked.wav";
  writeMarked(marked, 40);
  benchmark::RegisterBenchmark("Sound/pipeline", Pipeline)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("Sound/host", Host)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("Capture + framer + Opus on the host: %.2f %% of one core (target <= 2; pipeline ours/bare %.2f); "
              "with sending, sound costs the host %.2f %%; delay sink to relay p50 %.1f ms (target <= 60): %s\n",
              soundThreadsPct, pipelineRatio, soundCostPct, delayP50,
              soundThreadsPct <= 2 && delayP50 <= 60 ? "targets met" : "targets NOT met");
  return 0;
}
