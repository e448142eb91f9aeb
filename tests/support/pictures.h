// Looking at pictures of a host's screen in tests: a picture of a monitor
// taken now, how far two pictures are apart, and whether a pixel has a colour.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "capture/capture.h"

namespace tazu::test {

// The monitor `id` as the host's screen shows it now (the first picture of
// a source opened on it).
inline capture::Frame grab(const std::string& id) {
  auto src = capture::Open(capture::Display{.ID = id});
  if (!src) throw std::runtime_error(src.error().text());
  auto pic = (*src)->Next(std::chrono::seconds(10));
  if (!pic) throw std::runtime_error(pic.error().text());
  capture::Frame copy = **pic;
  (*src)->Close();
  return copy;
}

// The mean absolute difference of two pictures' colour values (0–255);
// 255 for pictures of different sizes.
inline double meanDifference(const capture::Frame& a, const capture::Frame& b) {
  if (a.Width != b.Width || a.Height != b.Height) return 255;
  uint64_t sum = 0;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x)
      for (int c = 0; c < 3; ++c)
        sum += static_cast<uint64_t>(std::abs(int{a.Pix[static_cast<size_t>(y * a.Stride + x * 4 + c)]} -
                                              int{b.Pix[static_cast<size_t>(y * b.Stride + x * 4 + c)]}));
  return static_cast<double>(sum) / (3.0 * a.Width * a.Height);
}

// Whether the pixel at (x, y) is within 40 of `rgb` (0xRRGGBB) in each colour.
inline bool near(const capture::Frame& f, int x, int y, uint32_t rgb) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + static_cast<size_t>(x) * 4;
  auto close = [](int a, int b) { return std::abs(a - b) <= 40; };
  return close(p[2], (rgb >> 16) & 0xff) && close(p[1], (rgb >> 8) & 0xff) && close(p[0], rgb & 0xff);
}

}  // namespace tazu::test
