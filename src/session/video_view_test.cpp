// The viewer's end of the "video" channel: after a lost frame nothing but a
// key frame reaches the page, and the host is asked for one.
#include "session/video_view.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/encode.h"

namespace tazu::session {
namespace {

using codec::Codec;

class Viewed {
 public:
  explicit Viewed(Codec c = Codec::VP8) : codec_(c) {}

  // Every chunk of frame `seq`, or only its first `chunks` of them.
  void frame(uint32_t seq, bool key, size_t chunks = SIZE_MAX) {
    // Two chunks' worth, so that a frame can arrive cut short.
    std::vector<uint8_t> data(codec::kChunkData + 10, uint8_t(seq));
    auto msgs = codec::packetize(seq, codec_, key, 64, 48, data);
    for (size_t i = 0; i < msgs.size() && i < chunks; ++i) view.Add(msgs[i]);
  }

  FakeClock clock;
  int asks = 0;
  std::vector<uint32_t> shown;
  VideoView view{clock, [this] { ++asks; }, [this](const codec::EncodedFrame& f) { shown.push_back(f.Seq); }};

 private:
  Codec codec_;
};

TEST(VideoView, AfterALossOnlyAKeyFrameGoesOn) {
  Viewed v;
  v.frame(1, true);
  v.frame(2, false);
  EXPECT_EQ(v.shown, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(v.asks, 0);

  v.frame(3, false, 1);  // cut short: its second chunk never came
  v.frame(4, false);     // already on the way when the loss was seen
  v.frame(5, false);
  EXPECT_EQ(v.asks, 1);  // asked once, not once per dropped frame
  v.frame(6, true);
  v.frame(7, false);
  EXPECT_EQ(v.shown, (std::vector<uint32_t>{1, 2, 6, 7}));
  EXPECT_EQ(v.asks, 1);
}

TEST(VideoView, AFrameNumberThatSkipsIsALoss) {
  Viewed v;
  v.frame(1, true);
  v.frame(3, false);  // 2 never came
  v.frame(4, false);
  EXPECT_EQ(v.shown, (std::vector<uint32_t>{1}));
  EXPECT_EQ(v.asks, 1);
  v.frame(1, true);  // a new stream (another monitor) starts again at 1
  v.frame(2, false);
  EXPECT_EQ(v.shown, (std::vector<uint32_t>{1, 1, 2}));
}

TEST(VideoView, ADeltaBeforeAnyKeyFrameWaitsForOne) {
  Viewed v;
  v.frame(5, false);
  EXPECT_TRUE(v.shown.empty());
  EXPECT_EQ(v.asks, 1);
}

TEST(VideoView, AsksAgainWhileNoKeyFrameComes) {
  Viewed v;
  v.frame(1, true);
  v.frame(2, false, 1);
  v.frame(3, false);
  EXPECT_EQ(v.asks, 1);
  v.clock.advance(kKeyRetry - std::chrono::milliseconds(1));
  v.frame(4, false);
  EXPECT_EQ(v.asks, 1);
  v.clock.advance(std::chrono::milliseconds(1));
  v.frame(5, false);
  EXPECT_EQ(v.asks, 2);
  EXPECT_EQ(v.shown, (std::vector<uint32_t>{1}));
}

TEST(VideoView, TileFramesDependOnNothing) {
  Viewed v(Codec::Tiles);
  v.frame(1, true);
  v.frame(2, false, 1);
  v.frame(3, false);
  v.frame(5, false);
  EXPECT_EQ(v.shown, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(v.asks, 1);  // the lost one is still asked for
}

}  // namespace
}  // namespace tazu::session
