// Codec names and choice, rate control, chunking and reassembly, and the
// host stream driven by a fake clock.
#include "codec/encode.h"

#include <gtest/gtest.h>

#include "codec/buffer.h"
#include "codec/decode.h"
#include "codec/sample_picture.h"

namespace tazu::codec {
namespace {

TEST(CodecNames, ParseAndString) {
  struct Case {
    std::string_view name;
    std::optional<Codec> want;
  } cases[] = {
      {"tiles", Codec::Tiles}, {"vp8", Codec::VP8}, {"h264", Codec::H264}, {"VP8", std::nullopt},
      {"H264", std::nullopt},  {"", std::nullopt},  {" vp8", std::nullopt}, {"h265", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCodec(c.name), c.want) << c.name;
  EXPECT_EQ(String(Codec::Tiles), "tiles");
  EXPECT_EQ(String(Codec::VP8), "vp8");
  EXPECT_EQ(String(Codec::H264), "h264");
  EXPECT_EQ(String(Codec(0)), "tiles");
  EXPECT_EQ(String(Codec(7)), "tiles");
  std::vector<std::string> names = {"h264", "av1", "vp8", "Tiles"};
  EXPECT_EQ(parseCodecs(names), (std::vector<Codec>{Codec::H264, Codec::VP8}));
}

TEST(CodecNames, Pick) {
  using V = std::vector<Codec>;
  const V all = {Codec::VP8, Codec::H264, Codec::Tiles};
  struct Case {
    V host, viewer;
    Codec want;
  } cases[] = {
      {all, {Codec::H264, Codec::VP8}, Codec::VP8},  // the host's preference wins
      {all, {Codec::H264}, Codec::H264},
      {all, {}, Codec::Tiles},
      {{Codec::H264, Codec::Tiles}, {Codec::VP8}, Codec::Tiles},
      {{Codec::Tiles}, {Codec::VP8, Codec::H264}, Codec::Tiles},
      {{}, {Codec::VP8}, Codec::Tiles},
  };
  for (const auto& c : cases) EXPECT_EQ(Pick(c.host, c.viewer), c.want);
}

TEST(CodecNames, AvailableListsTheInstalledLibrariesThenTiles) {
  // libvpx and OpenH264 are installed on this machine.
  EXPECT_EQ(Available(), (std::vector<Codec>{Codec::VP8, Codec::H264, Codec::Tiles}));
}

// ---- Rate

TEST(Rate, StartsAtTheHostDefaults) {
  FakeClock clock;
  Rate r(clock);
  EXPECT_EQ(r.Kbps, 4000);
  EXPECT_EQ(r.min(), 300);
  EXPECT_EQ(r.max(), 25000);
}

TEST(Rate, SkipsAndCutsOverBudget) {
  struct Case {
    int kbps;
    size_t buffered;
    bool send;
    int after;
  } cases[] = {
      {4000, 150000, true, 4000},   // the budget is 150,000 bytes: exactly that still sends
      {4000, 150001, false, 2800},  // one byte more: skip, 70 %
      {400, 15001, false, 300},     // never below the minimum (not 280)
      {300, 1u << 30, false, 300},
      {25000, 937500, true, 25000},
      {25000, 937501, false, 17500},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Rate r(clock, c.kbps);
    clock.advance(10s);  // long past the last change: only the budget matters
    EXPECT_EQ(r.Update(c.buffered), c.send) << c.kbps << " " << c.buffered;
    EXPECT_EQ(r.Kbps, c.after) << c.kbps << " " << c.buffered;
  }
}

TEST(Rate, RaisesAtMostEveryTwoSecondsWhileTheQueueIsNearlyEmpty) {
  FakeClock clock;
  Rate r(clock, 4000);
  EXPECT_TRUE(r.Update(0));
  EXPECT_EQ(r.Kbps, 4000);  // not before 2 s
  clock.advance(2s);
  EXPECT_TRUE(r.Update(0));
  EXPECT_EQ(r.Kbps, 4000);  // exactly 2 s is not "more than"
  clock.advance(1ns);
  EXPECT_TRUE(r.Update(37499));  // budget / 4 = 37,500: below it raises
  EXPECT_EQ(r.Kbps, 4400);
  clock.advance(2s + 1ns);
  EXPECT_TRUE(r.Update(41250));  // budget of 4400 is 165,000; /4 = 41,250: not below
  EXPECT_EQ(r.Kbps, 4400);
  EXPECT_TRUE(r.Update(0));
  EXPECT_EQ(r.Kbps, 4840);
}

TEST(Rate, ADecreaseDelaysTheNextIncrease) {
  FakeClock clock;
  Rate r(clock, 4000);
  clock.advance(5s);
  EXPECT_FALSE(r.Update(200000));
  EXPECT_EQ(r.Kbps, 2800);
  clock.advance(1s);
  EXPECT_TRUE(r.Update(0));
  EXPECT_EQ(r.Kbps, 2800);
  clock.advance(1s + 1ns);
  EXPECT_TRUE(r.Update(0));
  EXPECT_EQ(r.Kbps, 3080);
}

TEST(Rate, IncreaseStopsAtTheMaximum) {
  FakeClock clock;
  Rate r(clock, 24000);
  clock.advance(3s);
  EXPECT_TRUE(r.Update(0));
  EXPECT_EQ(r.Kbps, 25000);  // not 26400
}

TEST(Rate, FpsAndDiv) {
  FakeClock clock;
  Rate r(clock);
  r.Kbps = 799;
  EXPECT_EQ(r.FPS(), 15);
  r.Kbps = 800;
  EXPECT_EQ(r.FPS(), 30);
  struct Case {
    int kbps, width, div;
  } cases[] = {
      {1499, 2560, 2}, {1500, 2560, 1}, {300, 1920, 1}, {300, 1921, 2}, {25000, 3840, 1},
  };
  for (const auto& c : cases) {
    r.Kbps = c.kbps;
    EXPECT_EQ(r.Div(c.width), c.div) << c.kbps << " " << c.width;
  }
}

// ---- packetize and Assembler

Bytes payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

TEST(Packetize, ChunkCountsAndSizes) {
  struct Case {
    size_t data;
    std::vector<size_t> sizes;  // message lengths
  } cases[] = {
      {0, {16}},
      {10, {26}},
      {16378, {16394}},  // block of exactly 16384 bytes: one chunk
      {16379, {16394, 11}},
      {16378 + 16384, {16394, 16394}},
      {40000, {16394, 16394, 7248}},
  };
  for (const auto& c : cases) {
    auto msgs = packetize(9, Codec::VP8, true, 1280, 720, payload(c.data));
    ASSERT_EQ(msgs.size(), c.sizes.size()) << c.data;
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].size(), c.sizes[i]) << c.data << " chunk " << i;
      EXPECT_EQ(get16(&msgs[i][6]), i);
      EXPECT_EQ(get16(&msgs[i][8]), msgs.size());
    }
  }
}

