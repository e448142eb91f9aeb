#include "audio/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tazu::audio {
namespace {

// Interleaved frames of `channels` channels whose channel c holds value(frame, c).
template <class F>
std::vector<float> frames(size_t n, int channels, F value) {
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) out.push_back(value(i, c));
  return out;
}

TEST(Framer, At48kStereoBlocksAreTheInputShiftedByOneFrame) {
  // Position 0 of each packet interpolates from the previous packet's last
  // frame, so the output lags the input by exactly one frame.
  Framer f(48000, 2);
  auto in = frames(960 * 3, 2, [](size_t i, int c) { return float(i) * (c ? -1.f : 1.f) / 4096; });
  auto blocks = f.add(in);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0][0], 0.f);  // `last` starts at silence
  for (size_t k = 1; k < 960; ++k) {
    EXPECT_FLOAT_EQ(blocks[0][2 * k], float(k - 1) / 4096);
    EXPECT_FLOAT_EQ(blocks[0][2 * k + 1], -float(k - 1) / 4096);
  }
}

TEST(Framer, At44100HzTenMillisecondsGive480Frames) {
  Framer f(44100, 2);
  size_t outFrames = 0, blocks = 0;
  // 441 input frames (10 ms) at a time: 480 output frames each on average.
  for (int packet = 0; packet < 200; ++packet) {
    auto got = f.add(frames(441, 2, [](size_t, int) { return 0.5f; }));
    blocks += got.size();
    outFrames = blocks * 960;
  }
  // 2 s of input: 100 blocks, give or take the one not yet complete.
  EXPECT_GE(blocks, 99u);
  EXPECT_LE(blocks, 100u);
  EXPECT_LE(outFrames, 96000u);
}

TEST(Framer, ChannelsMapOntoStereo) {
  struct Case {
    int channels;
    float left, right;  // expected values of the second output frame
  };
  // Channel c of every frame holds c + 1.
  for (Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{6, 1, 2}, Case{0, 1, 1}}) {
    Framer f(48000, c.channels);
    int ch = c.channels < 1 ? 1 : c.channels;
    auto blocks = f.add(frames(960, ch, [](size_t, int k) { return float(k + 1); }));
    ASSERT_EQ(blocks.size(), 1u) << c.channels;
    EXPECT_EQ(blocks[0][2], c.left) << c.channels;
    EXPECT_EQ(blocks[0][3], c.right) << c.channels;
  }
}

TEST(Framer, SixteenBitConversion) {
  EXPECT_EQ(fromS16(32767), 1.f);
  EXPECT_LT(fromS16(-32768), -1.f);
  EXPECT_FLOAT_EQ(fromS16(-32768), -32768.f / 32767.f);
  EXPECT_EQ(fromS16(0), 0.f);
}

TEST(Blocks, TheFiftyFirstBlockIsDropped) {
  Blocks q;
  Block b{};
  for (size_t i = 0; i < kQueued; ++i) {
    b[0] = float(i);
    EXPECT_TRUE(q.put(b)) << i;
  }
  b[0] = 99;
  EXPECT_FALSE(q.put(b));
  q.close();
  for (size_t i = 0; i < kQueued; ++i) {
    auto got = q.take({});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], float(i));
  }
  EXPECT_FALSE(q.take({}));
}

// Zero crossings per second of one channel, from below to above.
double frequency(std::span<const int16_t> stereo, int channel) {
  int crossings = 0;
  for (size_t i = 2 + channel; i < stereo.size(); i += 2)
    if (stereo[i - 2] < 0 && stereo[i] >= 0) ++crossings;
  return crossings * double(kRate) / double(stereo.size() / 2);
}

TEST(Opus, ToneSurvivesEncodeAndDecode) {
  auto enc = Encoder::New();
  auto dec = Decoder::New();
  ASSERT_TRUE(enc && dec);
  std::vector<int16_t> out;
  size_t sample = 0;
  for (int k = 0; k < 50; ++k) {
    Block b;
    for (size_t i = 0; i < kFrames; ++i, ++sample) {
      float v = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000.f * float(sample) / kRate);
      b[2 * i] = v;
      b[2 * i + 1] = 0;
    }
    auto packet = (*enc)->Encode(b);
    ASSERT_TRUE(packet) << packet.error().text();
    ASSERT_FALSE(packet->empty());
    EXPECT_LE(packet->size(), kMaxPacket);
    auto pcm = (*dec)->Decode(*packet);
    ASSERT_TRUE(pcm) << pcm.error().text();
    ASSERT_EQ(pcm->size(), kBlock);
    if (k >= 5) out.insert(out.end(), pcm->begin(), pcm->end());  // past the codec's start-up
  }
  EXPECT_NEAR(frequency(out, 0), 1000, 10);
  int16_t peak = 0;
  for (size_t i = 0; i < out.size(); i += 2) peak = std::max<int16_t>(peak, int16_t(std::abs(out[i])));
  EXPECT_NEAR(peak, 0.5 * 32767, 0.1 * 32767);
}

TEST(Opus, GarbageIsRefusedAndTheNextPacketDecodes) {
  auto enc = Encoder::New();
  auto dec = Decoder::New();
  ASSERT_TRUE(enc && dec);
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{}, std::vector<uint8_t>(kMaxPacket + 1, 1),
                                   std::vector<uint8_t>{0xff, 0xff, 0xff}}) {
    EXPECT_FALSE((*dec)->Decode(bad)) << bad.size();
  }
  Block silence{};
  auto packet = (*enc)->Encode(silence);
  ASSERT_TRUE(packet);
  EXPECT_TRUE((*dec)->Decode(*packet));
}

}  // namespace
}  // namespace tazu::audio
