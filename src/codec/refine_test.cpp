// Still areas sent again sharp: the schedule, and the stream that follows it
// for every codec, seen from the viewer's decoded picture.
#include "codec/refine.h"

#include <gtest/gtest.h>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/sample_picture.h"
#include "codec/tiles.h"
#include "codec/yuv.h"

namespace tazu::codec {
namespace {

TEST(Refiner, AnAreaIsDueOnceAfterTheSettleTime) {
  FakeClock clock;
  Refiner r(clock, 300ms);
  r.reset(4);
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.ready());

  r.soft(1);
  const Instant first = clock.now();
  clock.advance(100ms);
  r.soft(3);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(*r.next(), first + 300ms);  // the earliest soft area decides
  clock.advance(199ms);
  r.begin(1000);
  EXPECT_FALSE(r.ready());
  EXPECT_FALSE(r.due(1));
  clock.advance(1ms);
  r.begin(1000);
  EXPECT_TRUE(r.ready());
  EXPECT_TRUE(r.due(1));
  EXPECT_FALSE(r.due(3));  // changed later: not yet
  EXPECT_FALSE(r.due(0));  // never sent soft

  r.sharp(1);
  EXPECT_FALSE(r.due(1));
  EXPECT_EQ(*r.next(), first + 400ms);
  // A change restarts the wait of its area.
  clock.advance(50ms);
  r.soft(3);
  EXPECT_EQ(*r.next(), clock.now() + 300ms);
  r.sharp(3);
  EXPECT_FALSE(r.next());

  // The budget of one frame.
  r.begin(100);
  r.spend(60);
  EXPECT_EQ(r.budget(), 40u);
  r.spend(60);
  EXPECT_EQ(r.budget(), 0u);
  EXPECT_EQ(r.spent(), 120u);
  r.begin(10);
  EXPECT_EQ(r.spent(), 0u);
}

TEST(Refiner, AnAreaIsCalmOnceItHasNotChangedForTheSettleTime) {
  FakeClock clock;
  Refiner r(clock, 300ms);
  r.reset(3);
  r.begin(0);
  EXPECT_TRUE(r.calm(0));  // never changed
  r.soft(0);
  r.sharp(1, true);        // a change sent sharp at once
  clock.advance(299ms);
  r.begin(0);
  EXPECT_FALSE(r.calm(0));
  EXPECT_FALSE(r.calm(1));
  EXPECT_TRUE(r.calm(2));
  // A sharp copy of a settled area is no change: the area stays calm.
  clock.advance(1ms);
  r.begin(0);
  r.sharp(0);
  EXPECT_TRUE(r.calm(0));
  EXPECT_TRUE(r.calm(1));
  r.reset(3);
  r.soft(2);
  r.begin(0);
  EXPECT_FALSE(r.calm(2));
}

// The viewer's end: chunks → frames → the decoded picture.
struct Viewer {
  Assembler asm_;
  std::unique_ptr<Decoder> dec;
  capture::Frame shown;
  int frames = 0;
  int keys = 0;
  size_t bytes = 0;

  // Takes one call's messages; false when a frame would not decode.
  bool take(std::span<const Bytes> msgs) {
    for (const auto& m : msgs) {
      bytes += m.size();
      auto r = asm_.Add(m);
      if (!r) return false;
      if (!*r) continue;
      if (!dec) dec = std::move(*newDecoder((*r)->codec));
      auto pic = dec->Decode(**r);
      if (!pic) return false;
      shown = **pic;
      ++frames;
      if ((*r)->Key) ++keys;
    }
    return true;
  }
};

// Strip records of a tiles frame, as (x, y, w, h, n).
struct Rec {
  int x, y, w, h;
};
std::vector<Rec> records(std::span<const Bytes> msgs) {
  Assembler a;
  std::vector<Rec> out;
  for (const auto& m : msgs) {
    auto r = a.Add(m);
    if (!r || !*r) continue;
    const auto& d = (*r)->Data;
    for (size_t at = 0; at + kStripHeader <= d.size();) {
      const uint8_t* p = d.data() + at;
      out.push_back({int(get16(p)), int(get16(p + 2)), int(get16(p + 4)), int(get16(p + 6))});
      at += kStripHeader + get32(p + 8);
    }
  }
  return out;
}

struct SharpTiles : ::testing::Test {
  FakeClock clock;
  Rate rate{clock};
  Viewer view;