TEST(Packetize, ExactBytes) {
  auto msgs = packetize(0x01020304, Codec::H264, true, 0x0780, 0x0438, Bytes{0xAA, 0xBB});
  ASSERT_EQ(msgs.size(), 1u);
  Bytes want = {0x48, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x01,  // chunk header
                0x03, 0x01, 0x07, 0x80, 0x04, 0x38,                          // frame block
                0xAA, 0xBB};
  EXPECT_EQ(msgs[0], want);
  auto delta = packetize(5, Codec::Tiles, false, 3, 4, Bytes{});
  EXPECT_EQ(delta[0], (Bytes{0x48, 1, 0, 0, 0, 5, 0, 0, 0, 1, 1, 0, 0, 3, 0, 4}));
}

TEST(Packetize, ReusesTheMessagesItIsGiven) {
  std::vector<Bytes> out;
  EXPECT_EQ(packetize(1, Codec::VP8, false, 8, 8, payload(40000), out), 3u);
  const uint8_t* first = out[0].data();
  EXPECT_EQ(packetize(2, Codec::VP8, false, 8, 8, payload(100), out), 1u);
  EXPECT_EQ(out[0].data(), first);  // same storage, no new allocation
  EXPECT_EQ(out[0].size(), 116u);
  EXPECT_EQ(get32(&out[0][2]), 2u);
}

TEST(Assembler, PutsFramesTogether) {
  for (size_t n : {size_t(0), size_t(10), size_t(16378), size_t(16379), size_t(100000)}) {
    Assembler a;
    Bytes data = payload(n);
    auto msgs = packetize(42, Codec::VP8, true, 640, 480, data);
    std::optional<EncodedFrame> got;
    for (size_t i = 0; i < msgs.size(); ++i) {
      auto r = a.Add(msgs[i]);
      ASSERT_TRUE(r) << r.error().text();
      if (i + 1 < msgs.size()) EXPECT_FALSE(*r);
      else got = *r;
    }
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->Seq, 42u);
    EXPECT_EQ(got->codec, Codec::VP8);
    EXPECT_TRUE(got->Key);
    EXPECT_EQ(got->Width, 640);
    EXPECT_EQ(got->Height, 480);
    EXPECT_EQ(got->Data, data);
    EXPECT_FALSE(a.NeedKey);
  }
}

