/*
 * Turns captured float samples into fixed stereo blocks, and blocks into Opus packets and back to
 * 16-bit samples. Framer resamples each packet and carries its position, last frame and unfinished
 * output into the next call, so packets must be added in order. Encoder and Decoder each own one
 * Opus state, created in New() and destroyed with the object; Opus failures come back as errors.
 */
#include "audio/audio.h"

#include <opus.h>

#include <cmath>

namespace tazu::audio {

float fromS16(int16_t v) { return static_cast<float>(v) / 32767.0f; }

Framer::Framer(int rate, int channels) : rate_(rate), channels_(channels < 1 ? 1 : channels) {}

std::vector<Block> Framer::add(std::span<const float> samples) {
  const size_t n = samples.size() / static_cast<size_t>(channels_);
  const double step = static_cast<double>(rate_) / kRate;
  // Channel c of input frame i (c past the last channel: the last one).
  auto at = [&](size_t i, int c) { return samples[i * channels_ + std::min(c, channels_ - 1)]; };
  // Each output lies between frame i - 1 and frame i, so no later packet is needed. At 44100 Hz
  // the step is 0.91875, and 441 input frames give about 480 output frames.
  while (pos_ < static_cast<double>(n)) {
    const size_t i = static_cast<size_t>(pos_);
    const float t = static_cast<float>(pos_ - std::floor(pos_));
    for (int c = 0; c < 2; ++c) {
      const float before = i == 0 ? last_[c] : at(i - 1, c);
      const float current = at(i, c);
      out_.push_back(before + (current - before) * t);
    }
    pos_ += step;
  }
  // Keeps the overshoot, so the spacing stays even across packets.
  pos_ -= static_cast<double>(n);
  // An empty packet has no last frame; n - 1 would wrap around.
  if (n > 0) last_ = {at(n - 1, 0), at(n - 1, 1)};
  std::vector<Block> blocks;
  size_t used = 0;
  while (out_.size() - used >= kBlock) {
    Block b;
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(used), kBlock, b.begin());
    blocks.push_back(b);
    used += kBlock;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(used));
  return blocks;
}

Result<std::unique_ptr<Encoder>> Encoder::New() {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!e || err != OPUS_OK) return fail(Error(std::string("audio: opus encoder: ") + opus_strerror(err)));
  opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitRate));
  return std::unique_ptr<Encoder>(new Encoder(e));
}

Encoder::~Encoder() { opus_encoder_destroy(enc_); }

Result<std::vector<uint8_t>> Encoder::Encode(const Block& block) {
  // Opus counts samples per channel, hence kFrames and not kBlock.
  const opus_int32 n = opus_encode_float(enc_, block.data(), kFrames, buf_.data(), kMaxPacket);
  if (n < 0) return fail(Error(std::string("audio: opus: ") + opus_strerror(n)));
  return std::vector<uint8_t>(buf_.begin(), buf_.begin() + n);
}

Result<std::unique_ptr<Decoder>> Decoder::New() {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(kRate, 2, &err);
  if (!d || err != OPUS_OK) return fail(Error(std::string("audio: opus decoder: ") + opus_strerror(err)));
  return std::unique_ptr<Decoder>(new Decoder(d));
}

Decoder::~Decoder() { opus_decoder_destroy(dec_); }

Result<std::span<const int16_t>> Decoder::Decode(std::span<const uint8_t> packet) {
  // Opus takes an empty packet as a lost one and would make up sound for it.
  if (packet.empty() || packet.size() > kMaxPacket) return fail(Error("audio: not an opus packet"));
  const int frames = opus_decode(dec_, packet.data(), static_cast<opus_int32>(packet.size()), pcm_.data(),
                                 static_cast<int>(pcm_.size() / 2), 0);
  if (frames < 0) return fail(Error(std::string("audio: opus: ") + opus_strerror(frames)));
  return std::span<const int16_t>(pcm_.data(), static_cast<size_t>(frames) * 2);
}

}  // namespace tazu::audio
