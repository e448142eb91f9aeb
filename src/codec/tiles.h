// The tile encoder: JPEG strips of the 64 × 64 tiles that changed.
//
// The encoder every host has (it needs no optional library): the picture is
// cut into bands 64 pixels high; within a band, horizontally adjacent tiles
// that differ from the last encoded picture are joined into one strip, and
// every strip goes out as a baseline JPEG with its position. A key frame is
// one full-width strip per band. With a schedule of still areas (a
// stream's), a small change that goes out sharp is cut down to the 16-pixel
// columns that changed, so such a strip may start and end inside a tile.
// The frame's data is the strip records back to back, bands top to bottom,
// left to right within a band:
//   x (2) | y (2) | w (2) | h (2) | n (4) | n bytes of JPEG, w × h pixels
// (big-endian; y a multiple of 64, h 64 except in the last band).
// Coordinates are those of the encoded picture (the halved one when div is 2).
//
// The JPEG encoder reads the picture's BGRX rows in place and writes
// straight into the output buffer behind the record header, so a strip is
// never copied. Strips carry no JFIF marker, and sharp strips and strips
// at most kOwnTablesWidth wide carry Huffman tables made for their own data
// (baseline JPEG all the same): on text that saves about a tenth of the
// coded data, and the header of a strip shrinks from about 620 bytes with
// the standard tables to about 300 (less for grey text, which has a single
// quantisation table). Sharp strips of grey pixels use 4:2:0 chroma:
// both chroma planes are flat there, so nothing is lost, and the strip
// has a quarter of the chroma blocks.
// Change detection compares whole rows of a band first and looks at single
// tiles only in rows that differ: on an unchanged band that is one compare
// per row instead of one per tile and row. The reference picture is brought
// up to date strip by strip right after each strip is compressed (the rest
// of it is equal already); if the JPEG encoder fails half-way, the reference
// is dropped and the next picture becomes a key frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/capture.h"
#include "codec/buffer.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/refine.h"

namespace tazu::codec {

inline constexpr int kTile = 64;
inline constexpr size_t kStripHeader = 12;
// JPEG quality of still areas sent again sharp (see refine.h) and of
// changes that go out sharp at once, in colour or smooth grey areas.
inline constexpr int kSharpQuality = 95;
// Sharp grey areas on a flat background (text, most of a desktop's user
// interface) instead get one flat table with this quantiser step for
// every DCT coefficient, with coefficients chosen so that the decoder's
// clamp to 0..255 hides the ringing next to white and black. The standard
// tables spend their finest steps on low frequencies, while the edges of
// text live in the high ones: on a screen of 17-pixel text on white this
// gives about 48.5 dB PSNR for 70 % of the bytes of quality 95 (52 dB),
// and beats quality 90 (46.5 dB) on both counts. Dense small text falls
// back to quality 95 (kStillPsnr).
inline constexpr int kSharpStep = 14;
// JPEG quality at most for an area that changes after standing still for
// the settle time: most such changes are single ones (a scroll, a window
// opening), and the area goes out again sharp once it settles, so the
// motion copy is only seen briefly. An area that goes on changing gets
// tileQuality from its next change on.
inline constexpr int kFreshQuality = 50;
// Text goes out with the flat table only while the squared errors of its
// band, as the viewer will hold it once still, stay within this PSNR: the
// band's earlier sharp strips count, soft ones do not (they are sent again
// sharp). On text with margins the flat table fits; a band of dense small
// text gets quality 95 instead. Every band within it keeps the whole
// still picture within it too.
inline constexpr double kStillPsnr = 46;
// Motion strips up to this width get Huffman tables of their own.
inline constexpr int kOwnTablesWidth = 4 * 64;
// A change whose columns fit this width goes out sharp at once as a strip
// of just those columns, widened to multiples of kTrimStep.
inline constexpr int kSmallWidth = 32;
inline constexpr int kTrimStep = 16;

// JPEG quality for a bit rate: kbps / 250 + 30, kept within 35..85.
int tileQuality(int kbps);

class TileEncoder final : public Encoder {
 public:
  explicit TileEncoder(int kbps);
  ~TileEncoder() override;
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  Result<Encoded> Encode(const capture::Frame& pic, int div, bool key) override;
  void SetBitrate(int kbps) override { quality_ = tileQuality(kbps); }
  void Close() override;
  bool useSchedule(Refiner* r) override {
    sched_ = r;
    if (sched_) sched_->reset(0);
    return true;
  }

