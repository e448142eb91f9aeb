// The host side of the video stream: codec names and choice, the encoder
// interface and its factory, rate control, and the "video" channel's chunks.
//
// One video task per host session owns a Rate and a Stream. For every
// captured picture it calls Stream::Frame with the number of bytes still
// queued on the "video" data channel and sends each returned message in
// order; kFrameSkipped means "send nothing for this picture" (the rate is
// over budget or the frame interval has not passed yet). Nothing here has a
// lock: Rate, Stream and every Encoder belong to that one task.
//
// Wire format (all integers big-endian). A frame block is
//   codec (1) | flags (1, bit 0 = key) | width (2) | height (2) | data
// and is cut into chunks of at most kChunkData bytes, each one message:
//   0x48 | 1 | seq (4) | index (2) | count (2) | block bytes
// with count = ceil(block length / kChunkData).
//
// Still screens are made sharp (refine.h). While something moves, pictures
// go out at the rate-controlled quality. An area that has then not changed
// for kSettle (300 ms: long enough that typing at a normal pace and
// scrolling do not refine what is about to change again, short enough to
// be sharp before the eye settles on it) is sent once more at high quality,
// and then nothing is sent for it until it changes:
//   tiles       each 64 × 64 tile on its own, as ordinary strips: grey
//               text on a flat background with one flat quantisation
//               table (step 14) and 4:2:0 while its band stays within
//               46 dB PSNR, other grey areas at JPEG
//               quality 95 and 4:2:0 (exact for grey), anything else at
//               quality 95 without chroma subsampling (motion: 35..85,
//               4:2:0; see tiles.h). A tile that changes after standing
//               still for kSettle is most likely changed once (a scroll,
//               a window opening): it goes out sharp at once while the
//               frame's sharp budget lasts, which saves sending it twice,
//               and otherwise at quality 50 at most, to be refined once
//               it settles; a tile that goes on changing gets the motion
//               quality. A small change (columns that fit 32 pixels: a
//               typed character, a caret) goes out sharp at once while the
//               budget lasts, in a strip of just those columns, and leaves
//               its tiles sharp or waiting as they were;
//   VP8         the whole picture, a frame held to quantizers 0..8
//               (motion: 4..56 under the rate control, and macroblocks
//               that barely differ from what the viewer holds are left
//               for the sharp copy);
//   H.264       the whole picture, an IDR picture at quantizer 18 without
//               the deblocking filter from an encoder of its own; the
//               stream's next picture is an IDR too
//               (motion: screen-content rate control, quantizers 26..35).
// Sharp copies only use a channel that stands idle: they go out while less
// than half of the skip limit (150 ms of data at the current rate) is
// queued, tiles spend at most that room in one frame (on sharp changes and
// sharp copies together), and their bytes in the queue are not counted
// against the rate. A change is never held back for them: changed tiles go
// out in the next frame whatever is being refined, and a key request is a
// key frame at the motion quality, after which the wait starts over. A new
// encoder (another size or divisor) starts with nothing to refine.
//
// Buffers: encoders and the stream keep their working and output buffers
// across pictures, so after the first frames of a given size nothing is
// allocated per picture. What Encode and Frame return stays valid until the
// next call on the same object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "capture/capture.h"
#include "codec/frame.h"
#include "codec/refine.h"

namespace tazu::codec {

// Not a failure: this picture is not sent.
inline constexpr ErrorTag kFrameSkipped{"codec: frame skipped"};

inline constexpr size_t kChunkData = 16384;   // frame-block bytes per chunk
inline constexpr size_t kChunkHeader = 10;
inline constexpr uint8_t kChunkMagic = 0x48;
inline constexpr uint8_t kChunkVersion = 1;

// "tiles", "vp8" or "h264"; exact and case-sensitive.
std::optional<Codec> ParseCodec(std::string_view name);
// "vp8" for 2, "h264" for 3, "tiles" for every other value.
std::string_view String(Codec c);
// The known names among `names`, in their order; unknown names are ignored.
std::vector<Codec> parseCodecs(std::span<const std::string> names);

// The codecs this host can encode, in order of preference: VP8 and H.264
// when an encoder of that kind can be made here, then always Tiles. Loads the
// libraries on first use (once per process).
std::vector<Codec> Available();

// The first of the host's codecs that the viewer offers; the viewer is taken
// to offer Tiles in any case, so the answer is Tiles when nothing else matches.
Codec Pick(std::span<const Codec> host, std::span<const Codec> viewer);

// One encoder's output for one picture: `data` empty means nothing is sent.
struct Encoded {
  std::span<const uint8_t> data;  // valid until the encoder's next call
  bool key = false;
};

// What every video encoder offers. Used by one task at a time.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes `pic` (halved first when div is 2); `key` demands a key frame.
  virtual Result<Encoded> Encode(const capture::Frame& pic, int div, bool key) = 0;
  // Target bit rate in kilobits per second.
  virtual void SetBitrate(int kbps) = 0;
  // Hands over the stream's schedule of still areas (refine.h). An encoder
  // that sends single areas again sharp reads and updates it during Encode
  // and answers true; the others answer false and are asked for Sharpen.
  virtual bool useSchedule(Refiner*) { return false; }
  // The picture last encoded, again, at high quality (no key frame unless
  // the encoder needs one for that).
  virtual Result<Encoded> Sharpen(const capture::Frame& pic, int div) { return Encode(pic, div, false); }
  // Frees the encoder's resources; it is not used afterwards. The destructor
  // does the same.
  virtual void Close() = 0;
};

