// Messages of the "audio" channel: each one Opus packet, decoded by one
// decoder in arrival order the way a viewer plays them.
//
// Input: messages back to back, each a 2-byte big-endian length and that
// many bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/audio.h"
#include "lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh decoder state for each input, so that a crash does not depend
  // on the inputs before it.
  auto fresh = tazu::audio::Decoder::New();
  if (!fresh) __builtin_trap();
  tazu::audio::Decoder& dec = **fresh;
  tazu::fuzz::eachFramed(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> msg) {
    auto samples = dec.Decode(msg);
    if (!samples) return;
    // Whole stereo frames, at most 120 ms of them.
    if (samples->size() % 2 != 0 || samples->size() > 2 * 5760) __builtin_trap();
  });
  return 0;
}
