/*
 * Rebuilds encoded frames from chunk messages and makes the decoder for a codec. Add checks a
 * chunk's header, appends its body to a buffer kept between calls, and parses the block header
 * once the last chunk is in. Chunks must therefore arrive in order.
 */
#include "codec/decode.h"

#include "codec/buffer.h"
#include "codec/encode.h"
#include "codec/h264.h"
#include "codec/tiles.h"
#include "codec/vpx.h"

namespace tazu::codec {

Result<std::optional<EncodedFrame>> Assembler::Add(std::span<const uint8_t> msg) {
  if (msg.size() < kChunkHeader || msg[0] != kChunkMagic || msg[1] != kChunkVersion)
    return fail(kBadChunk);
  const uint32_t seq = get32(&msg[2]);
  const uint16_t index = get16(&msg[6]);
  const uint16_t count = get16(&msg[8]);
  if (count == 0 || index >= count) return fail(kBadChunk);

  if (index == 0) {
    if (count_ != 0 && next_ < count_) NeedKey = true;  // the frame in progress is lost
    seq_ = seq;
    buf_.clear();
    next_ = 0;
    count_ = count;
  }
  // Index 0 passes, having just set these fields. With no frame in progress count_ is 0, which no
  // accepted count equals, so a stray chunk ends here too.
  if (seq != seq_ || index != next_ || count != count_) {
    NeedKey = true;
    count_ = 0;
    return std::nullopt;
  }

  buf_.insert(buf_.end(), msg.begin() + kChunkHeader, msg.end());
  if (buf_.size() > kMaxFrameBytes) {
    // The rest of this frame now fails the sequence check above, which sets NeedKey.
    count_ = 0;
    return fail(kBadChunk);
  }
  if (++next_ < count_) return std::nullopt;

  count_ = 0;
  if (buf_.size() < kBlockHeader) return fail(kBadChunk);
  EncodedFrame f;
  f.Seq = seq_;
  getBlockHeader(buf_.data(), f);
  f.Data.assign(buf_.begin() + kBlockHeader, buf_.end());
  if (f.codec != Codec::Tiles && NeedKey && !f.Key) return std::nullopt;
  // A tile delta gets this far with NeedKey still set; a key frame of any codec clears it.
  if (f.Key) NeedKey = false;
  return f;
}

Result<std::unique_ptr<Decoder>> newDecoder(Codec c) {
  switch (c) {
    case Codec::VP8: {
      auto d = newVPXDecoder();
      if (!d) return fail(d.error());
      return std::unique_ptr<Decoder>(std::move(*d));
    }
    case Codec::H264: {
      auto d = newH264Decoder();
      if (!d) return fail(d.error());
      return std::unique_ptr<Decoder>(std::move(*d));
    }
    default:
      return std::unique_ptr<Decoder>(std::make_unique<TileDecoder>());
  }
}

}  // namespace tazu::codec