  // Frame after the frame interval; the messages must decode.
  std::span<const Bytes> frame(Stream& s, const capture::Frame& pic, bool still,
                               size_t buffered = 0, Duration wait = 34ms) {
    clock.advance(wait);
    auto r = s.Frame(pic, buffered, still);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    EXPECT_TRUE(view.take(*r));
    return *r;
  }
};

TEST_F(SharpTiles, AStillPictureIsSentAgainSharpOnceThenNothing) {
  Stream s(Codec::Tiles, rate, clock);
  const auto pic = sample::desktop(640, 384, 21);
  frame(s, pic, false);
  const double soft = sample::psnr(pic, view.shown);
  EXPECT_LT(soft, 40);
  EXPECT_FALSE(s.Settled());

  // Before the settle time: nothing.
  clock.advance(kSettle - 1ms);
  EXPECT_FALSE(s.Settled());
  EXPECT_TRUE(frame(s, pic, true, 0, 0ms).empty());

  // Then the whole picture again, sharp, over as many frames as its budget
  // needs, and nothing after that.
  clock.advance(1ms);
  int sharpFrames = 0;
  while (s.Settled() && sharpFrames < 20) {
    EXPECT_FALSE(frame(s, pic, true).empty());
    ++sharpFrames;
  }
  EXPECT_FALSE(s.Settled());
  EXPECT_GE(sharpFrames, 1);
  EXPECT_GE(sample::psnr(pic, view.shown), 45) << "soft " << soft;
  const int sent = view.frames;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(frame(s, pic, true).empty());
  clock.advance(5s);
  EXPECT_FALSE(s.Settled());
  EXPECT_TRUE(frame(s, pic, true).empty());
  EXPECT_EQ(view.frames, sent);
  EXPECT_EQ(view.keys, 1);
}

TEST_F(SharpTiles, AChangeGoesOutAtOnceAndIsRefinedAfterItSettles) {
  // A small rate: the sharp copy of the whole picture takes several frames,
  // and the change comes in the middle of them.
  rate.Kbps = 1000;
  Stream s(Codec::Tiles, rate, clock);
  auto pic = sample::desktop(640, 384, 22);
  frame(s, pic, false);
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  ASSERT_FALSE(frame(s, pic, true).empty());
  ASSERT_TRUE(s.Settled()) << "the budget should not cover the whole picture at once";

  // The bottom-right tile changes: it goes out in the very next frame, at
  // the motion quality, alongside what the budget allows of the rest.
  sample::fill(pic, 600, 360, 20, 20, 250, 10, 10);
  auto recs = records(frame(s, pic, false));
  ASSERT_FALSE(recs.empty());
  const Rec& last = recs.back();
  EXPECT_EQ(last.y, 320);
  EXPECT_EQ(last.x + last.w, 640);
  EXPECT_LE(last.x, 576);

  // Everything ends up sharp, the change last.
  int frames = 0;
  while (frames < 100 && (s.Settled() || frames < 12)) {
    frame(s, pic, true);
    ++frames;
  }
  EXPECT_FALSE(s.Settled());
  EXPECT_GE(sample::psnr(pic, view.shown), 45);
}

// The strips of a tiles frame that went out at full chroma (sharp).
int sharpStrips(std::span<const Bytes> msgs) {
  Assembler a;
  int n = 0;
  for (const auto& m : msgs) {
    auto r = a.Add(m);
    if (!r || !*r) continue;
    const auto& d = (*r)->Data;
    for (size_t at = 0; at + kStripHeader <= d.size();) {
      const uint8_t* j = d.data() + at + kStripHeader;
      const size_t len = get32(d.data() + at + 8);
      for (size_t i = 2; i + 12 < len; i += 2 + get16(j + i + 2))
        if (j[i + 1] == 0xC0) {
          n += j[i + 11] == 0x11;  // the first component not subsampled
          break;
        }
      at += kStripHeader + len;
    }
  }
  return n;
}

TEST_F(SharpTiles, AChangeAfterAStillSpellGoesOutSharpAtOnceWhileTheChannelIsIdle) {
  Stream s(Codec::Tiles, rate, clock);
  auto pic = sample::desktop(640, 384, 27);
  frame(s, pic, false);
  clock.advance(kSettle);
  while (s.Settled()) frame(s, pic, true);

  // Still for a while, then a change: sharp in the very frame of the
  // change, with nothing left to refine.
  clock.advance(2s);
  sample::fill(pic, 130, 140, 90, 20, 20, 200, 40);
  auto msgs = frame(s, pic, false);
  EXPECT_EQ(records(msgs).size(), 1u);
  EXPECT_EQ(sharpStrips(msgs), 1);
  EXPECT_GE(sample::psnr(pic, view.shown), 45);
  EXPECT_FALSE(s.Settled());

  // The same area again soon after: it is in motion now, so the motion
  // quality, and a sharp copy once it settles.
  clock.advance(kSettle / 3);
  sample::fill(pic, 130, 140, 90, 20, 200, 20, 40);
  msgs = frame(s, pic, false);
  ASSERT_EQ(records(msgs).size(), 1u);
  EXPECT_EQ(sharpStrips(msgs), 0);
  EXPECT_FALSE(s.Settled());
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  EXPECT_EQ(sharpStrips(frame(s, pic, true)), 1);
  EXPECT_FALSE(s.Settled());

  // A calm area while the channel is busy: motion quality (at most
  // kFreshQuality), refined later.
  clock.advance(2s);
  sample::fill(pic, 400, 200, 30, 20, 250, 250, 20);
  msgs = frame(s, pic, false, 100'000);
  ASSERT_EQ(records(msgs).size(), 1u);
  EXPECT_EQ(sharpStrips(msgs), 0);
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  EXPECT_EQ(sharpStrips(frame(s, pic, true)), 1);
  EXPECT_GE(sample::psnr(pic, view.shown), 45);
}

// Typing: each character changes a few columns of a tile that is in
// motion. It goes out sharp at once, cut down to those columns, and the
// tile needs no sharp copy afterwards; over a tile that is waiting for its
// sharp copy it leaves the wait as it was.
TEST_F(SharpTiles, ASmallChangeGoesOutSharpAtOnceInItsOwnColumns) {
  Stream s(Codec::Tiles, rate, clock);
  auto pic = sample::desktop(640, 384, 28);
  sample::fill(pic, 0, 64, 640, 128, 255, 255, 255);
  frame(s, pic, false);
  clock.advance(kSettle);
  while (s.Settled()) frame(s, pic, true);

  // Ten "characters", 9 pixels apart, 100 ms apart, along a line that
  // crosses the tile edge at x 128.
  for (int i = 0; i < 10; ++i) {
    const int x = 90 + 9 * i;
    sample::fill(pic, x, 100, 7, 12, 30, 30, 30);
    // One strip, or two when the character straddles a tile edge (one
    // tile in motion, the other still).
    auto recs = records(frame(s, pic, false, 0, 100ms));
    ASSERT_GE(recs.size(), 1u) << i;
    ASSERT_LE(recs.size(), 2u) << i;
    for (const Rec& r : recs) {
      EXPECT_EQ(r.y, 64);
      EXPECT_LE(r.w, kSmallWidth) << i;
      EXPECT_EQ(r.x % kTrimStep, 0) << i;
    }
    EXPECT_LE(recs.front().x, x) << i;
    EXPECT_GE(recs.back().x + recs.back().w, x + 7) << i;
    EXPECT_GE(sample::psnr(pic, view.shown), 45) << i;
    EXPECT_FALSE(s.Settled()) << i;
  }
  clock.advance(2 * kSettle);
  EXPECT_FALSE(s.Settled());

  // A wide change goes out soft (the area is in motion) and waits for its
  // sharp copy; a small change in it now does not cut that wait short.
  sample::fill(pic, 300, 80, 150, 40, 10, 10, 10);
  frame(s, pic, false);
  sample::fill(pic, 300, 80, 150, 40, 120, 60, 200);
  const auto msgs = frame(s, pic, false, 0, 100ms);
  const auto recs = records(msgs);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_GT(recs[0].w, kSmallWidth);
  EXPECT_EQ(sharpStrips(msgs), 0);
  sample::fill(pic, 310, 90, 5, 5, 250, 250, 250);
  ASSERT_EQ(records(frame(s, pic, false)).size(), 1u);
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  frame(s, pic, true);
  EXPECT_FALSE(s.Settled());
  EXPECT_GE(sample::psnr(pic, view.shown), 45);

  // While the channel is busy a small change is an ordinary change: whole
  // tiles at the motion quality, made sharp once it settles.
  sample::fill(pic, 20, 100, 7, 12, 30, 30, 30);
  const auto busy = records(frame(s, pic, false, 100'000));
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].x, 0);
  EXPECT_EQ(busy[0].w, 64);
  clock.advance(kSettle);
  EXPECT_TRUE(s.Settled());
}

TEST_F(SharpTiles, AKeyRequestOrANewSizeStartsOver) {
  Stream s(Codec::Tiles, rate, clock);
  const auto pic = sample::desktop(320, 192, 23);
  frame(s, pic, false);
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());

  // A key request while the still picture waits: the key frame comes first
  // and the refinement starts over after it.
  s.Key();
  auto r = frame(s, pic, true);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(view.keys, 2);
  EXPECT_FALSE(s.Settled());
  clock.advance(kSettle);
  EXPECT_TRUE(s.Settled());

  // Another size (a monitor or resolution change): a key frame of the new
  // size; nothing of the old picture is refined.
  const auto other = sample::desktop(256, 128, 24);
  frame(s, other, false);
  EXPECT_EQ(view.keys, 3);
  EXPECT_EQ(view.shown.Width, 256);
  EXPECT_FALSE(s.Settled());
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  while (s.Settled()) frame(s, other, true);
  EXPECT_GE(sample::psnr(other, view.shown), 45);
}

TEST_F(SharpTiles, SharpCopiesUseOnlyTheIdleChannel) {
  Stream s(Codec::Tiles, rate, clock);
  const auto pic = sample::desktop(320, 192, 25);
  frame(s, pic, false);
  clock.advance(kSettle);
  // A queue past half the skip limit (150,000 bytes at 4000 kbps): no
  // sharp copy now, and the rate stays.
  EXPECT_TRUE(frame(s, pic, true, 80'000).empty());
  EXPECT_TRUE(s.Settled());
  EXPECT_EQ(rate.Kbps, 4000);
  // The queue drained: it goes out, and its own bytes in the queue do not
  // make the rate control cut the rate.
  auto r = frame(s, pic, true, 0);
  ASSERT_FALSE(r.empty());
  size_t queued = 0;
  for (const auto& m : r) queued += m.size();
  while (s.Settled()) {
    auto more = frame(s, pic, true, queued);
    for (const auto& m : more) queued += m.size();
  }
  EXPECT_EQ(rate.Kbps, 4000);
}

// VP8 and H.264: the whole picture once more, sharper.
class WholePicture : public ::testing::TestWithParam<Codec> {};

TEST_P(WholePicture, AStillPictureIsSentAgainSharperOnceThenNothing) {
  FakeClock clock;
  // A low rate: the pictures of the motion come out soft.
  Rate rate(clock, 300);
  Stream s(GetParam(), rate, clock);
  Viewer view;
  const auto base = sample::desktop(640, 360, 26);
  auto pic = base;
  for (int i = 0; i < 5; ++i) {
    clock.advance(70ms);  // 15 pictures a second at this rate
    sample::movingBox(pic, base, i * 3);
    auto r = s.Frame(pic, 0);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(view.take(*r));
  }
  const double soft = sample::psnr(pic, view.shown);
  clock.advance(kSettle - 1ms);
  EXPECT_FALSE(s.Settled());
  auto r = s.Frame(pic, 0, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  clock.advance(1ms);
  ASSERT_TRUE(s.Settled());
  r = s.Frame(pic, 0, true);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->empty());
  ASSERT_TRUE(view.take(*r));
  EXPECT_FALSE(s.Settled());
  // The colour conversion alone loses detail (4:2:0): measured against
  // what the encoder was given, the copy is close; against the picture
  // itself, sharper than before.
  I420 yuv;
  yuv.fromBGRA(pic, 1);
  capture::Frame input;
  i420ToBGRA(yuv.y(), yuv.w, yuv.u(), yuv.w / 2, yuv.v(), yuv.w / 2, yuv.w, yuv.h, input);
  const double sharp = sample::psnr(pic, view.shown);
  EXPECT_GE(sample::psnr(input, view.shown), 40) << "soft " << sample::psnr(input, view.shown);
  EXPECT_GT(sharp, soft + 1) << "soft " << soft;

  // Nothing more while it stays still; a change is sent as usual.
  const int frames = view.frames;
  clock.advance(2s);
  r = s.Frame(pic, 0, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  sample::movingBox(pic, base, 40);
  clock.advance(70ms);
  r = s.Frame(pic, 0);
  ASSERT_TRUE(r);
  ASSERT_TRUE(view.take(*r));
  EXPECT_EQ(view.frames, frames + 1);
  // It builds on what the viewer holds now (H.264: a new IDR picture).
  EXPECT_GT(sample::psnr(pic, view.shown), 25);
  EXPECT_FALSE(s.Settled());

  // A change the rate control skipped is still sent when the screen then
  // stays as it is: it is a change, not a sharper copy.
  sample::movingBox(pic, base, 60);
  clock.advance(70ms);
  r = s.Frame(pic, 1'000'000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kFrameSkipped));
  clock.advance(70ms);
  r = s.Frame(pic, 0, true);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(view.take(*r));
  // OpenH264's own rate control may drop that picture while it pays for
  // the IDR pictures; the sharp copy after the settle time repairs it.
  clock.advance(kSettle);
  if (s.Settled()) {
    r = s.Frame(pic, 0, true);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(view.take(*r));
  }
  EXPECT_GE(view.frames, frames + 2);
  EXPECT_GT(sample::psnr(pic, view.shown), 25);
}

// A change too small for the motion frames to bother with is on the
// viewer's screen once the picture is still.
TEST_P(WholePicture, ASmallChangeIsShownOnceThePictureIsStill) {
  FakeClock clock;
  Rate rate(clock);
  Stream s(GetParam(), rate, clock);
  Viewer view;
  capture::Frame pic = sample::desktop(640, 360, 3);
  sample::fill(pic, 0, 0, 64, 64, 200, 200, 200);
  auto send = [&](bool still) {
    auto r = s.Frame(pic, 0, still);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(view.take(*r));
  };
  send(false);
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  send(true);
  // Four pixels a little darker, in a flat corner.
  sample::fill(pic, 20, 20, 2, 2, 160, 160, 160);
  clock.advance(50ms);
  send(false);
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  send(true);
  const uint8_t* p = view.shown.Pix.data() + 21 * size_t(view.shown.Stride) + 21 * 4;
  EXPECT_NEAR(p[1], 160, 12);
}

// On a full-size desktop the sharp copy reaches 40 dB against the picture
// itself (the colour conversion alone allows 44 dB here). H.264's copy with
// the deblocking filter on came out at 37 dB: the filter smooths text.
TEST_P(WholePicture, TheSharpCopyOfADesktopReaches40dB) {
  FakeClock clock;
  Rate rate(clock);
  Stream s(GetParam(), rate, clock);
  Viewer view;
  const auto pic = sample::desktop(1920, 1080, 1);
  auto r = s.Frame(pic, 0);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(view.take(*r));
  const double first = sample::psnr(pic, view.shown);
  clock.advance(kSettle);
  ASSERT_TRUE(s.Settled());
  r = s.Frame(pic, 0, true);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(view.take(*r));
  EXPECT_GE(sample::psnr(pic, view.shown), 40) << "first picture " << first;
}

INSTANTIATE_TEST_SUITE_P(Codecs, WholePicture, ::testing::Values(Codec::VP8, Codec::H264),
                         [](const auto& info) { return std::string(String(info.param)); });

}  // namespace
}  // namespace tazu::codec
