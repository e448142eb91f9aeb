// Sound: what the host computer plays, as 20 ms blocks of 48 kHz stereo,
// compressed with Opus for the "audio" channel and decoded on the viewer.
//
// A `Source` captures the computer's sound (PulseAudio: the monitor of the
// default sink, see pulse/source.cpp) and hands out blocks of 1920 floats
// (960 frames of left, right; nominal range -1 to 1). The capture side
// never waits for the reader: it keeps at most kQueued blocks (1 s) and
// drops the ones that do not fit. The `Framer` turns packets of any rate and
// channel count into such blocks, by linear interpolation between frames
// (the first two channels; a mono source feeds both).
//
// Each "audio" message is exactly one Opus packet (48 kHz, stereo, 20 ms,
// at most 1500 bytes); loss and reordering are the decoder's business.
//
// Threads: a Source is read by one task; Close may be called from any
// thread and makes a waiting Read return. Encoder and Decoder are used by
// one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

struct OpusEncoder;
struct OpusDecoder;

namespace tazu::audio {

inline constexpr int kRate = 48000;
inline constexpr int kFrames = 960;              // per block: 20 ms
inline constexpr size_t kBlock = kFrames * 2;    // values per block
inline constexpr size_t kQueued = 50;            // blocks a source keeps for its reader
inline constexpr size_t kMaxPacket = 1500;       // bytes of one Opus packet
inline constexpr int kBitRate = 96000;

inline constexpr std::string_view kCantCapture = "audio: the computer's sound can't be captured";

using Block = std::array<float, kBlock>;

class Source {
 public:
  virtual ~Source() = default;
  // The next block; when capture has ended and every block was read, the
  // error that ended it (kCantCapture when there was none). kCanceled when
  // `stop` fired first.
  virtual Result<Block> Read(std::stop_token stop) = 0;
  // Ends capture; a waiting Read returns once the queued blocks are read.
  virtual void Close() = 0;
};

// Captures what this computer plays. Fails with kCantCapture and, on the
// next line, why (no sound server, no default output, ...).
Result<std::unique_ptr<Source>> Open();

// Converts captured packets of any rate and channel count into blocks.
class Framer {
 public:
  // `channels` below 1 counts as 1.
  Framer(int rate, int channels);
  // Interleaved samples of `channels` channels; returns the blocks finished.
  std::vector<Block> add(std::span<const float> samples);

 private:
  const int rate_;
  const int channels_;
  double pos_ = 0;                  // next output position, in input frames from the next packet's start
  std::array<float, 2> last_{0, 0}; // the previous packet's last frame
  std::vector<float> out_;          // output values not yet in a block
};

// 16-bit samples as floats: divided by 32767, so -32768 is slightly below -1.
float fromS16(int16_t v);

// The blocks a capture hands to its reader: never waits, drops past kQueued.
class Blocks {
 public:
  // False when the block was dropped (full or closed).
  bool put(const Block& b) { return q_.tryPush(b); }
  // The next block; nullopt when closed and empty, or when stopped.
  std::optional<Block> take(std::stop_token stop) { return q_.pop(Instant::max(), stop); }
  void close() { q_.close(); }

 private:
  Queue<Block> q_{kQueued};
};

class Encoder {
 public:
  static Result<std::unique_ptr<Encoder>> New();
  ~Encoder();
  // One packet for one block: a fresh copy, empty when the encoder made nothing.
  Result<std::vector<uint8_t>> Encode(const Block& block);

 private:
  explicit Encoder(OpusEncoder* e) : enc_(e) {}
  OpusEncoder* enc_;
  std::array<uint8_t, kMaxPacket> buf_{};
};

class Decoder {
 public:
  static Result<std::unique_ptr<Decoder>> New();
  ~Decoder();
  // Interleaved stereo samples of one packet, valid until the next Decode.
  Result<std::span<const int16_t>> Decode(std::span<const uint8_t> packet);

 private:
  explicit Decoder(OpusDecoder* d) : dec_(d) {}
  OpusDecoder* dec_;
  std::array<int16_t, 11520> pcm_{};  // 120 ms of stereo, the longest packet
};

}  // namespace tazu::audio
