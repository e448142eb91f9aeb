// Capture from a real PulseAudio server with a null sink: a tone played
// into the sink comes out of the source at its frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "audio/audio.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/tempdir.h"

namespace tazu::audio {
namespace {

using namespace std::chrono_literals;

// Zero crossings per second of the left channel.
double frequency(const std::vector<float>& stereo) {
  int crossings = 0;
  for (size_t i = 2; i < stereo.size(); i += 2)
    if (stereo[i - 2] < 0 && stereo[i] >= 0) ++crossings;
  return crossings * double(kRate) / double(stereo.size() / 2);
}

TEST(PulseSource, CapturesWhatTheDefaultSinkPlays) {
  test::Pulse pulse;
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  auto src = Open();
  ASSERT_TRUE(src) << src.error().text();

  test::TempDir dir;
  const auto tone = (dir / "tone.wav").string();
  ASSERT_EQ(test::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "4", "sine", "440",
                       "vol", "0.5"}),
            0);
  auto player = pulse.start({"paplay", tone});

  // Blocks come every 20 ms; keep the loud ones (the sink is silent before
  // the tone starts).
  std::vector<float> loud;
  for (int i = 0; i < 400 && loud.size() < 50 * kBlock; ++i) {
    std::stop_source stop;
    auto b = (*src)->Read(stop.get_token());
    ASSERT_TRUE(b) << b.error().text();
    float peak = 0;
    for (float v : *b) peak = std::max(peak, std::abs(v));
    if (peak > 0.3f) loud.insert(loud.end(), b->begin(), b->end());
  }
  ASSERT_GE(loud.size(), 50 * kBlock) << "the tone did not arrive";
  EXPECT_NEAR(frequency(loud), 440, 8);

  // Close makes a waiting Read return.
  (*src)->Close();
  std::stop_source stop;
  for (int i = 0; i < 100; ++i)
    if (!(*src)->Read(stop.get_token())) break;
  EXPECT_FALSE((*src)->Read(stop.get_token()));
  player->stop();
}

TEST(PulseSource, WithoutASoundServerOpenSaysWhy) {
  test::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "nothing-here").string()).c_str(), 1);
  auto src = Open();
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().text().rfind(std::string(kCantCapture) + "\n", 0), 0u) << src.error().text();
}

}  // namespace
}  // namespace tazu::audio
