#include "codec/encode.h"

#include <algorithm>
#include <cstring>

#include "codec/buffer.h"
#include "codec/h264.h"
#include "codec/tiles.h"
#include "codec/vpx.h"

namespace tazu::codec {

std::optional<Codec> ParseCodec(std::string_view name) {
  if (name == "tiles") return Codec::Tiles;
  if (name == "vp8") return Codec::VP8;
  if (name == "h264") return Codec::H264;
  return std::nullopt;
}

std::string_view String(Codec c) {
  switch (c) {
    case Codec::VP8: return "vp8";
    case Codec::H264: return "h264";
    default: return "tiles";
  }
}

std::vector<Codec> parseCodecs(std::span<const std::string> names) {
  std::vector<Codec> out;
  for (const auto& n : names)
    if (auto c = ParseCodec(n)) out.push_back(*c);
  return out;
}

std::vector<Codec> Available() {
  std::vector<Codec> out;
  for (Codec c : {Codec::VP8, Codec::H264}) {
    auto e = newEncoder(c, 64, 64, 500);
    if (!e) continue;
    (*e)->Close();
    out.push_back(c);
  }
  out.push_back(Codec::Tiles);
  return out;
}

Codec Pick(std::span<const Codec> host, std::span<const Codec> viewer) {
  for (Codec c : host) {
    if (c == Codec::Tiles || std::ranges::find(viewer, c) != viewer.end()) return c;
  }
  return Codec::Tiles;
}

Result<std::unique_ptr<Encoder>> newEncoder(Codec c, int width, int height, int kbps) {
  switch (c) {
    case Codec::VP8: {
      auto e = newVPX(width, height, kbps);
      if (!e) return fail(e.error());
      return std::unique_ptr<Encoder>(std::move(*e));
    }
    case Codec::H264: {
      auto e = newH264(width, height, kbps);
      if (!e) return fail(e.error());
      return std::unique_ptr<Encoder>(std::move(*e));
    }
    default:
      return std::unique_ptr<Encoder>(newTiles(kbps));
  }
}

// ---- Rate

Rate::Rate(Clock& clock, int kbps, int min, int max)
    : Kbps(kbps), clock_(clock), min_(min), max_(max), lastUp_(clock.now()) {}

bool Rate::Update(size_t buffered) {
  // What the current rate sends in 300 ms, in bytes.
  const int64_t budget = (int64_t(Kbps) * 1000 / 8) * 300'000'000 / 1'000'000'000;
  const Instant now = clock_.now();
  if (uint64_t(buffered) > uint64_t(budget)) {
    Kbps = std::max(min_, Kbps * 7 / 10);
    lastUp_ = now;
    return false;
  }
  if (now - lastUp_ > 2s && uint64_t(buffered) < uint64_t(budget / 4)) {
    Kbps = int(std::min<int64_t>(max_, int64_t(Kbps) * 11 / 10));
    lastUp_ = now;
  }
  return true;
}

// ---- Stream

Stream::Stream(Codec codec, Rate& rate, Clock& clock)
    : codec_(codec), rate_(rate), clock_(clock), refine_(clock) {}

Stream::~Stream() { Close(); }

void Stream::Close() {
  if (enc_) enc_->Close();
  enc_.reset();
}

namespace {
// The largest frame block that chunk counts of 16 bits can carry.
constexpr size_t kMaxBlock = size_t(0xFFFF) * kChunkData;

// The encoder's output size for a picture: halved when div is 2; VP8 and
// H.264 need even sizes.
void outSize(Codec c, const capture::Frame& pic, int div, int& w, int& h) {
  w = pic.Width / div;
  h = pic.Height / div;
  if (c != Codec::Tiles) {
    w &= ~1;
    h &= ~1;
  }
}
}  // namespace

Instant Stream::Due() const {
  const Instant now = clock_.now();
  if (!last_) return now;
  return std::max(now, *last_ + Duration(1s) / rate_.FPS());
}

Result<std::span<const Bytes>> Stream::Frame(const capture::Frame& pic, size_t buffered,
                                             bool still) {
  // Sharp frames use the time the channel would otherwise stand idle: the
  // bytes they queued do not count against the rate (a queue drains in
  // order, so at most what is still queued can be theirs), and they get
  // only the room below half the skip limit.
  sharpLeft_ = std::min(sharpLeft_, buffered);
  // A new picture that is skipped is not the one the encoder last had.
  // The interval runs from the start of one picture to the start of the
  // next, so that the time taken to encode does not lower the rate.
  const Instant now = clock_.now();
  if (!rate_.Update(buffered - sharpLeft_) || (last_ && now - *last_ < Duration(1s) / rate_.FPS())) {
    if (!still) shown_ = false;
    return fail(kFrameSkipped);
  }

  const int div = rate_.Div(pic.Width);
  int w, h;
  outSize(codec_, pic, div, w, h);
  if (w > 0xFFFF || h > 0xFFFF) return fail(Error("codec: the picture is too large to send"));

  if (!enc_ || w != w_ || h != h_ || div != div_) {
    Close();
    auto made = newEncoder(codec_, w, h, rate_.Kbps);
    if (!made) {
      if (codec_ == Codec::Tiles) return fail(made.error());
      // For the rest of this stream: tiles need no library and keep odd sizes.
      codec_ = Codec::Tiles;
      outSize(codec_, pic, div, w, h);
      made = newEncoder(codec_, w, h, rate_.Kbps);
      if (!made) return fail(made.error());
    }
    enc_ = std::move(*made);
    w_ = w;
    h_ = h;
    div_ = div;
    key_ = true;
    areas_ = enc_->useSchedule(&refine_);
    refine_.reset(areas_ ? 0 : 1);
    shown_ = false;
  }

  enc_->SetBitrate(rate_.Kbps);
  const size_t limit = size_t((int64_t(rate_.Kbps) * 1000 / 8) * 3 / 10) / 2;
  refine_.begin(buffered < limit ? limit - buffered : 0);
  // Nothing new since the picture last encoded: only sharp copies go out.
  const bool refineOnly = still && shown_ && !key_;
  Result<Encoded> out;
  bool sharp = false;
  if (!areas_ && refineOnly) {
    // The picture last encoded, again: only a sharper copy has anything to
    // add, once it has been still long enough.
    if (!refine_.due(0) || refine_.budget() == 0) return std::span<const Bytes>{};
    out = enc_->Sharpen(pic, div);
    sharp = true;
  } else {
    out = enc_->Encode(pic, div, key_);
  }
  if (!out) {
    shown_ = false;
    return fail(out.error());
  }
  // Sharp copies go out between the pictures of the motion, not instead of
  // one: a change that comes just after a sharp copy goes out at once.
  if (!refineOnly) last_ = now;
  shown_ = true;
  if (!areas_) {
    if (sharp)
      refine_.sharp(0);
    else
      refine_.soft(0);
  }
  if (out->data.empty()) return std::span<const Bytes>{};
  if (out->data.size() + kBlockHeader > kMaxBlock)
    return fail(Error("codec: the frame is too large to send"));

  key_ = false;
  ++seq_;
  size_t n = packetize(seq_, codec_, out->key, w_, h_, out->data, msgs_, mark_);
  sharpLeft_ += sharp ? out->data.size() : refine_.spent();
  return std::span<const Bytes>(msgs_.data(), n);
}

// ---- packetize

size_t packetize(uint32_t seq, Codec codec, bool key, int width, int height,
                 std::span<const uint8_t> data, std::vector<Bytes>& out, uint8_t mark) {
  uint8_t block[kBlockHeader];
  putBlockHeader(block, codec, key, width, height, mark);

  const size_t blockLen = kBlockHeader + data.size();
  const size_t count = (blockLen + kChunkData - 1) / kChunkData;
  if (out.size() < count) out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Bytes& m = out[i];
    m.clear();
    uint8_t head[kChunkHeader];
    head[0] = kChunkMagic;
    head[1] = kChunkVersion;
    put32(head + 2, seq);
    put16(head + 6, uint16_t(i));
    put16(head + 8, uint16_t(count));
    m.insert(m.end(), head, head + kChunkHeader);
    // This chunk's slice [from, to) of the block: the header, then the data.
    size_t from = i * kChunkData, to = std::min(from + kChunkData, blockLen);
    if (from < kBlockHeader) {
      m.insert(m.end(), block + from, block + std::min(to, kBlockHeader));
      from = kBlockHeader;
    }
    if (to > from) {
      const uint8_t* d = data.data() + (from - kBlockHeader);
      m.insert(m.end(), d, d + (to - from));
    }
  }
  return count;
}

std::vector<Bytes> packetize(uint32_t seq, Codec codec, bool key, int width, int height,
                             std::span<const uint8_t> data, uint8_t mark) {
  std::vector<Bytes> out;
  out.resize(packetize(seq, codec, key, width, height, data, out, mark));
  return out;
}

}  // namespace tazu::codec