TEST(Assembler, RejectsMalformedChunks) {
  Bytes good = packetize(1, Codec::Tiles, false, 2, 2, Bytes{1, 2})[0];
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  std::vector<Bytes> bad = {
      Bytes(good.begin(), good.begin() + 9),  // shorter than the header
      {},
      with(0, 0x49),            // magic
      with(1, 2),               // version
      with(9, 0),               // count 0
      with(7, 1),               // index 1 of 1
  };
  for (const auto& m : bad) {
    Assembler a;
    auto r = a.Add(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kBadChunk));
    EXPECT_EQ(r.error().text(), "codec: bad video chunk");
    EXPECT_FALSE(a.NeedKey);
  }
  // The assembler keeps working afterwards.
  Assembler a;
  EXPECT_FALSE(a.Add(with(0, 0)));
  auto r = a.Add(good);
  ASSERT_TRUE(r && *r);
}

Bytes chunk(uint32_t seq, uint16_t index, uint16_t count, Bytes body) {
  Bytes m(10);
  m[0] = 0x48;
  m[1] = 1;
  put32(&m[2], seq);
  put16(&m[6], index);
  put16(&m[8], count);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
Bytes block(Codec c, bool key, Bytes data = {9}) {
  Bytes b = {uint8_t(c), uint8_t(key ? 1 : 0), 0, 4, 0, 2};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(Assembler, LostChunksAbandonTheFrameAndAskForAKey) {
  {  // index 1 of a frame whose index 0 never came
    Assembler a;
    auto r = a.Add(chunk(3, 1, 2, {1, 2, 3}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(a.NeedKey);
  }
  {  // frame 7 had 1 of 3 chunks when frame 8 starts: 7 is lost, 8 is assembled
    Assembler a;
    ASSERT_TRUE(a.Add(chunk(7, 0, 3, block(Codec::Tiles, false))));
    auto r = a.Add(chunk(8, 0, 1, block(Codec::Tiles, false)));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Seq, 8u);
    EXPECT_TRUE(a.NeedKey);
  }
  {  // a chunk of another frame in the middle
    Assembler a;
    ASSERT_TRUE(a.Add(chunk(7, 0, 2, block(Codec::Tiles, false))));
    auto r = a.Add(chunk(9, 1, 2, {5}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(a.NeedKey);
    // and the rest of frame 7 no longer completes anything
    a.NeedKey = false;
    r = a.Add(chunk(7, 1, 2, {5}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(a.NeedKey);
  }
  {  // a changed chunk count
    Assembler a;
    ASSERT_TRUE(a.Add(chunk(7, 0, 3, block(Codec::Tiles, false))));
    auto r = a.Add(chunk(7, 1, 4, {5}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(a.NeedKey);
  }
}

TEST(Assembler, DropsDeltaFramesUntilAKeyFrame) {
  Assembler a;
  a.NeedKey = true;
  struct Step {
    Codec codec;
    bool key;
    bool delivered;
    bool needKeyAfter;
  } steps[] = {
      {Codec::VP8, false, false, true},    // undecodable without what was lost
      {Codec::H264, false, false, true},
      {Codec::Tiles, false, true, true},   // tiles have no such dependency
      {Codec::VP8, true, true, false},     // the key frame clears the request
      {Codec::VP8, false, true, false},
  };
  uint32_t seq = 1;
  for (const auto& s : steps) {
    auto r = a.Add(chunk(seq++, 0, 1, block(s.codec, s.key)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), s.delivered) << int(s.codec) << s.key;
    EXPECT_EQ(a.NeedKey, s.needKeyAfter) << int(s.codec) << s.key;
  }
}

TEST(Assembler, ShortBlocksAndOversizedFrames) {
  Assembler a;
  auto r = a.Add(chunk(1, 0, 1, {1, 0, 0, 1, 0}));  // a 5-byte block
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kBadChunk));
  r = a.Add(chunk(2, 0, 1, {1, 1, 0, 1, 0, 1}));  // 6 bytes: a frame with no data
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->Data.empty());
  EXPECT_EQ((*r)->Width, 1);
  EXPECT_EQ((*r)->Height, 1);

  // A sender announcing a frame of more than 64 MiB is cut off at the limit.
  const uint16_t count = 4200;  // 4200 × 16384 > 64 MiB
  Bytes m = chunk(3, 0, count, Bytes(16384, 0));
  std::optional<Error> err;
  uint16_t i = 0;
  for (; i < count && !err; ++i) {
    put16(&m[6], i);
    auto rr = a.Add(m);
    if (!rr) err = rr.error();
    else EXPECT_FALSE(*rr);
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(kBadChunk));
  EXPECT_EQ(i, 4097);  // the chunk that went past 64 MiB
  // The frame was dropped: its next chunk is out of sequence.
  put16(&m[6], i);
  auto after = a.Add(m);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// ---- Stream

struct StreamFixture : ::testing::Test {
  FakeClock clock;
  Rate rate{clock};
  capture::Frame pic = sample::desktop(200, 130, 3);

  // Sends through an assembler, as the viewer would receive it.
  std::optional<EncodedFrame> receive(std::span<const Bytes> msgs) {
    std::optional<EncodedFrame> f;
    for (const auto& m : msgs) {
      auto r = asm_.Add(m);
      EXPECT_TRUE(r);
      if (r && *r) f = **r;
    }
    return f;
  }
  Assembler asm_;
};

TEST_F(StreamFixture, FirstFrameIsAKeyFrameNumberedOne) {
  Stream s(Codec::Tiles, rate, clock);
  auto r = s.Frame(pic, 0);
  ASSERT_TRUE(r) << r.error().text();
  auto f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Seq, 1u);
  EXPECT_TRUE(f->Key);
  EXPECT_EQ(f->codec, Codec::Tiles);
  EXPECT_EQ(f->Width, 200);
  EXPECT_EQ(f->Height, 130);
}

TEST_F(StreamFixture, PacesFramesByTheRate) {
  Stream s(Codec::Tiles, rate, clock);
  EXPECT_EQ(s.Due(), clock.now());
  const Instant first = clock.now();
  ASSERT_TRUE(s.Frame(pic, 0));
  EXPECT_EQ(s.Due(), first + 33'333'333ns);
  auto again = s.Frame(pic, 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kFrameSkipped));
  EXPECT_EQ(again.error().text(), "codec: frame skipped");
  clock.advance(33ms);
  EXPECT_FALSE(s.Frame(pic, 0));  // 1/30 s is 33,333,333 ns
  EXPECT_EQ(s.Due(), first + 33'333'333ns);
  clock.advance(334us);
  EXPECT_EQ(s.Due(), clock.now());  // due already: now
  EXPECT_TRUE(s.Frame(pic, 0));

  rate.Kbps = 700;  // 15 a second
  clock.advance(66ms);
  EXPECT_FALSE(s.Frame(pic, 0));
  clock.advance(1ms);
  EXPECT_TRUE(s.Frame(pic, 0));
}

// A sharp copy of the still picture goes out between the pictures of the
// motion: a change just after it is not held back for the frame interval,
// while the change after that is paced as usual.
TEST_F(StreamFixture, ASharpCopyDoesNotHoldBackTheNextChange) {
  for (Codec c : Available()) {
    SCOPED_TRACE(std::string(String(c)));
    Stream s(c, rate, clock);
    capture::Frame p = pic;
    ASSERT_TRUE(s.Frame(p, 0));
    clock.advance(kSettle);
    ASSERT_TRUE(s.Settled());
    auto sharp = s.Frame(p, 0, true);
    ASSERT_TRUE(sharp) << sharp.error().text();
    EXPECT_FALSE(sharp->empty());
    EXPECT_EQ(s.Due(), clock.now());

    clock.advance(1ms);
    sample::fill(p, 10, 10, 40, 40, 250, 20, 20);
    auto change = s.Frame(p, 0);
    ASSERT_TRUE(change) << change.error().text();
    const Instant changed = clock.now();
    EXPECT_EQ(s.Due(), changed + 33'333'333ns);

    clock.advance(1ms);
    sample::fill(p, 60, 60, 40, 40, 20, 250, 20);
    auto next = s.Frame(p, 0);
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().is(kFrameSkipped));
    clock.advance(33ms);
    EXPECT_TRUE(s.Frame(p, 0));
    clock.advance(kSettle * 2);
  }
}

TEST_F(StreamFixture, OverBudgetSkipsWithoutEncoding) {
  Stream s(Codec::Tiles, rate, clock);
  auto r = s.Frame(pic, 1'000'000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kFrameSkipped));
  EXPECT_EQ(rate.Kbps, 2800);
  EXPECT_EQ(s.seq(), 0u);
  r = s.Frame(pic, 0);  // nothing was encoded, so this is still the key frame
  ASSERT_TRUE(r);
  auto f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Key);
  EXPECT_EQ(f->Seq, 1u);
}

TEST_F(StreamFixture, UnchangedPictureSendsNothingAndKeyRequestsAreHonoured) {
  Stream s(Codec::Tiles, rate, clock);
  ASSERT_TRUE(s.Frame(pic, 0));
  clock.advance(40ms);
  auto r = s.Frame(pic, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s.seq(), 1u);

  s.Key();
  clock.advance(40ms);
  r = s.Frame(pic, 0);
  ASSERT_TRUE(r);
  auto f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Key);
  EXPECT_EQ(f->Seq, 2u);

  sample::fill(pic, 70, 70, 5, 5, 1, 2, 3);
  clock.advance(40ms);
  r = s.Frame(pic, 0);
  ASSERT_TRUE(r);
  f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Key);
  EXPECT_EQ(f->Seq, 3u);
}

