// The tile encoder: strip layout, record format, quality, change detection,
// halving, and the decoder that draws the strips.
#include "codec/tiles.h"

#include <gtest/gtest.h>

#include "base/clock.h"

#include "codec/sample_picture.h"
#include "codec/yuv.h"

namespace tazu::codec {
namespace {

struct StripRec {
  int x, y, w, h;
  bool operator==(const StripRec&) const = default;
};
std::ostream& operator<<(std::ostream& o, const StripRec& s) {
  return o << "{" << s.x << "," << s.y << "," << s.w << "," << s.h << "}";
}

// The strip records of a tiles frame; checks that each JPEG is whole and
// of its strip's size.
std::vector<StripRec> strips(std::span<const uint8_t> data) {
  std::vector<StripRec> out;
  size_t at = 0;
  while (at < data.size()) {
    EXPECT_GE(data.size() - at, kStripHeader);
    if (data.size() - at < kStripHeader) break;
    const uint8_t* p = data.data() + at;
    StripRec s{int(get16(p)), int(get16(p + 2)), int(get16(p + 4)), int(get16(p + 6))};
    size_t n = get32(p + 8);
    EXPECT_LE(n, data.size() - at - kStripHeader);
    // A baseline JPEG: SOI, then SOF0 somewhere with the strip's size.
    const uint8_t* j = p + kStripHeader;
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    bool sof0 = false;
    for (size_t i = 2; i + 8 < n; ++i)
      if (j[i] == 0xFF && j[i + 1] == 0xC0) {
        sof0 = true;
        EXPECT_EQ(int(get16(j + i + 5)), s.h);
        EXPECT_EQ(int(get16(j + i + 7)), s.w);
        break;
      }
    EXPECT_TRUE(sof0);
    EXPECT_EQ(j[n - 2], 0xFF);
    EXPECT_EQ(j[n - 1], 0xD9);
    out.push_back(s);
    at += kStripHeader + n;
  }
  return out;
}

capture::Frame flat(int w, int h, uint8_t v = 100) {
  capture::Frame f;
  sizeFrame(f, w, h);
  sample::fill(f, 0, 0, w, h, v, v, v);
  return f;
}
void poke(capture::Frame& f, int x, int y) { f.Pix[size_t(y) * f.Stride + size_t(x) * 4 + 1] ^= 0x40; }

TEST(Tiles, QualityFollowsTheBitRate) {
  struct Case {
    int kbps, q;
  } cases[] = {{0, 35},      {300, 35},     {1499, 35},    {1500, 36},  {1749, 36},
               {1750, 37},   {4000, 46},    {13749, 84},   {13750, 85}, {25000, 85},
               {-1000, 35}};
  for (const auto& c : cases) EXPECT_EQ(tileQuality(c.kbps), c.q) << c.kbps;
  TileEncoder e(4000);
  EXPECT_EQ(e.quality(), 46);
  e.SetBitrate(20000);
  EXPECT_EQ(e.quality(), 85);
}

TEST(Tiles, KeyFrameIsOneFullWidthStripPerBand) {
  TileEncoder e(4000);
  auto pic = sample::desktop(1920, 1080);
  auto r = e.Encode(pic, 1, false);  // the first picture is always a key frame
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->key);
  auto s = strips(r->data);
  ASSERT_EQ(s.size(), 17u);
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i], (StripRec{0, int(i) * 64, 1920, i == 16 ? 56 : 64}));  // last band at y 1024
  }
  // Unchanged: empty data, not key.
  r = e.Encode(pic, 1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.empty());
  EXPECT_FALSE(r->key);
  // Asked for a key frame: everything again.
  r = e.Encode(pic, 1, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->key);
  EXPECT_EQ(strips(r->data).size(), 17u);
}

