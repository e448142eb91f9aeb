// Where a viewer session delivers the pictures and sound it receives: the
// program's media relay implements it and streams them to the page.
//
// Threads: Frame and Audio are called from a viewer session's channel
// message tasks, Ended from whichever task ends the session. None of them
// may wait: an implementation that cannot keep up drops what it cannot take.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codec/frame.h"

namespace tazu::session {

class MediaSink {
 public:
  virtual ~MediaSink() = default;
  // One whole encoded frame of session `sid`, exactly as the host sent it.
  virtual void Frame(std::string_view sid, const codec::EncodedFrame& frame) = 0;
  // Decoded sound of session `sid`: 48 kHz, two channels interleaved (L, R, ...).
  virtual void Audio(std::string_view sid, std::span<const int16_t> samples) = 0;
  // Session `sid` has ended: whatever streams its media stops.
  virtual void Ended(std::string_view sid) = 0;
};

}  // namespace tazu::session
