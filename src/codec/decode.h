// The viewer side of the video stream: putting frames together again from
// the "video" channel's chunks, and decoding them into BGRA pictures.
//
// The "video" channel's message handler owns one Assembler per session and
// feeds it every message in arrival order. A malformed message fails with
// kBadChunk (the handler ignores it); a chunk out of sequence abandons the
// frame in progress and sets NeedKey, which the handler turns into a "key"
// request to the host and then clears. While NeedKey is set, delta frames of
// VP8 and H.264 are dropped, since they cannot be decoded without the frames
// that were lost; tile frames carry no such dependency and always pass.
//
// A Decoder turns encoded frames of one codec into a picture: it keeps a
// canvas of the frame's size, applies every frame to it and hands out the
// canvas (BGRA, alpha 255, packed rows), valid until its next call. Used by
// the headless viewer and the tests; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "capture/capture.h"
#include "codec/frame.h"

namespace tazu::codec {

inline constexpr ErrorTag kBadChunk{"codec: bad video chunk"};

// The most frame-block bytes the assembler gathers for one frame.
inline constexpr size_t kMaxFrameBytes = 64u << 20;

class Assembler {
 public:
  // A finished frame, nothing (frame not complete yet, abandoned or
  // dropped), or kBadChunk.
  Result<std::optional<EncodedFrame>> Add(std::span<const uint8_t> msg);

  // A frame was lost: ask the host for a key frame, then clear this.
  bool NeedKey = false;

 private:
  uint32_t seq_ = 0;     // frame being assembled
  Bytes buf_;            // its frame-block bytes so far
  uint16_t next_ = 0;    // index of the chunk expected next
  uint16_t count_ = 0;   // its chunk count; 0 when no frame is in progress
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Applies `f` and returns the whole picture as it now stands.
  virtual Result<const capture::Frame*> Decode(const EncodedFrame& f) = 0;
};

// A decoder for `c` (VP8 and H.264 need their libraries; anything else is
// decoded as tiles, the way the page treats unknown codec numbers).
Result<std::unique_ptr<Decoder>> newDecoder(Codec c);

}  // namespace tazu::codec