TEST(Tiles, ChangedTilesBecomeStrips) {
  struct Case {
    const char* what;
    int w, h;
    std::vector<std::pair<int, int>> pokes;
    std::vector<StripRec> want;
  } cases[] = {
      {"one pixel of a 100x70 picture", 100, 70, {{70, 5}}, {{64, 0, 36, 64}}},
      {"tiles 0 and 128 of 256: two strips", 256, 64, {{0, 0}, {130, 63}},
       {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"tiles 0 and 64: one strip", 256, 64, {{5, 5}, {64, 0}}, {{0, 0, 128, 64}}},
      {"both tiles of a 128-wide band", 128, 64, {{0, 0}, {127, 63}}, {{0, 0, 128, 64}}},
      {"run reaching the right edge", 300, 64, {{200, 1}, {299, 2}}, {{192, 0, 108, 64}}},
      {"bands top to bottom, left to right", 256, 200, {{200, 150}, {10, 140}, {70, 10}},
       {{64, 0, 64, 64}, {0, 128, 64, 64}, {192, 128, 64, 64}}},
      {"last band", 256, 200, {{255, 199}}, {{192, 192, 64, 8}}},
  };
  for (const auto& c : cases) {
    TileEncoder e(4000);
    auto pic = flat(c.w, c.h);
    ASSERT_TRUE(e.Encode(pic, 1, false));
    for (auto [x, y] : c.pokes) poke(pic, x, y);
    auto r = e.Encode(pic, 1, false);
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(r->key) << c.what;
    EXPECT_EQ(strips(r->data), c.want) << c.what;
    // The reference follows the picture: encoding it again yields nothing.
    r = e.Encode(pic, 1, false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->data.empty()) << c.what;
  }
}

TEST(Tiles, SizeChangeMakesAKeyFrame) {
  TileEncoder e(4000);
  auto a = flat(128, 64);
  ASSERT_TRUE(e.Encode(a, 1, false));
  auto b = flat(130, 64);
  auto r = e.Encode(b, 1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->key);
  EXPECT_EQ(strips(r->data), (std::vector<StripRec>{{0, 0, 130, 64}}));
}

TEST(Tiles, HalvedPictureUsesItsOwnCoordinates) {
  TileEncoder e(1000);
  auto pic = flat(2561, 131);
  auto r = e.Encode(pic, 2, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(strips(r->data), (std::vector<StripRec>{{0, 0, 1280, 64}, {0, 64, 1280, 1}}));
  poke(pic, 2559, 129);  // halved: (1279, 64)
  r = e.Encode(pic, 2, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(strips(r->data), (std::vector<StripRec>{{1216, 64, 64, 1}}));
}

TEST(Tiles, RowsFirstDetectionAgreesWithTileByTileComparison) {
  sample::Lcg rnd{77};
  for (int round = 0; round < 40; ++round) {
    int w = 1 + rnd.below(400), h = 1 + rnd.below(70);
    auto prev = sample::desktop(w, h, uint32_t(round));
    auto pic = prev;
    int changes = rnd.below(6);
    for (int i = 0; i < changes; ++i) poke(pic, rnd.below(w), rnd.below(h));
    std::vector<uint8_t> flags;
    int bh = std::min(64, h);
    changedTiles(pic, prev, 0, bh, flags);
    ASSERT_EQ(flags.size(), size_t((w + 63) / 64));
    for (int t = 0; t * 64 < w; ++t)
      EXPECT_EQ(flags[t] != 0, differs(pic, prev, t * 64, 0, std::min(64, w - t * 64), bh))
          << w << "x" << h << " tile " << t;
  }
}

TEST(Tiles, DetectionHonoursRowPitch) {
  // A reference with padded rows: only the w × 4 bytes of a row count.
  auto pic = flat(70, 3);
  capture::Frame prev;
  prev.Width = 70;
  prev.Height = 3;
  prev.Stride = 70 * 4 + 16;
  prev.Pix.assign(size_t(prev.Stride) * 3, 0xEE);
  for (int y = 0; y < 3; ++y)
    std::copy_n(pic.Pix.data() + y * pic.Stride, 70 * 4, prev.Pix.data() + y * prev.Stride);
  std::vector<uint8_t> flags;
  changedTiles(pic, prev, 0, 3, flags);
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0}));
  poke(pic, 69, 2);
  changedTiles(pic, prev, 0, 3, flags);
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(differs(pic, prev, 64, 0, 6, 3));
  EXPECT_FALSE(differs(pic, prev, 0, 0, 64, 3));
}

TEST(Tiles, Halve) {
  capture::Frame src;
  sizeFrame(src, 5, 3);
  for (size_t i = 0; i < src.Pix.size(); ++i) src.Pix[i] = uint8_t(i * 37);
  capture::Frame dst;
  halve(dst, src);
  ASSERT_EQ(dst.Width, 2);
  ASSERT_EQ(dst.Height, 1);
  EXPECT_EQ(dst.Stride, 8);
  ASSERT_EQ(dst.Pix.size(), 8u);
  for (int i = 0; i < 2; ++i)
    for (int c = 0; c < 4; ++c) {
      auto at = [&](int x, int y) { return int(src.Pix[size_t(y) * src.Stride + x * 4 + c]); };
      int want = (at(2 * i, 0) + at(2 * i + 1, 0) + at(2 * i, 1) + at(2 * i + 1, 1)) / 4;
      EXPECT_EQ(dst.Pix[i * 4 + c], want) << i << " " << c;
    }
  // 255s stay 255 (no rounding past the top), and the buffer is reused.
  auto white = flat(6, 4, 255);
  halve(dst, white);
  EXPECT_EQ(dst.Width, 3);
  for (uint8_t b : dst.Pix) EXPECT_EQ(b, 255);
  const uint8_t* room = dst.Pix.data();
  halve(dst, src);
  EXPECT_EQ(dst.Pix.data(), room);
}

