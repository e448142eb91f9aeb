// Messages of the "video" channel, put together by one Assembler, and the
// frames it finishes drawn by a tile decoder when they are at most
// kMaxSide on each side (larger pictures only spend each run on pixels).
//
// Input: messages back to back, each a 2-byte big-endian length and that
// many bytes (a last, short message takes what is left).
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decode.h"
#include "codec/tiles.h"

namespace {
constexpr int kMaxSide = 256;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tazu::codec::Assembler a;
  tazu::codec::TileDecoder tiles;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = (size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    n = std::min(n, in.size());
    auto got = a.Add(in.first(n));
    in = in.subspan(n);
    if (got && *got && (*got)->codec == tazu::codec::Codec::Tiles && (*got)->Width <= kMaxSide &&
        (*got)->Height <= kMaxSide)
      (void)tiles.Decode(**got);
    a.NeedKey = false;
  }
  return 0;
}
