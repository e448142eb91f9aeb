// The strip list of a tile frame, drawn by the tile decoder.
//
// Input: width (2, big-endian), height (2), then the frame's data. The size
// is kept small so that every run stays quick; two frames are drawn from one
// input (the second as a delta on the first) to reach canvas reuse.
#include <cstddef>
#include <cstdint>

#include "codec/tiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  tazu::codec::EncodedFrame f;
  f.codec = tazu::codec::Codec::Tiles;
  f.Key = true;
  f.Width = ((data[0] << 8) | data[1]) & 0x3ff;
  f.Height = ((data[2] << 8) | data[3]) & 0x3ff;
  f.Data.assign(data + 4, data + size);
  tazu::codec::TileDecoder d;
  (void)d.Decode(f);
  f.Key = false;
  (void)d.Decode(f);
  return 0;
}