TEST(Tiles, RoundTripThroughTheDecoder) {
  TileEncoder e(4000);
  TileDecoder d;
  auto pic = sample::desktop(1280, 720, 9);
  auto decodeOne = [&](bool key) -> const capture::Frame* {
    auto r = e.Encode(pic, 1, key);
    EXPECT_TRUE(r);
    EncodedFrame f;
    f.codec = Codec::Tiles;
    f.Key = r->key;
    f.Width = pic.Width;
    f.Height = pic.Height;
    f.Data.assign(r->data.begin(), r->data.end());
    auto out = d.Decode(f);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : nullptr;
  };
  const capture::Frame* out = decodeOne(false);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Width, 1280);
  // JPEG at quality 46 (4:2:0) on a desktop picture: about 29 dB.
  EXPECT_GT(sample::psnr(pic, *out), 27.0);
  for (size_t i = 3; i < out->Pix.size(); i += 4) ASSERT_EQ(out->Pix[i], 255);

  // A change drawn only where it happened; the rest of the canvas stays.
  capture::Frame before = *out;
  sample::fill(pic, 300, 200, 50, 30, 255, 0, 0);
  out = decodeOne(false);
  ASSERT_TRUE(out);
  EXPECT_GT(sample::psnr(pic, *out), 27.0);
  for (int y = 0; y < 720; y += 7)
    for (int x = 0; x < 1280; x += 5) {
      bool inside = x >= 256 && x < 384 && y >= 192 && y < 256;
      if (inside) continue;
      ASSERT_EQ(out->Pix[size_t(y) * out->Stride + x * 4],
                before.Pix[size_t(y) * before.Stride + x * 4])
          << x << "," << y;
    }
  // Higher quality, closer picture.
  e.SetBitrate(20000);
  out = decodeOne(true);
  ASSERT_TRUE(out);
  EXPECT_GT(sample::psnr(pic, *out), 36.0);
}

// Narrow strips carry Huffman tables of their own, wide ones the standard
// tables: one compressor makes both, in any order.
TEST(Tiles, NarrowAndWideStripsInTurnStayDecodable) {
  TileEncoder e(4000);
  TileDecoder d;
  capture::Frame pic = sample::desktop(640, 192, 7);
  auto encode = [&](bool key) {
    auto r = e.Encode(pic, 1, key);
    EXPECT_TRUE(r) << r.error().text();
    EncodedFrame f;
    f.codec = Codec::Tiles;
    f.Key = key;
    f.Width = pic.Width;
    f.Height = pic.Height;
    if (r) f.Data.assign(r->data.begin(), r->data.end());
    auto out = d.Decode(f);
    EXPECT_TRUE(out) << out.error().text();
    if (out) {
      EXPECT_GT(sample::psnr(pic, **out), 27.0);
    }
    return f.Data;
  };
  const Bytes first = encode(true);
  for (int round = 0; round < 2; ++round) {
    sample::fill(pic, 70, 70, 40, 20, uint8_t(200 - 90 * round), 30, 60);  // one 64-wide strip
    EXPECT_EQ(strips(encode(false)), (std::vector<StripRec>{{64, 64, 64, 64}}));
  }
  pic = sample::desktop(640, 192, 7);
  // The same picture as the first key frame, and the same bytes.
  EXPECT_EQ(encode(true), first);
}

// A tile encoder with a schedule of still areas, as a stream drives it.
struct Scheduled {
  FakeClock clock;
  Refiner ref{clock};
  TileEncoder enc{4000};
  TileDecoder dec;
  Scheduled() { enc.useSchedule(&ref); }

  // Encodes `pic` with `budget` bytes for sharp strips; the frame's data.
  Bytes encode(const capture::Frame& pic, size_t budget = 1 << 20, bool key = false) {
    ref.begin(budget);
    auto r = enc.Encode(pic, 1, key);
    EXPECT_TRUE(r) << r.error().text();
    return r ? Bytes(r->data.begin(), r->data.end()) : Bytes{};
  }
  // The first picture, then its sharp copy once it has settled.
  void settle(const capture::Frame& pic) {
    encode(pic);
    clock.advance(kSettle);
    encode(pic);
  }
  const capture::Frame* decode(const Bytes& data, const capture::Frame& pic) {
    EncodedFrame f;
    f.codec = Codec::Tiles;
    f.Width = pic.Width;
    f.Height = pic.Height;
    f.Data = data;
    auto out = dec.Decode(f);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : nullptr;
  }
};

