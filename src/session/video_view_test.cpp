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
  void frame(uint32_t seq, bool key, size_t chunks = SIZE_MAX, uint8_t mark = 0) {
    // Two chunks' worth, so that a frame can arrive cut short.
    std::vector<uint8_t> data(codec::kChunkData + 10, uint8_t(seq));
    auto msgs = codec::packetize(seq, codec_, key, 64, 48, data, mark);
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

// After a confirmed switch only the frames of the new monitor (its mark)
// go on, in whatever order the confirmation and the frames arrive.
TEST(VideoView, AfterASwitchOnlyTheNewMonitorsFramesGoOn) {
  constexpr size_t kAll = SIZE_MAX;
  {
    // The confirmation first; the old monitor's frames still come after it.
    Viewed v;
    v.frame(1, true);
    v.frame(2, false);
    v.view.want(1);
    v.frame(3, false);  // the old monitor's, sent before the switch
    v.frame(4, true);   // a key frame of the old monitor, asked for earlier
    v.frame(1, true, kAll, 1);
    v.frame(2, false, kAll, 1);
    EXPECT_EQ(v.shown, (std::vector<uint32_t>{1, 2, 1, 2}));
    EXPECT_EQ(v.asks, 0);
  }
  {
    // The new monitor's key frame came before the confirmation, and frames
    // of the old one after it: once the confirmation is in, the new
    // monitor's next delta frame has no picture of its own under it, so a
    // key frame is asked for and nothing is shown until it comes.
    Viewed v;
    v.frame(4, true);
    v.frame(1, true, kAll, 5);
    v.frame(5, false);
    v.view.want(5);
    v.frame(6, false);           // the old monitor's
    v.frame(2, false, kAll, 5);  // the new one's, after a picture of the old one
    EXPECT_EQ(v.asks, 1);
    v.frame(3, true, kAll, 5);
    v.frame(4, false, kAll, 5);
    EXPECT_EQ(v.shown, (std::vector<uint32_t>{4, 1, 3, 4}));
  }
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
