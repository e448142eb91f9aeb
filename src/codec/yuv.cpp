#include "codec/yuv.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include "codec/tiles.h"

namespace tazu::codec {

void sizeFrame(capture::Frame& f, int w, int h) {
  f.Width = w;
  f.Height = h;
  f.Stride = w * 4;
  size_t n = size_t(f.Stride) * h;
  // Growing with resize() only zero-fills the new bytes once; shrinking keeps the room.
  if (f.Pix.size() != n) f.Pix.resize(n);
}

void I420::fromBGRA(const capture::Frame& pic, int div) {
  const capture::Frame* src = &pic;
  if (div == 2) {
    halve(small_, pic);
    src = &small_;
  }
  w = src->Width & ~1;
  h = src->Height & ~1;
  buf.resize(bytes());
  if (w == 0 || h == 0) return;
  // libyuv's "ARGB" is B, G, R, A in memory, which is our layout. Passing the
  // even size with the source's own stride drops the odd column and row.
  libyuv::ARGBToI420(src->Pix.data(), src->Stride, y(), w, u(), w / 2, v(), w / 2, w, h);
}

void referenceI420(const capture::Frame& pic, int div, I420& out) {
  out.w = (pic.Width / div) & ~1;
  out.h = (pic.Height / div) & ~1;
  out.buf.resize(out.bytes());
  // The channel c of the output pixel (x, y), halving on the way when div is 2.
  auto chan = [&](int x, int y, int c) -> int {
    if (div == 1) return pic.Pix[size_t(y) * pic.Stride + x * 4 + c];
    int sum = 0;
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        sum += pic.Pix[size_t(2 * y + dy) * pic.Stride + (2 * x + dx) * 4 + c];
    return sum / 4;
  };
  uint8_t* Y = out.y();
  uint8_t* U = out.u();
  uint8_t* V = out.v();
  for (int i = 0; i < out.h; i += 2) {
    for (int j = 0; j < out.w; j += 2) {
      int sr = 0, sg = 0, sb = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          int b = chan(j + dx, i + dy, 0), g = chan(j + dx, i + dy, 1), r = chan(j + dx, i + dy, 2);
          Y[size_t(i + dy) * out.w + j + dx] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
          sr += r;
          sg += g;
          sb += b;
        }
      }
      int r = sr / 4, g = sg / 4, b = sb / 4;
      size_t at = size_t(i / 2) * (out.w / 2) + j / 2;
      U[at] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      V[at] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

void i420ToBGRA(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v,
                int vStride, int w, int h, capture::Frame& dst) {
  sizeFrame(dst, w, h);
  libyuv::I420ToARGB(y, yStride, u, uStride, v, vStride, dst.Pix.data(), dst.Stride, w, h);
}

}  // namespace tazu::codec