// A small change to tiles that stand still goes out sharp at once, cut down
// to the 16-pixel columns that changed; anything wider keeps whole tiles.
TEST(Tiles, SmallChangesAreCutToTheirColumns) {
  struct Case {
    const char* what;
    int w;
    std::vector<std::pair<int, int>> pokes;
    std::vector<StripRec> want;
  } cases[] = {
      {"one pixel", 256, {{70, 5}}, {{64, 0, 16, 64}}},
      {"across a tile edge", 256, {{60, 5}, {70, 50}}, {{48, 0, 32, 64}}},
      {"right edge of a 300-wide picture", 300, {{299, 63}}, {{288, 0, 12, 64}}},
      {"40 columns apart in one tile", 256, {{66, 1}, {110, 2}}, {{64, 0, 64, 64}}},
      {"two runs of tiles", 256, {{5, 5}, {200, 9}}, {{0, 0, 16, 64}, {192, 0, 16, 64}}},
  };
  for (const auto& c : cases) {
    Scheduled s;
    auto pic = flat(c.w, 64, 255);
    s.settle(pic);
    for (auto [x, y] : c.pokes) poke(pic, x, y);
    auto sent = s.encode(pic);
    EXPECT_EQ(strips(sent), c.want) << c.what;
    const capture::Frame* shown = s.decode(sent, pic);
    ASSERT_TRUE(shown);
    EXPECT_EQ(strips(s.encode(pic)), std::vector<StripRec>{}) << c.what << ": sent again";
  }
  // A key frame, or a frame without room for sharp strips, keeps whole tiles.
  Scheduled s;
  auto pic = flat(256, 64, 255);
  s.settle(pic);
  poke(pic, 70, 5);
  EXPECT_EQ(strips(s.encode(pic, 0)), (std::vector<StripRec>{{64, 0, 64, 64}}));
  poke(pic, 75, 5);
  EXPECT_EQ(strips(s.encode(pic, 1 << 20, true)), (std::vector<StripRec>{{0, 0, 256, 64}}));
}

// What a JPEG's header says: the first component's sampling (0x11 full
// chroma, 0x22 4:2:0) and its quantisation tables in zigzag order.
struct JpegHead {
  int sampling = 0;
  std::vector<std::vector<int>> tables;
};
JpegHead head(std::span<const uint8_t> data) {
  JpegHead h;
  const uint8_t* j = data.data() + kStripHeader;
  const size_t n = get32(data.data() + 8);
  for (size_t i = 2; i + 4 <= n && j[i] == 0xFF && j[i + 1] != 0xDA;) {
    const size_t len = get16(j + i + 2);
    if (j[i + 1] == 0xDB)
      for (size_t k = i + 4; k + 65 <= i + 2 + len; k += 65) h.tables.emplace_back(j + k + 1, j + k + 65);
    if (j[i + 1] == 0xC0) h.sampling = j[i + 11];
    i += 2 + len;
  }
  return h;
}

// A page of text: lines of dark glyph-like marks 19 pixels apart in a
// column over 60 % of the width, of varied length, a blank line between
// paragraphs; `dense`: full lines over the whole width, without blanks.
capture::Frame page(int w, int h, uint8_t r, uint8_t g, uint8_t b, bool dense = false) {
  auto pic = flat(w, h, 255);
  sample::Lcg rnd{5};
  const int column = w * 6 / 10;
  for (int y = 8, line = 0; y + 17 < h - 4; y += 19, ++line) {
    if (line % 7 == 6 && !dense) continue;
    const int end = dense ? w : 16 + column * (4 + rnd.below(7)) / 10;
    for (int x = 16; x + 8 < std::min(end, w - 16); x += 9) {
      if (rnd.below(6) == 0) continue;
      const int gh = 8 + rnd.below(6);
      sample::fill(pic, x, y + 13 - gh, 1 + rnd.below(2), gh, r, g, b);
      sample::fill(pic, x + 2, y + 13 - gh + rnd.below(4), 4, 2, r, g, b);
      sample::fill(pic, x + 5, y + 4 + rnd.below(6), 1, 6, r, g, b);
    }
  }
  return pic;
}