  int quality() const { return quality_; }

 private:
  struct Strip {
    int x, y, w, h;
  };
  // What a run of tiles in a band is: changed after standing still, changed
  // while in motion, or settled since a motion copy and sent again sharp.
  // A small change goes out sharp and trimmed whatever its tiles' kind.
  enum class Kind { None, Fresh, FreshSharp, Moving, Sharp, Small };
  Status tile(const capture::Frame& pic, const Strip& s, int quality, bool sharp);
  // Decodes the strip's `jpeg` and puts the squared errors against `pic`
  // of each kTrimStep columns into stripErr_.
  Status measure(const capture::Frame& pic, const Strip& s, std::span<const uint8_t> jpeg);
  // Records `err` (per kTrimStep columns; none: a soft strip) as the
  // errors of the strip's columns, unless they would take its band past
  // kStillPsnr: false then, and nothing is recorded.
  bool settleErrors(const Strip& s, const std::vector<double>* err);
  // A strip of one kind of tiles; keeps the schedule up to date.
  Status run(const capture::Frame& pic, const Strip& s, Kind kind);
  // The part of changed strip `s` from the first to the last column in
  // which `pic` differs from the reference, on kTrimStep boundaries.
  Strip trim(const capture::Frame& pic, const Strip& s) const;
  // Copies the strip's area of `pic` into the reference.
  void keep(const capture::Frame& pic, const Strip& s);
  Result<Encoded> failed(Error e);
  struct Jpeg;

  capture::Frame prev_;          // the last encoded picture: the reference for changes
  capture::Frame small_;         // the halved picture when div is 2
  int quality_;                  // JPEG quality, 35..85
  ByteBuf out_;                  // the frame being built
  std::vector<uint8_t> changed_; // per tile of the current band
  std::unique_ptr<Jpeg> jpeg_;   // the JPEG compressor, made on first use
  bool keyFrame_ = false;        // the frame being built is a key frame
  Refiner* sched_ = nullptr;     // the stream's schedule of still areas, if any
  int width_ = 0;                // of the picture errors_ is for
  std::vector<double> errors_;   // squared errors per band and kTrimStep columns as shown
  std::vector<double> stripErr_; // the same for the strip being compressed
  std::vector<uint8_t> shown_;   // a sharp strip decoded, for its errors
  void* tj_ = nullptr;           // TurboJPEG decompressor, made on first use
};

std::unique_ptr<TileEncoder> newTiles(int kbps);

// Whether the w × h area at (x, y) of `pic` differs from the same area of
// `prev` (exact bytes, each with its own stride).
bool differs(const capture::Frame& pic, const capture::Frame& prev, int x, int y, int w, int h);

// For the band of height bh at `row`, sets flags[t] to whether tile t differs
// (the same answers as differs() on each tile, found rows first). `flags`
// gets one entry per tile of the width.
void changedTiles(const capture::Frame& pic, const capture::Frame& prev, int row, int bh,
                  std::vector<uint8_t>& flags);

// dst = src halved in both directions: each byte (all four channels) the
// truncated mean of the 2 × 2 source bytes; an odd last column or row is
// dropped. dst's buffer grows only when needed.
void halve(capture::Frame& dst, const capture::Frame& src);

// Draws tile frames onto a canvas of the frame's size (opaque black at first
// and after a size change). A record outside the canvas, a length past the
// data's end or a JPEG of another size than its record fails with
// "codec: bad tile data".
class TileDecoder final : public Decoder {
 public:
  TileDecoder() = default;
  ~TileDecoder() override;
  TileDecoder(const TileDecoder&) = delete;
  TileDecoder& operator=(const TileDecoder&) = delete;
  Result<const capture::Frame*> Decode(const EncodedFrame& f) override;

 private:
  capture::Frame canvas_;
  void* tj_ = nullptr;  // TurboJPEG decompressor, made on first use
};

}  // namespace tazu::codec