TEST_F(StreamFixture, NewSizeOrDivisorMakesANewEncoderAndAKeyFrame) {
  Stream s(Codec::VP8, rate, clock);
  ASSERT_TRUE(s.Frame(pic, 0));
  clock.advance(40ms);
  auto r = s.Frame(pic, 0);
  ASSERT_TRUE(r);
  auto f = receive(*r);
  if (f) {
    EXPECT_FALSE(f->Key);
  }

  capture::Frame odd = sample::desktop(1365, 767, 4);
  clock.advance(40ms);
  r = s.Frame(odd, 0);
  ASSERT_TRUE(r) << r.error().text();
  f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Key);
  EXPECT_EQ(f->Width, 1364);  // VP8 needs even sizes
  EXPECT_EQ(f->Height, 766);

  capture::Frame wide = sample::desktop(2560, 200, 5);
  rate.Kbps = 1499;
  clock.advance(40ms);
  r = s.Frame(wide, 0);
  ASSERT_TRUE(r) << r.error().text();
  f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Key);
  EXPECT_EQ(f->Width, 1280);
  EXPECT_EQ(f->Height, 100);
  EXPECT_EQ(s.codec(), Codec::VP8);
}

TEST_F(StreamFixture, TilesKeepOddSizes) {
  Stream s(Codec::Tiles, rate, clock);
  capture::Frame odd = sample::desktop(1365, 767, 4);
  auto r = s.Frame(odd, 0);
  ASSERT_TRUE(r);
  auto f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 1365);
  EXPECT_EQ(f->Height, 767);
}

