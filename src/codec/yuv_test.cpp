// The BGRA → I420 converter against the plain formula, and back.
#include "codec/yuv.h"

#include <gtest/gtest.h>

#include "codec/sample_picture.h"

namespace tazu::codec {
namespace {

// Every byte is random, alpha included, and a given seed gives the same picture again, so a
// failing case can be repeated.
capture::Frame noise(int w, int h, uint32_t seed) {
  capture::Frame f;
  sizeFrame(f, w, h);
  sample::Lcg rnd{seed};
  for (auto& b : f.Pix) b = uint8_t(rnd.next());
  return f;
}

// Largest per-sample difference of two conversions, per plane.
struct Diff {
  int y = 0, u = 0, v = 0;
};
// Both pictures must have the same size, as the loops walk the two buffers by the dimensions of
// `a`. Samples are promoted to int before the subtraction, so 3 against 5 counts as 2 and does not
// wrap to 254.
Diff compare(const I420& a, const I420& b) {
  Diff d;
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.h, b.h);
  for (size_t i = 0; i < size_t(a.w) * a.h; ++i) d.y = std::max(d.y, std::abs(a.y()[i] - b.y()[i]));
  for (size_t i = 0; i < size_t(a.w / 2) * (a.h / 2); ++i) {
    d.u = std::max(d.u, std::abs(a.u()[i] - b.u()[i]));
    d.v = std::max(d.v, std::abs(a.v()[i] - b.v()[i]));
  }
  return d;
}

// The odd sizes exercise the cropping as well: 1367 × 769 halves to 683 × 384 and is then cut to
// 682 × 384, while 4 × 3 becomes 4 × 2.
TEST(Yuv, WithinOneStepOfTheFormula) {
  struct Case {
    const char* what;
    capture::Frame pic;
    int div;
  } cases[] = {
      {"noise", noise(640, 360, 1), 1},
      {"noise, odd size", noise(333, 197, 2), 1},
      {"noise halved", noise(642, 362, 3), 2},
      {"noise halved, odd size", noise(1367, 769, 4), 2},
      {"desktop", sample::desktop(1920, 1080, 5), 1},
      {"desktop halved", sample::desktop(2560, 1440, 6), 2},
      {"tiny", noise(2, 2, 7), 1},
      {"one pixel row dropped", noise(4, 3, 8), 1},
  };
  for (const auto& c : cases) {
    I420 fast, ref;
    fast.fromBGRA(c.pic, c.div);
    referenceI420(c.pic, c.div, ref);
    Diff d = compare(fast, ref);
    EXPECT_LE(d.y, 1) << c.what;
    EXPECT_LE(d.u, 1) << c.what;
    EXPECT_LE(d.v, 1) << c.what;
  }
}

// In a flat picture block averages equal the pixels, so rounding cannot differ and no tolerance is
// needed. Grey 128 gives Y = ((220 * 128 + 128) >> 8) + 16 = 126; the chroma weights sum to zero,
// which leaves U = V = 128.
TEST(Yuv, WhiteBlackAndGreyAreExact) {
  struct Case {
    uint8_t r, g, b;
    int y, u, v;
  } cases[] = {
      {255, 255, 255, 235, 128, 128},
      {0, 0, 0, 16, 128, 128},
      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    for (int div : {1, 2}) {
      capture::Frame f;
      sizeFrame(f, 34, 18);
      sample::fill(f, 0, 0, 34, 18, c.r, c.g, c.b);
      I420 fast, ref;
      fast.fromBGRA(f, div);
      referenceI420(f, div, ref);
      for (const I420* p : {&fast, &ref}) {
        for (size_t i = 0; i < size_t(p->w) * p->h; ++i) ASSERT_EQ(p->y()[i], c.y) << int(c.r);
        for (size_t i = 0; i < size_t(p->w / 2) * (p->h / 2); ++i) {
          ASSERT_EQ(p->u()[i], c.u);
          ASSERT_EQ(p->v()[i], c.v);
        }
      }
    }
  }
}

// Halving comes before rounding down to even: 1365 × 767 with div 2 gives 682 × 383, then 682 ×
// 382. A 3 × 3 picture halves to 1 × 1 and ends empty, which must not fail.
TEST(Yuv, SizesAreEvenAndTheBufferIsReused) {
  struct Case {
    int w, h, div, ow, oh;
  } cases[] = {
      {1366, 768, 2, 682, 384}, {1365, 767, 1, 1364, 766}, {1365, 767, 2, 682, 382},
      {3, 3, 2, 0, 0},          {1, 1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    I420 p;
    p.fromBGRA(noise(c.w, c.h, 9), c.div);
    EXPECT_EQ(p.w, c.ow) << c.w << "x" << c.h << "/" << c.div;
    EXPECT_EQ(p.h, c.oh);
    EXPECT_EQ(p.buf.size(), size_t(c.ow) * c.oh * 3 / 2);
  }
  I420 p;
  p.fromBGRA(noise(640, 480, 1), 1);
  // An unchanged address after shrinking and growing back shows that the smaller picture did not
  // give up the allocation.
  const uint8_t* room = p.buf.data();
  p.fromBGRA(noise(320, 240, 2), 1);
  p.fromBGRA(noise(640, 480, 3), 1);
  EXPECT_EQ(p.buf.data(), room);
}

TEST(Yuv, BackToBGRA) {
  auto pic = sample::desktop(640, 360, 3);
  I420 p;
  p.fromBGRA(pic, 1);
  capture::Frame back;
  i420ToBGRA(p.y(), p.w, p.u(), p.w / 2, p.v(), p.w / 2, p.w, p.h, back);
  ASSERT_EQ(back.Width, 640);
  ASSERT_EQ(back.Stride, 640 * 4);
  for (size_t i = 3; i < back.Pix.size(); i += 4) ASSERT_EQ(back.Pix[i], 255);
  // Only chroma subsampling is lost; sharp coloured edges cost a few dB.
  EXPECT_GT(sample::psnr(pic, back), 28.0);
}

}  // namespace
}  // namespace tazu::codec
