// Desktop-like pictures and picture comparison, for the tests and the
// benchmarks of this package.
//
// A desktop is mostly flat colour with sharp edges and small high-contrast
// detail (text), plus the odd photo-like area; encoders behave very
// differently on that than on noise, so the fixtures draw exactly that: a
// gradient wallpaper, windows with title bars, rows of glyph-like marks and
// one smooth "photo".
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "capture/capture.h"

namespace tazu::codec::sample {

// A small deterministic generator (the same pictures on every run).
struct Lcg {
  uint32_t s;
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int below(int n) { return int(next() % uint32_t(n)); }
};

inline void fill(capture::Frame& f, int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  int x1 = std::min(f.Width, x + w), y1 = std::min(f.Height, y + h);
  for (int yy = std::max(0, y); yy < y1; ++yy)
    for (int xx = std::max(0, x); xx < x1; ++xx) {
      uint8_t* p = f.Pix.data() + size_t(yy) * f.Stride + size_t(xx) * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
}

// A w × h desktop; different seeds give different window layouts.
inline capture::Frame desktop(int w, int h, uint32_t seed = 1) {
  capture::Frame f;
  f.Width = w;
  f.Height = h;
  f.Stride = w * 4;
  f.Pix.resize(size_t(f.Stride) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = f.Pix.data() + size_t(y) * f.Stride + size_t(x) * 4;
      p[0] = uint8_t(120 + 100 * y / std::max(1, h));
      p[1] = uint8_t(60 + 60 * x / std::max(1, w));
      p[2] = 40;
      p[3] = 255;
    }
  Lcg rnd{seed};
  const int windows = 3 + rnd.below(3);
  for (int i = 0; i < windows; ++i) {
    int ww = std::max(8, w / 3 + rnd.below(std::max(1, w / 3)));
    int wh = std::max(8, h / 3 + rnd.below(std::max(1, h / 3)));
    int wx = rnd.below(std::max(1, w - ww / 2)), wy = rnd.below(std::max(1, h - wh / 2));
    fill(f, wx, wy, ww, wh, 245, 245, 245);                              // client area
    fill(f, wx, wy, ww, 24, uint8_t(40 + 40 * i), 90, uint8_t(200 - 30 * i));  // title bar
    // Lines of "text": glyph-sized dark marks with gaps.
    for (int ty = wy + 34; ty + 10 < wy + wh; ty += 16) {
      for (int tx = wx + 8; tx + 6 < wx + ww - 8; tx += 7) {
        if (rnd.below(6) == 0) continue;  // a space
        int gh = 6 + rnd.below(4);
        fill(f, tx, ty + 10 - gh, 1 + rnd.below(2), gh, 20, 20, 20);
        fill(f, tx + 2, ty + 10 - gh + rnd.below(3), 3, 1 + rnd.below(2), 20, 20, 20);
      }
    }
  }
  // One smooth, photo-like area.
  int px = w / 2, py = h / 2, pw = w / 4, ph = h / 4;
  for (int y = py; y < std::min(h, py + ph); ++y)
    for (int x = px; x < std::min(w, px + pw); ++x) {
      uint8_t* p = f.Pix.data() + size_t(y) * f.Stride + size_t(x) * 4;
      double a = std::sin(x * 0.05) * std::cos(y * 0.07);
      p[0] = uint8_t(128 + 100 * a);
      p[1] = uint8_t(128 + 80 * std::sin((x + y) * 0.03));
      p[2] = uint8_t(128 - 90 * a);
    }
  return f;
}

// Draws a 200 × 200 box whose position follows `step` (a moving window),
// over the picture `base`.
inline void movingBox(capture::Frame& f, const capture::Frame& base, int step) {
  std::copy(base.Pix.begin(), base.Pix.end(), f.Pix.begin());
  int x = (step * 13) % std::max(1, f.Width - 200), y = (step * 7) % std::max(1, f.Height - 200);
  fill(f, x, y, 200, 200, 230, 120, 30);
  fill(f, x + 10, y + 10, 180, 20, 250, 250, 250);
}

// Peak signal-to-noise ratio of b against a over the colour channels, in dB
// (1000 for identical pictures). Both must have the same size.
inline double psnr(const capture::Frame& a, const capture::Frame& b) {
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x)
      for (int c = 0; c < 3; ++c) {
        int d = int(a.Pix[size_t(y) * a.Stride + size_t(x) * 4 + c]) -
                int(b.Pix[size_t(y) * b.Stride + size_t(x) * 4 + c]);
        sum += double(d) * d;
        ++n;
      }
  if (sum == 0) return 1000;
  return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

}  // namespace tazu::codec::sample
