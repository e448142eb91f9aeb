// BGRA pictures to 8-bit 4:2:0 YUV and back (BT.601, studio range).
//
// I420 is the input of the VP8 and H.264 encoders: the Y plane (w × h bytes),
// then U and V ((w / 2) × (h / 2) bytes each) in one buffer that is reused
// and grown only when a larger picture needs more room. Both sizes are even:
// an odd last column or row of the (halved) picture is dropped.
//
// The conversion follows the integer formula
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   U = ((−38 R̄ − 74 Ḡ + 112 B̄ + 128) >> 8) + 128
//   V = ((112 R̄ − 94 Ḡ − 18 B̄ + 128) >> 8) + 128
// (R̄, Ḡ, B̄: the 2 × 2 block's averages) through libyuv's SIMD rows, which
// round the block averages differently and so may differ from the formula by
// one step in U and V; referenceI420 is the plain formula, for tests.
#pragma once

#include <cstdint>

#include "capture/capture.h"
#include "codec/buffer.h"

namespace tazu::codec {

struct I420 {
  int w = 0;  // output size, both even
  int h = 0;
  ByteBuf buf;  // Y, then U, then V

  uint8_t* y() { return buf.data(); }
  uint8_t* u() { return buf.data() + size_t(w) * h; }
  uint8_t* v() { return u() + size_t(w / 2) * (h / 2); }
  const uint8_t* y() const { return buf.data(); }
  const uint8_t* u() const { return buf.data() + size_t(w) * h; }
  const uint8_t* v() const { return u() + size_t(w / 2) * (h / 2); }
  size_t bytes() const { return size_t(w) * h * 3 / 2; }

  // Converts `pic`, first halved in both directions when div is 2.
  void fromBGRA(const capture::Frame& pic, int div);

 private:
  capture::Frame small_;  // the halved picture, kept for reuse
};

// The formula above done plainly, one sample at a time (tests compare the
// fast path against it).
void referenceI420(const capture::Frame& pic, int div, I420& out);

// Writes the I420 planes (any strides) as BGRA with alpha 255 into `dst`,
// which gets the size w × h and packed rows.
void i420ToBGRA(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v,
                int vStride, int w, int h, capture::Frame& dst);

// Makes `f` a w × h picture with packed rows, growing Pix only when needed.
void sizeFrame(capture::Frame& f, int w, int h);

}  // namespace tazu::codec