// How a sharp copy is compressed, by what it shows: grey pixels only ->
// 4:2:0, which loses nothing there (the decoded pixels are grey again);
// grey text on a flat background -> one flat table of kSharpStep, unless
// that leaves the band below kStillPsnr; anything else the standard tables
// at kSharpQuality with full chroma.
TEST(Tiles, SharpCopiesSuitWhatTheyShow) {
  auto greyRamp = flat(128, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) sample::fill(greyRamp, x, y, 1, 1, uint8_t(x + y), uint8_t(x + y), uint8_t(x + y));
  struct Case {
    const char* what;
    capture::Frame pic;
    int sampling;
    size_t tables;
    int first;  // the luma table's first step
    bool grey;
  } cases[] = {
      {"grey text on white", page(128, 64, 40, 40, 40), 0x22, 1, kSharpStep, true},
      {"the same, in part blocks", page(100, 57, 40, 40, 40), 0x22, 1, kSharpStep, true},
      {"dense grey text", page(128, 64, 40, 40, 40, true), 0x22, 2, 2, true},
      {"a smooth grey ramp", greyRamp, 0x22, 2, 2, true},
      {"red text on white", page(128, 64, 200, 30, 30), 0x11, 2, 2, false},
      {"a desktop", sample::desktop(128, 64, 4), 0x11, 2, 2, false},
  };
  for (const auto& c : cases) {
    Scheduled s;
    s.encode(c.pic);
    s.clock.advance(kSettle);
    const Bytes sharp = s.encode(c.pic);
    ASSERT_EQ(strips(sharp).size(), 1u) << c.what;
    const JpegHead h = head(sharp);
    EXPECT_EQ(h.sampling, c.sampling) << c.what;
    ASSERT_EQ(h.tables.size(), c.tables) << c.what;
    EXPECT_EQ(h.tables[0][0], c.first) << c.what;
    if (c.tables == 1) {
      EXPECT_EQ(h.tables[0], std::vector<int>(64, kSharpStep)) << c.what;
    }
    const capture::Frame* shown = s.decode(sharp, c.pic);
    ASSERT_TRUE(shown);
    EXPECT_GE(sample::psnr(c.pic, *shown), 40) << c.what;
    bool grey = true;
    for (size_t i = 0; i < shown->Pix.size(); i += 4)
      grey = grey && shown->Pix[i] == shown->Pix[i + 1] && shown->Pix[i + 1] == shown->Pix[i + 2];
    EXPECT_EQ(grey, c.grey) << c.what;
  }
}

// The flat table keeps a page of text sharp: above 45 dB over the page.
TEST(Tiles, SharpTextStaysAbove45dB) {
  Scheduled s;
  const auto pic = page(640, 384, 32, 32, 32);
  s.encode(pic);
  s.clock.advance(kSettle);
  const Bytes sharp = s.encode(pic);
  const capture::Frame* shown = s.decode(sharp, pic);
  ASSERT_TRUE(shown);
  EXPECT_GE(sample::psnr(pic, *shown), 45);
}

TEST(Tiles, DecoderRejectsBadData) {
  TileEncoder e(4000);
  auto pic = flat(64, 64, 80);
  auto r = e.Encode(pic, 1, true);
  ASSERT_TRUE(r);
  Bytes good(r->data.begin(), r->data.end());
  auto frame = [](Bytes data, int w = 64, int h = 64) {
    EncodedFrame f;
    f.codec = Codec::Tiles;
    f.Width = w;
    f.Height = h;
    f.Data = std::move(data);
    return f;
  };
  auto edit = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* what;
    EncodedFrame f;
  } cases[] = {
      {"cut header", frame(Bytes(good.begin(), good.begin() + 11))},
      {"cut JPEG", frame(Bytes(good.begin(), good.end() - 1))},
      {"outside on x", frame(edit(1, 1))},                     // x = 1, w = 64
      {"outside on y", frame(good, 64, 63)},
      {"size mismatch", frame(edit(5, 32))},                   // w = 32 vs a 64-wide JPEG
      {"zero width", frame(edit(5, 0))},
      {"not a JPEG", frame(edit(kStripHeader, 0x00))},
  };
  for (auto& c : cases) {
    TileDecoder d;
    auto out = d.Decode(c.f);
    ASSERT_FALSE(out) << c.what;
    EXPECT_TRUE(out.error().text().starts_with("codec: bad tile data")) << out.error().text();
  }
  TileDecoder d;
  auto out = d.Decode(frame(good));
  ASSERT_TRUE(out);
  EXPECT_GT(sample::psnr(pic, **out), 40);
  // An empty frame leaves a black canvas of its size.
  TileDecoder d2;
  out = d2.Decode(frame({}, 3, 2));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Pix, (Bytes{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                                0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

}  // namespace
}  // namespace tazu::codec
