// One data channel of a peer link, as the rest of the program sees it.
//
// The link (peer/link.h) owns its channels; a Channel* it hands out stays
// valid for as long as the Link object lives. Once the link has ended, send
// fails; messages that had arrived before are still delivered.
//
// Receiving: each channel has a thread of its own that runs the message hook,
// one message at a time and in arrival order ("audio" is unordered on the
// wire, so its order is whatever order the messages arrived in). A slow hook
// (file writes, input injection, video reassembly) therefore holds up only
// its own channel: never the WebRTC threads, the link, or the other channels.
// The hook may call send, bufferedAmount and the Link's operations, and may
// drop the last reference to the Link; it must return for the link to be
// destroyed, and it must not hold a strong reference to the link (that would
// keep the link alive for ever).
//
// What the other side sends costs this side bounded memory, whatever it does:
// a message that arrives while no hook is set is dropped, never kept for a
// hook to come, so a channel is open to the peer only from the moment its
// user sets the hook (a session sets it once admission grants the right, and
// input sent before that never reaches the desktop). Messages waiting for a
// busy hook are bounded by kInboxMessages and kInboxBytes; one that finds no
// room is dropped. Streams on top must cope with a gap (the video viewer asks
// for a key frame).
//
// Sending: send may be called from any thread. Every message must be at most
// kMaxMessage bytes (the size both ends negotiate); a larger one is refused
// with an error and the channel stays open. A sender that streams should
// pause while bufferedAmount() is above its own high-water mark (1 MiB is a
// good one): the channel queues up to 16 MiB and then refuses messages.
// waitBuffered is that pause: it wakes when the transport takes data (or the
// channel closes), without looking at the amount on a timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"

namespace tazu::peer {

// The largest message a channel carries: the "max-message-size" both ends
// announce. The library silently closes a channel after a larger send, so
// send refuses it beforehand.
inline constexpr size_t kMaxMessage = 262144;
// At most this many received messages, of at most this many bytes in all,
// wait for a channel's hook.
inline constexpr size_t kInboxMessages = 1024;
inline constexpr size_t kInboxBytes = size_t{4} << 20;

class Channel {
 public:
  // Runs on the channel's own thread; `data` is valid only during the call.
  // `binary` is false for a message sent as text.
  using Hook = std::function<void(std::span<const uint8_t> data, bool binary)>;

  virtual ~Channel() = default;

  // The label the link was opened with ("ctl", "input", "video", ...).
  virtual const std::string& label() const = 0;
  // Whether the channel is open for sending.
  virtual bool isOpen() const = 0;

  // Queues one message. Fails when it is larger than kMaxMessage, when the
  // channel is not open, or when 16 MiB are already queued; in every case the
  // channel stays as it was.
  virtual Status send(std::span<const uint8_t> data, bool binary = true) = 0;
  Status sendText(std::string_view text) { return send(asBytes(text), false); }

  // Bytes handed to send that the transport has not taken yet.
  virtual uint64_t bufferedAmount() const = 0;
  // Waits until at most `atMost` bytes are buffered (true), or until
  // `deadline` passes on `clock`, `stop` fires or the channel is no longer
  // open with more than that still buffered (false). Any thread may wait,
  // the channel's own hook included: delivery does not wake it.
  virtual bool waitBuffered(uint64_t atMost, Instant deadline, std::stop_token stop = {},
                            Clock& clock = Clock::real()) = 0;

  // Sets the message hook; messages that arrived before it are gone. It can
  // be set once; a second call fails and keeps the first hook.
  virtual Status onMessage(Hook hook) = 0;

  // Received messages still waiting for the hook, and those dropped so far.
  struct Inbox {
    size_t waiting = 0;
    size_t bytes = 0;
    uint64_t dropped = 0;
  };
  virtual Inbox inboxForTesting() const = 0;
  // Closes this one channel on both sides while the connection stays up.
  virtual void closeForTesting() = 0;
};

}  // namespace tazu::peer
