// Messages of the "video" channel as a viewer showing VP8 or H.264 gets
// them: put together by one Assembler and every finished frame handed to
// the decoder of its codec, delta frames only after a key frame the way the
// viewer drops them while it waits for one.
//
// Input: messages back to back, each a 2-byte big-endian length and that
// many bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "codec/decode.h"
#include "lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tazu::codec::Codec;
  tazu::codec::Assembler a;
  std::map<Codec, std::unique_ptr<tazu::codec::Decoder>> decoders;
  tazu::fuzz::eachFramed(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> msg) {
    auto got = a.Add(msg);
    a.NeedKey = false;
    if (!got || !*got) return;
    const tazu::codec::EncodedFrame& f = **got;
    if (f.codec != Codec::VP8 && f.codec != Codec::H264) return;  // tiles: the chunks target
    auto& dec = decoders[f.codec];
    if (!dec) {
      auto made = tazu::codec::newDecoder(f.codec);
      if (!made) __builtin_trap();  // both libraries are installed where this runs
      dec = std::move(*made);
    }
    auto pic = dec->Decode(f);
    if (!pic) return;
    // A picture handed out is the frame's size, packed BGRA.
    const tazu::capture::Frame& p = **pic;
    if (p.Width != f.Width || p.Height != f.Height || p.Stride != p.Width * 4 ||
        p.Pix.size() < size_t(p.Stride) * size_t(p.Height))
      __builtin_trap();
  });
  return 0;
}
