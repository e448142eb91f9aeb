// Codec numbers, the encoded video frame as the viewer receives it, and the
// frame block header that travels with it.
//
// The same six-byte header leads a frame block in the "video" chunks and a
// video record in the media stream to the page:
//   codec (1) | flags (1) | width (2) | height (2)
// all big-endian; width and height keep their low 16 bits. Flags: bit 0 =
// key frame; bits 1-7 = the stream mark, which tells the pictures of one
// monitor from those of the one shown before a switch (0: unmarked). The
// media stream to the page carries the key bit only.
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
  uint8_t Mark = 0;   // the stream mark (0-127), see above
  int Width = 0;      // picture size that Data decodes to
  int Height = 0;
  std::vector<uint8_t> Data;
};

inline constexpr size_t kBlockHeader = 6;

// Writes the header of a frame block into p[0..6).
inline void putBlockHeader(uint8_t* p, Codec codec, bool key, int width, int height, uint8_t mark = 0) {
  p[0] = uint8_t(codec);
  p[1] = uint8_t((key ? 1 : 0) | (mark & 0x7F) << 1);
  put16(p + 2, uint16_t(width & 0xFFFF));
  put16(p + 4, uint16_t(height & 0xFFFF));
}

// Reads the header at p[0..6) into `f` (the codec byte is taken as it is).
inline void getBlockHeader(const uint8_t* p, EncodedFrame& f) {
  f.codec = Codec(p[0]);
  f.Key = (p[1] & 1) != 0;
  f.Mark = uint8_t(p[1] >> 1);
  f.Width = get16(p + 2);
  f.Height = get16(p + 4);
}

}  // namespace tazu::codec
