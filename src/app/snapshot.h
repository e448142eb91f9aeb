// The headless viewer: one picture of another computer's screen, taken
// through the same application graph and the same media stream as the
// page's session view.
//
// takeSnapshot holds its session as the other commands do (app/held.h):
// it signs in as the window instance would (App::startup), rings the host
// and waits for the session to be admitted. It then asks for the wanted
// monitor, reads the session's stream from the media relay over HTTP,
// decodes the first whole key frame of that monitor and writes it as a PNG.
// With a settle time it goes on decoding every frame that follows for that
// long after the first picture (the host sends still areas again, sharper,
// once they stop changing) and writes the picture as it stands then. It
// then ends the session ("bye"), so that the recent session is recorded
// like any other. Every failure is the sentence the page would show.
//
// Threads: takeSnapshot runs on the caller's thread; the HTTP stream is read
// on a thread of its own (MediaStream).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/held.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/sync.h"
#include "codec/frame.h"

namespace tazu::app {

// How long a command waits for its session's admission, and a snapshot
// for its picture (kNoAnswerSentence after it).
inline constexpr Duration kSnapshotLimit = std::chrono::seconds(60);

// Media records out of the relay's byte stream, however it is cut into reads.
class RecordReader {
 public:
  struct Record {
    uint8_t kind = 0;
    Bytes payload;
  };
  // Records above this size end the stream as malformed.
  static constexpr size_t kMaxRecord = 64u << 20;

  void feed(std::span<const uint8_t> data);
  // The next whole record; empty when more bytes are needed. Sets bad() on
  // a record longer than kMaxRecord.
  std::optional<Record> next();
  bool bad() const { return bad_; }
  // Bytes held that do not yet make a whole record.
  size_t pending() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  size_t pos_ = 0;
  bool bad_ = false;
};

// A video record's payload as an encoded frame; fails on a payload shorter
// than its six-byte header or an unknown codec number.
Result<codec::EncodedFrame> videoFromRecord(std::span<const uint8_t> payload);
// A sound record's payload (little-endian 16-bit samples) as samples; a
// trailing odd byte is left out.
std::vector<int16_t> soundFromRecord(std::span<const uint8_t> payload);

// One reader of a media URL ("http://127.0.0.1:PORT/media/SID?t=TOKEN"):
// connects, checks the answer and hands every video frame to `frames`
// (offered without waiting; a full queue drops the frame and counts it),
// and every sound block to `sound` when one is given (on the stream's
// thread, as it arrives; without one, sound is skipped). The stream ends
// when the relay ends it, on a malformed stream, or on close().
class MediaStream {
 public:
  // Interleaved left/right samples of one sound block.
  using SoundSink = std::function<void(std::span<const int16_t>)>;

  explicit MediaStream(std::string url, size_t capacity = 64, SoundSink sound = {});
  ~MediaStream();  // closes
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  // The frames read so far; closed once the stream has ended.
  Queue<codec::EncodedFrame>& frames() { return frames_; }
  // Why the stream ended (empty while it runs or after a clean end).
  std::string error() const;
  size_t dropped() const { return dropped_; }
  void close();

 private:
  void run();

  const std::string url_;
  Queue<codec::EncodedFrame> frames_;
  const SoundSink sound_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> closing_{false};
  std::atomic<size_t> dropped_{0};
  mutable std::mutex mu_;
  std::string error_;  // guarded by mu_
  std::thread thread_;
};

struct SnapshotRequest {
  std::string id;                 // the host's ID, as typed
  std::string password;           // its one-time or fixed password
  std::filesystem::path out;      // the PNG to write
  std::string display;            // monitor ID or name; empty: the one the host shows first
  std::string codec;              // "tiles", "vp8" or "h264"; empty: tiles
  bool acceptChangedKey = false;  // accept (and re-pin) a changed host key
  Duration settle{};              // how long to follow the stream after the first picture
  // Sees every video frame taken from the stream, on the caller's thread,
  // before it is decoded (measurements; may be empty).
  std::function<void(const codec::EncodedFrame&)> onFrame;
};

struct SnapshotResult {
  int width = 0;
  int height = 0;
  std::string display;  // the monitor's ID
  std::string codec;    // the codec the host chose
};

// Takes one snapshot (see above): the first picture within `limit`
// (kNoAnswerSentence after it), the settled one req.settle after that;
// `stop` cancels it, ending the session.
Result<SnapshotResult> takeSnapshot(App& app, const SnapshotRequest& req, std::stop_token stop,
                                    Clock& clock = Clock::real(), Duration limit = kSnapshotLimit);

}  // namespace tazu::app