TEST_F(StreamFixture, FallsBackToTilesWhenTheCodecCannotBeMade) {
  // Sizes these libraries refuse: VP8 is limited to 16383 pixels a side,
  // OpenH264 to 36,864 macroblocks a picture.
  struct Case {
    Codec codec;
    int w, h;
  } cases[] = {{Codec::VP8, 16387, 3}, {Codec::H264, 4001, 2401}};
  for (const auto& c : cases) {
    ASSERT_FALSE(newEncoder(c.codec, c.w & ~1, c.h & ~1, rate.Kbps));
    Assembler a;
    Stream s(c.codec, rate, clock);
    capture::Frame big = sample::desktop(c.w, c.h, 6);
    clock.advance(1s);
    auto r = s.Frame(big, 0);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s.codec(), Codec::Tiles);
    std::optional<EncodedFrame> f;
    for (const auto& m : *r)
      if (auto got = a.Add(m); got && *got) f = **got;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->codec, Codec::Tiles);
    EXPECT_TRUE(f->Key);
    // The frame has the size its strips cover: tiles keep the odd size.
    EXPECT_EQ(f->Width, c.w);
    EXPECT_EQ(f->Height, c.h);
    auto dec = newDecoder(f->codec);
    ASSERT_TRUE(dec);
    auto out = (*dec)->Decode(*f);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_GT(sample::psnr(big, **out), 28);
    // The fall-back is for good: the same codec is not tried again.
    clock.advance(1s);
    sample::fill(big, 0, 0, 10, 2, 1, 1, 1);
    ASSERT_TRUE(s.Frame(big, 0));
    EXPECT_EQ(s.codec(), Codec::Tiles);
  }
}

TEST_F(StreamFixture, CloseForgetsTheEncoder) {
  Stream s(Codec::Tiles, rate, clock);
  ASSERT_TRUE(s.Frame(pic, 0));
  s.Close();
  clock.advance(40ms);
  auto r = s.Frame(pic, 0);  // a new encoder: a key frame again, even unchanged
  ASSERT_TRUE(r);
  auto f = receive(*r);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Key);
  EXPECT_EQ(f->Seq, 2u);
}

}  // namespace
}  // namespace tazu::codec
