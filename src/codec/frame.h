// Codec numbers, the encoded video frame as the viewer receives it, and the
// frame block header that travels with it.
//
// The same six-byte header leads a frame block in the "video" chunks and a
// video record in the media stream to the page:
//   codec (1) | flags (1, bit 0 = key) | width (2) | height (2)
// all big-endian; width and height keep their low 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/endian.h"

namespace tazu::codec {

enum class Codec : uint8_t { Tiles = 1, VP8 = 2, H264 = 3 };

// One complete encoded video frame.
struct EncodedFrame {
  uint32_t Seq = 0;   // frame number given by the host's stream (the first sent is 1)
  Codec codec = Codec::Tiles;
  bool Key = false;   // decodable without earlier frames
  int Width = 0;      // picture size that Data decodes to
  int Height = 0;
  std::vector<uint8_t> Data;
};

inline constexpr size_t kBlockHeader = 6;

// Writes the header of a frame block into p[0..6).
inline void putBlockHeader(uint8_t* p, Codec codec, bool key, int width, int height) {
  p[0] = uint8_t(codec);
  p[1] = key ? 1 : 0;
  put16(p + 2, uint16_t(width & 0xFFFF));
  put16(p + 4, uint16_t(height & 0xFFFF));
}

// Reads the header at p[0..6) into `f` (the codec byte is taken as it is;
// only bit 0 of the flags counts).
inline void getBlockHeader(const uint8_t* p, EncodedFrame& f) {
  f.codec = Codec(p[0]);
  f.Key = (p[1] & 1) != 0;
  f.Width = get16(p + 2);
  f.Height = get16(p + 4);
}

}  // namespace tazu::codec
