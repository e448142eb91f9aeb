// The strip list of a tile frame, drawn by the tile decoder.
//
// Input: width (2, big-endian), height (2), then the frame's data. Each
// side is taken modulo 256: four tiles across and bands enough to reach
// every path, while a run stays quick (a canvas of up to 1023 × 1023 made
// each run spend its time clearing pixels instead of exploring). Two frames
// are drawn from one input (the second as a delta on the first) to reach
// canvas reuse.
#include <cstddef>
#include <cstdint>

#include "codec/tiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  tazu::codec::EncodedFrame f;
  f.codec = tazu::codec::Codec::Tiles;
  f.Key = true;
  f.Width = ((data[0] << 8) | data[1]) & 0xff;
  f.Height = ((data[2] << 8) | data[3]) & 0xff;
  f.Data.assign(data + 4, data + size);
  tazu::codec::TileDecoder d;
  (void)d.Decode(f);
  f.Key = false;
  (void)d.Decode(f);
  return 0;
}
