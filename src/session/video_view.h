// The viewer's end of the "video" channel: puts the host's chunks together
// into frames for the media sink, and asks the host for a key frame when a
// frame was lost.
//
// After a loss nothing but a key frame can be shown: a delta frame needs
// every frame before it. The Assembler drops delta frames for as long as its
// NeedKey is set and clears it itself when a key frame arrives
// (codec/decode.h); this object never clears it early. It asks for a key
// frame when the loss is seen, and again every kKeyRetry while none has come
// (a request can meet a host that is switching monitors). Frame numbers of a
// stream follow one another; a delta frame whose number skips is a loss too
// (a channel drops what it has no room for, peer/channel.h).
//
// After a monitor switch the host marks the frames of the new monitor
// (codec/frame.h) and says so with its confirmation; frames of the monitor
// shown before may still come after it (they travel on another channel),
// and two monitors of one size look alike to a decoder. From the
// confirmation on, only frames with its mark go on; the first of them may
// be a delta frame whose key frame came before the confirmation, and is
// treated as a loss.
//
// Used only by the "video" channel's thread, one message at a time, except
// `want`, which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/clock.h"
#include "codec/decode.h"
#include "codec/frame.h"

namespace tazu::session {

// How long the viewer waits for a key frame before asking again.
inline constexpr Duration kKeyRetry = std::chrono::seconds(1);

class VideoView {
 public:
  using AskKey = std::function<void()>;
  using Show = std::function<void(const codec::EncodedFrame&)>;
  // `clock` must outlive the view; `askKey` sends "key" to the host, `show`
  // hands a frame on. Both run on the caller's thread, inside Add.
  VideoView(Clock& clock, AskKey askKey, Show show);

  // One message of the "video" channel. Malformed ones are dropped.
  void Add(std::span<const uint8_t> msg);
  // The host confirmed a switch: only frames with `mark` go on from now.
  void want(uint8_t mark) { wanted_.store(mark); }

 private:
  // A frame was lost: ask, unless a request went out less than kKeyRetry ago.
  void lost();

  Clock& clock_;
  const AskKey askKey_;
  const Show show_;
  codec::Assembler assembler_;
  // When the last key request went out; none once a key frame has come.
  std::optional<Instant> asked_;
  // Number of the last frame shown; none before the first key frame.
  std::optional<uint32_t> last_;
  // The mark of the monitor shown; -1 before any switch (every frame goes on).
  std::atomic<int> wanted_{-1};
};

}  // namespace tazu::session
