// The media relay: pictures and sound of viewer sessions, streamed to the page.
//
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system), private
// to this process. The page reads one long response per session from
// url(sid); its body is a sequence of records, each one video frame exactly
// as the host sent it (still encoded) or one block of decoded sound:
//
//   kind (1 byte: 1 video, 2 sound) | N (4 bytes, big-endian) | N bytes payload
//   video payload: codec | key flag | width (2, BE) | height (2, BE) | data
//   sound payload: signed 16-bit samples, little-endian, L/R interleaved
//
// The body is sent with chunked transfer encoding, one chunk per record, each
// written to the socket before the next is taken: a browser's streamed fetch
// hands every record to the page as soon as it arrives, and the last chunk
// tells a clean end (session over, or another reader took over) from a cut.
//
// Access: the Host header must equal addr() exactly and the query parameter
// "t" must equal the process's random token (compared in constant time);
// anything else gets 403 "forbidden". Only the page that was handed url(sid)
// can read, and a web page elsewhere cannot reach the server through a name
// that resolves to this computer.
//
// At most one reader per session: a new request ends the older response.
// Each reader has a queue of 120 records and kMediaQueueBytes (a record
// that finds the queue empty always fits). A video frame larger than its
// picture can need (kMaxFramePixelBytes per pixel and some slack) is
// dropped: it is nobody's picture.
//
// Connections cost descriptors, and any local user can open them: a
// connection gets kMediaHeadWait to send its request, and only a few
// connections may wait at once (kMediaWaiting, plus kMediaWaitingPerReader
// for each session being read); beyond that the oldest waiting one is
// closed. A page's own request arrives at once; it only ever waits behind
// others for a moment. Producers never wait: a record for a
// session nobody reads is dropped; a record that finds the queue full is
// dropped, and for a dropped video frame wantKey(sid) is asked (one call per
// dropped frame) so that the picture recovers with the next key frame rather
// than decoding on top of a gap. A new reader also starts with wantKey(sid),
// unless its query has "key=0" (a reader that asks for key frames itself,
// only when the frames it gets call for one).
//
// Threads: Frame, Audio and Ended may be called from any thread; they take
// the relay's lock only to find the reader's queue and offer to it. HTTP runs
// on one I/O thread of the relay; wantKey is called on a key-request thread
// of its own, in order, never on a producer's or the I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "codec/frame.h"
#include "session/media_sink.h"

namespace tazu::app {

inline constexpr size_t kMediaQueueRecords = 120;
inline constexpr size_t kMediaQueueBytes = 64u << 20;
// The most a frame's data may hold per pixel of its picture (more than any
// JPEG strip list or compressed frame needs), plus kMaxFrameSlack.
inline constexpr size_t kMaxFramePixelBytes = 8;
inline constexpr size_t kMaxFrameSlack = 64u << 10;
inline constexpr Duration kMediaHeadWait = std::chrono::seconds(2);
inline constexpr size_t kMediaWaiting = 8;
inline constexpr size_t kMediaWaitingPerReader = 2;
// A media record: kind (1) | payload length (4, big-endian) | payload. A
// video payload is the frame block: its header (codec/frame.h), then the data.
inline constexpr size_t kRecordHeader = 5;
inline constexpr uint8_t kVideoRecord = 1;
inline constexpr uint8_t kSoundRecord = 2;
inline constexpr Duration kMediaEndGrace = std::chrono::seconds(2);

class Media final : public session::MediaSink {
 public:
  // Asks a session's host for a key frame (the manager's RequestKey).
  using WantKey = std::function<void(const std::string& sid)>;

  // `endGrace`: how long an ending response may take to hand over its last
  // bytes before the connection is cut (a page that stopped reading).
  // `headWait`: how long a connection may take to send its request.
  explicit Media(WantKey wantKey = {}, Duration endGrace = kMediaEndGrace, Duration headWait = kMediaHeadWait);
  ~Media() override;  // stops
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Listens on 127.0.0.1:0, makes the token and starts serving. Fails with
  // "media: <reason>" when the listener cannot be made.
  Status start();
  // Ends every response, closes the listener and joins the relay's threads.
  void stop();

  // Replaces the key-request hook (the manager is made after the relay).
  void setWantKey(WantKey wantKey);

  // "127.0.0.1:<port>"; empty before start.
  std::string addr() const;
  // The 48 hex digits the page must present; made once per relay.
  const std::string& token() const { return token_; }
  // "http://" + addr + "/media/" + sid + "?t=" + token (sid as it is), and
  // "&key=0" when the reader is not to start with a key-frame request.
  std::string url(std::string_view sid, bool startWithKey = true) const;

  // Whether a page reads session `sid` now.
  bool reading(std::string_view sid) const;
  // How many sessions are read now.
  size_t readers() const;

  // session::MediaSink
  void Frame(std::string_view sid, const codec::EncodedFrame& frame) override;
  void Audio(std::string_view sid, std::span<const int16_t> samples) override;
  void Ended(std::string_view sid) override;

 private:
  class Reader;   // one page request (media.cpp)
  struct Server;  // the listener and the I/O thread (media.cpp)

  // Offers a whole record to the session's reader; never waits.
  void push(std::string_view sid, uint8_t kind, Bytes record);
  // Queues one call of wantKey(sid) on the key-request thread.
  void requestKey(std::string_view sid);
  // A reader's request passed the checks: it becomes the session's reader,
  // ending the previous one.
  void attach(const std::string& sid, const std::shared_ptr<Reader>& reader);
  // A reader is done: its entry goes, unless a newer reader holds it.
  void detach(const std::string& sid, const Reader* reader);

  const std::string token_;
  const Duration endGrace_;
  const Duration headWait_;
  mutable std::mutex mu_;  // guards streams_ and addr_
  std::map<std::string, std::shared_ptr<Reader>, std::less<>> streams_;
  std::string addr_;

  std::mutex wantMu_;
  WantKey wantKey_;
  Queue<std::string> keyRequests_;  // bounded: a stalled hook cannot grow memory
  std::unique_ptr<TaskGroup> keyTask_;

  std::unique_ptr<Server> server_;
};

// Makes and starts a relay.
Result<std::unique_ptr<Media>> newMedia(Media::WantKey wantKey);

}  // namespace tazu::app