// VP8 and H.264 (may fail: library missing or refusing the size), anything
// else a tile encoder, which cannot fail. Width and height are the encoder's
// output size (even for VP8 and H.264).
Result<std::unique_ptr<Encoder>> newEncoder(Codec c, int width, int height, int kbps);

// The bit-rate controller of one video stream. It adapts to the backlog of
// the data channel, not to network statistics: more than 300 ms worth of
// queued data skips the picture and cuts the rate by 30 %; a nearly empty
// queue raises it by 10 % at most every 2 s.
class Rate {
 public:
  // The host's controller: 4000 kbps between 300 and 25000.
  explicit Rate(Clock& clock = Clock::real(), int kbps = 4000, int min = 300, int max = 25000);

  int Kbps;  // current target

  // Called once per picture with the bytes still queued; false: skip it.
  bool Update(size_t buffered);
  // Pictures per second: 15 below 800 kbps, else 30.
  int FPS() const { return Kbps < 800 ? 15 : 30; }
  // 2 (halve) for pictures wider than 1920 while below 1500 kbps, else 1.
  int Div(int width) const { return width > 1920 && Kbps < 1500 ? 2 : 1; }

  int min() const { return min_; }
  int max() const { return max_; }

 private:
  Clock& clock_;
  int min_;
  int max_;
  Instant lastUp_;  // last change of Kbps, up or down
};

// The encoding state of one host video stream, for one capture source.
// `rate` is shared with the owner and must outlive the stream.
class Stream {
 public:
  Stream(Codec codec, Rate& rate, Clock& clock = Clock::real());
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Encodes `pic` and cuts it into chunk messages (none when nothing
  // changed). kFrameSkipped when the rate or the frame interval says no; an
  // encoder's error as it is. The messages stay valid until the next call.
  // `still`: `pic` is the picture handed in last time and the screen has not
  // changed since; unless a key frame is due or that picture was skipped,
  // only a sharper copy of what is still (see Settled) is sent then.
  Result<std::span<const Bytes>> Frame(const capture::Frame& pic, size_t buffered,
                                       bool still = false);
  // The next encoded frame is a key frame (the viewer lost one).
  void Key() { key_ = true; }
  // The stream mark every frame from now on carries (codec/frame.h).
  void setMark(uint8_t mark) { mark_ = mark; }
  // When the frame interval lets the next picture through (now or earlier
  // when it does already): a caller told kFrameSkipped waits until then,
  // not for the next change of the screen, or a screen changing at 60 Hz
  // would lose every other chance and go out at 20 pictures a second.
  // Sharp copies of a still picture do not count: they never hold back the
  // next change.
  Instant Due() const;
  // Whether an area has been still for the settle time since it went out
  // at motion quality: Frame with the last picture, although the screen has
  // not changed, sends it again sharp.
  bool Settled() const { return enc_ && refine_.ready(); }
  // Closes the encoder, if any, and forgets it; the next Frame makes a new one.
  void Close();

  // The codec in use: the one asked for, or Tiles after a fall-back.
  Codec codec() const { return codec_; }
  uint32_t seq() const { return seq_; }

 private:
  Codec codec_;
  Rate& rate_;
  Clock& clock_;
  std::unique_ptr<Encoder> enc_;
  int w_ = 0, h_ = 0, div_ = 0;  // what enc_ was made for
  uint32_t seq_ = 0;             // number of the last frame sent
  uint8_t mark_ = 0;
  bool key_ = true;              // the next frame must be a key frame
  std::optional<Instant> last_;  // when the last successful Encode of a change began
  std::vector<Bytes> msgs_;      // chunk messages, reused
  size_t nmsgs_ = 0;
  Refiner refine_;               // still areas to send again sharp
  bool areas_ = false;           // the encoder refines single areas itself
  bool shown_ = false;           // the picture handed in last was encoded
  size_t sharpLeft_ = 0;         // bytes of sharp frames that may still be queued
};

// Cuts one frame into chunk messages written into the first entries of
// `out` (grown when needed; the vectors and their room are reused) and
// returns how many there are. Width and height must fit 16 bits.
size_t packetize(uint32_t seq, Codec codec, bool key, int width, int height,
                 std::span<const uint8_t> data, std::vector<Bytes>& out, uint8_t mark = 0);
// The same, returning fresh messages.
std::vector<Bytes> packetize(uint32_t seq, Codec codec, bool key, int width, int height,
                             std::span<const uint8_t> data, uint8_t mark = 0);

}  // namespace tazu::codec
