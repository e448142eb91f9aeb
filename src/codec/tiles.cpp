#include "codec/tiles.h"

#include <turbojpeg.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <csetjmp>
#include <cstring>

#include "codec/yuv.h"

namespace tazu::codec {

namespace {
std::string tjText(tjhandle h) { return tjGetErrorStr2(h); }
}  // namespace

// How a strip is compressed:
//   Motion      the standard tables at the motion quality, 4:2:0 (the
//               smallest; a screen's colour edges are soft at those
//               qualities anyway);
//   SharpGrey,  a sharp strip of grey pixels only (R = G = B): both chroma
//   Text        planes are flat 128, which 4:2:0 keeps exactly with a
//               quarter of the blocks. Text goes further: grey on a flat
//               background (at least half of the pixels repeat their left
//               neighbour), it gets one flat table of kSharpStep;
//   Sharp       any other sharp strip: the standard tables at
//               kSharpQuality and full chroma, so coloured text and thin
//               coloured lines keep their edges.
namespace {
enum class Look { Motion, SharpGrey, Text, Sharp };

// The 8-point DCT basis as the JPEG format scales it: F(u) = sum over x of
// kBasis[u][x] * f(x), in each direction.
const std::array<std::array<float, 8>, 8> kBasis = [] {
  std::array<std::array<float, 8>, 8> b{};
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x)
      b[u][x] = float((u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * std::numbers::pi / 16));
  return b;
}();

// out = the 2-D DCT of `in` (rows of 8), or its inverse.
void dct(const float* in, float* out, bool inverse) {
  float t[DCTSIZE2];
  for (int y = 0; y < 8; ++y)
    for (int u = 0; u < 8; ++u) {
      float sum = 0;
      for (int x = 0; x < 8; ++x) sum += in[y * 8 + x] * (inverse ? kBasis[x][u] : kBasis[u][x]);
      t[y * 8 + u] = sum;
    }
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      float sum = 0;
      for (int y = 0; y < 8; ++y) sum += t[y * 8 + u] * (inverse ? kBasis[y][v] : kBasis[v][y]);
      out[v * 8 + u] = sum;
    }
}

// The quantised coefficients (natural order) of one 8 × 8 block of grey
// samples, -1 where the block reaches past the picture. A decoder clamps
// its output to 0..255, so a sample of 255 may come out of the transform
// any higher, one of 0 any lower, and one past the picture anything: a few
// rounds of quantising and then holding the samples to those bounds move
// the coefficients to where the clamp does the rest. On text on white that
// is about 2 dB more for the same bytes.
void greyBlock(const int* px, int step, JCOEF* out) {
  float x[DCTSIZE2], lo[DCTSIZE2], hi[DCTSIZE2], f[DCTSIZE2];
  constexpr float kFree = 1e6f;
  bool bounded = false, uniform = true;
  int fill = -1;
  for (int i = 0; i < DCTSIZE2; ++i)
    if (px[i] >= 0) fill = px[i];
  for (int i = 0; i < DCTSIZE2; ++i) {
    const int v = px[i] >= 0 ? px[i] : fill;  // past the picture: the last sample
    x[i] = float(v - 128);
    lo[i] = px[i] < 0 || v == 0 ? -kFree : x[i];
    hi[i] = px[i] < 0 || v == 255 ? kFree : x[i];
    bounded = bounded || lo[i] != hi[i];
    uniform = uniform && px[i] == px[0];
  }
  const int rounds = bounded && !uniform ? 2 : 0;
  for (int round = 0;; ++round) {
    dct(x, f, false);
    for (int i = 0; i < DCTSIZE2; ++i) {
      const float q = f[i] / float(step);
      out[i] = JCOEF(q < 0 ? -std::floor(-q + 0.5f) : std::floor(q + 0.5f));
    }
    if (round == rounds) return;
    for (int i = 0; i < DCTSIZE2; ++i) f[i] = float(out[i] * step);
    dct(f, x, true);
    for (int i = 0; i < DCTSIZE2; ++i) x[i] = std::clamp(x[i], lo[i], hi[i]);
  }
}
}  // namespace

// A libjpeg compressor kept across strips. The accurate DCT is as fast as
// the default one here, with slightly smaller files.
struct TileEncoder::Jpeg {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  jpeg_destination_mgr dest{};
  ByteBuf* out = nullptr;
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool made = false;
  // The standard Huffman tables. Optimizing writes a strip's own tables
  // into the compressor's, and jpeg_set_defaults leaves tables that are
  // there alone, so they are put back before each strip without its own.
  JHUFF_TBL standard[4]{};
  bool saved = false;

  ~Jpeg() {
    if (made) jpeg_destroy_compress(&c);
  }

  // libjpeg's errors come back here instead of ending the program.
  static void errorExit(j_common_ptr c) {
    auto* self = static_cast<Jpeg*>(c->client_data);
    (*c->err->format_message)(c, self->message);
    std::longjmp(self->jump, 1);
  }
  static void quiet(j_common_ptr) {}

  // The compressed bytes go straight behind what `out` holds.
  static void initDest(j_compress_ptr c) {
    auto* self = static_cast<Jpeg*>(c->client_data);
    ByteBuf& b = *self->out;
    b.reserve(b.size() + size_t(c->image_width) * c->image_height + 4096);
    c->dest->next_output_byte = b.data() + b.size();
    c->dest->free_in_buffer = b.capacity() - b.size();
  }
  static boolean grow(j_compress_ptr c) {
    auto* self = static_cast<Jpeg*>(c->client_data);
    ByteBuf& b = *self->out;
    b.resize(b.capacity());  // all of the room is written
    b.reserve(b.capacity() + 1);
    c->dest->next_output_byte = b.data() + b.size();
    c->dest->free_in_buffer = b.capacity() - b.size();
    return TRUE;
  }
  static void termDest(j_compress_ptr c) {
    auto* self = static_cast<Jpeg*>(c->client_data);
    self->out->resize(size_t(c->dest->next_output_byte - self->out->data()));
  }

  bool make() {
    c.err = jpeg_std_error(&err);
    err.error_exit = errorExit;
    err.output_message = quiet;
    c.client_data = this;
    if (setjmp(jump)) return false;
    jpeg_create_compress(&c);
    made = true;
    dest.init_destination = initDest;
    dest.empty_output_buffer = grow;
    dest.term_destination = termDest;
    c.dest = &dest;
    return true;
  }

  // Appends the w × h area of BGRX rows `stride` bytes apart at `src` to
  // `to` as a baseline JPEG of the given look (not Text: compressText),
  // with Huffman tables made for it when `optimize`; false (with
  // `message`) when libjpeg fails.
  bool compress(ByteBuf& to, const uint8_t* src, int stride, int w, int h, int quality, Look look,
                bool optimize) {
    out = &to;
    if (setjmp(jump)) {
      jpeg_abort_compress(&c);
      return false;
    }
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&c);
    JHUFF_TBL* tables[4] = {c.dc_huff_tbl_ptrs[0], c.dc_huff_tbl_ptrs[1], c.ac_huff_tbl_ptrs[0],
                            c.ac_huff_tbl_ptrs[1]};
    for (int i = 0; i < 4; ++i) {
      if (!saved) standard[i] = *tables[i];
      else if (!optimize) *tables[i] = standard[i];
    }
    saved = true;
    jpeg_set_quality(&c, look == Look::Motion ? quality : kSharpQuality, TRUE);
    if (look == Look::Sharp) {
      c.comp_info[0].h_samp_factor = 1;
      c.comp_info[0].v_samp_factor = 1;
    }
    c.optimize_coding = optimize ? TRUE : FALSE;
    c.write_JFIF_header = FALSE;
    c.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&c, TRUE);
    JSAMPROW rows[kTile];
    while (c.next_scanline < c.image_height) {
      const JDIMENSION n = std::min<JDIMENSION>(kTile, c.image_height - c.next_scanline);
      for (JDIMENSION i = 0; i < n; ++i)
        rows[i] = const_cast<JSAMPROW>(src + size_t(c.next_scanline + i) * size_t(stride));
      jpeg_write_scanlines(&c, rows, n);
    }
    jpeg_finish_compress(&c);
    return true;
  }

  // The same for grey text (Look::Text): one flat table of `step` for all
  // three components (a single table in the header), Huffman tables of its
  // own, and coefficients made here (greyBlock) rather than by libjpeg's
  // own DCT.
  bool compressText(ByteBuf& to, const uint8_t* src, int stride, int w, int h, int step) {
    out = &to;
    if (setjmp(jump)) {
      jpeg_abort_compress(&c);
      return false;
    }
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    if (!saved) {
      JHUFF_TBL* tables[4] = {c.dc_huff_tbl_ptrs[0], c.dc_huff_tbl_ptrs[1], c.ac_huff_tbl_ptrs[0],
                              c.ac_huff_tbl_ptrs[1]};
      for (int i = 0; i < 4; ++i) standard[i] = *tables[i];
      saved = true;
    }
    unsigned int flat[DCTSIZE2];
    std::fill(std::begin(flat), std::end(flat), unsigned(step));
    jpeg_add_quant_table(&c, 0, flat, 100, TRUE);
    for (int i = 1; i < c.num_components; ++i) c.comp_info[i].quant_tbl_no = 0;
    c.optimize_coding = TRUE;
    c.write_JFIF_header = FALSE;
    // Luma 2 × 2, chroma 1 × 1 (jpeg_set_defaults): block arrays rounded up
    // to whole MCUs, as libjpeg reads them; the chroma blocks stay zero
    // (flat 128, grey).
    jvirt_barray_ptr planes[3];
    const int mcuW = (w + 15) / 16, mcuH = (h + 15) / 16;
    for (int i = 0; i < 3; ++i) {
      const int f = c.comp_info[i].h_samp_factor;
      planes[i] = (*c.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, TRUE,
                                                JDIMENSION(mcuW * f), JDIMENSION(mcuH * f), JDIMENSION(f));
    }
    (*c.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&c));
    const int bw = (w + 7) / 8, bh = (h + 7) / 8;
    int px[DCTSIZE2];
    for (int by = 0; by < bh; ++by) {
      JBLOCKARRAY row = (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c), planes[0],
                                                     JDIMENSION(by), 1, TRUE);
      for (int bx = 0; bx < bw; ++bx) {
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            const int sx = bx * 8 + x, sy = by * 8 + y;
            px[y * 8 + x] = sx < w && sy < h ? src[size_t(sy) * size_t(stride) + size_t(sx) * 4] : -1;
          }
        greyBlock(px, step, row[0][bx]);
      }
    }
    jpeg_write_coefficients(&c, planes);
    jpeg_finish_compress(&c);
    return true;
  }
};

int tileQuality(int kbps) { return std::clamp(kbps / 250 + 30, 35, 85); }

std::unique_ptr<TileEncoder> newTiles(int kbps) { return std::make_unique<TileEncoder>(kbps); }

TileEncoder::TileEncoder(int kbps) : quality_(tileQuality(kbps)) {}

TileEncoder::~TileEncoder() { Close(); }

void TileEncoder::Close() {
  jpeg_.reset();
  if (tj_) tjDestroy(tj_);
  tj_ = nullptr;
}

bool differs(const capture::Frame& pic, const capture::Frame& prev, int x, int y, int w, int h) {
  for (int r = y; r < y + h; ++r) {
    if (std::memcmp(pic.Pix.data() + size_t(r) * pic.Stride + size_t(x) * 4,
                    prev.Pix.data() + size_t(r) * prev.Stride + size_t(x) * 4, size_t(w) * 4) != 0)
      return true;
  }
  return false;
}

void changedTiles(const capture::Frame& pic, const capture::Frame& prev, int row, int bh,
                  std::vector<uint8_t>& flags) {
  const int width = pic.Width;
  const int tiles = (width + kTile - 1) / kTile;
  flags.assign(size_t(tiles), 0);
  const size_t rowBytes = size_t(width) * 4;
  const uint8_t* a = pic.Pix.data() + size_t(row) * pic.Stride;
  const uint8_t* b = prev.Pix.data() + size_t(row) * prev.Stride;
  // Packed rows: the whole band is one block of memory on both sides.
  if (size_t(pic.Stride) == rowBytes && size_t(prev.Stride) == rowBytes &&
      std::memcmp(a, b, rowBytes * bh) == 0)
    return;
  int left = tiles;  // tiles not yet known to differ
  for (int r = 0; r < bh && left > 0; ++r, a += pic.Stride, b += prev.Stride) {
    if (std::memcmp(a, b, rowBytes) == 0) continue;
    for (int t = 0; t < tiles; ++t) {
      if (flags[t]) continue;
      const size_t x = size_t(t) * kTile * 4;
      const size_t n = std::min<size_t>(kTile * 4, rowBytes - x);
      if (std::memcmp(a + x, b + x, n) != 0) {
        flags[t] = 1;
        --left;
      }
    }
  }
}

namespace {
// The look of a sharp copy of the w × h area at (x, y) of `pic`.
Look sharpLook(const capture::Frame& pic, int x, int y, int w, int h) {
  size_t repeats = 0;
  for (int r = y; r < y + h; ++r) {
    const uint8_t* p = pic.Pix.data() + size_t(r) * pic.Stride + size_t(x) * 4;
    for (int i = 0; i < w; ++i, p += 4) {
      if (p[0] != p[1] || p[1] != p[2]) return Look::Sharp;
      repeats += i > 0 && p[0] == p[-4];
    }
  }
  return 2 * repeats >= size_t(w) * size_t(h) ? Look::Text : Look::SharpGrey;
}
}  // namespace

Status TileEncoder::tile(const capture::Frame& pic, const Strip& s, int quality, bool sharp) {
  const size_t at = out_.size();
  uint8_t head[kStripHeader];
  put16(head, uint16_t(s.x));
  put16(head + 2, uint16_t(s.y));
  put16(head + 4, uint16_t(s.w));
  put16(head + 6, uint16_t(s.h));
  put32(head + 8, 0);
  out_.append(head, kStripHeader);
  const uint8_t* src = pic.Pix.data() + size_t(s.y) * pic.Stride + size_t(s.x) * 4;
  // Tables of its own cost a second pass over the strip's coefficients,
  // which about doubles the time to compress it: worth it for sharp strips
  // (bytes matter most there) and narrow ones (the header is most of a
  // small strip), not for the wide strips of a picture in motion.
  const bool optimize = sharp || s.w <= kOwnTablesWidth;
  Look look = sharp ? sharpLook(pic, s.x, s.y, s.w, s.h) : Look::Motion;
  for (;;) {
    if (!(look == Look::Text ? jpeg_->compressText(out_, src, pic.Stride, s.w, s.h, kSharpStep)
                             : jpeg_->compress(out_, src, pic.Stride, s.w, s.h, quality, look, optimize)))
      return fail(Error(std::string("codec: JPEG encoder: ") + jpeg_->message));
    if (!sharp) {
      // Soft: replaced by a sharp copy before its errors matter.
      settleErrors(s, nullptr);
      break;
    }
    const std::span<const uint8_t> jpeg(out_.data() + at + kStripHeader, out_.size() - at - kStripHeader);
    if (auto st = measure(pic, s, jpeg); !st) return st;
    // Text over the band's share of the still picture's errors goes out
    // again at kSharpQuality.
    if (look != Look::Text || settleErrors(s, &stripErr_)) break;
    out_.resize(at + kStripHeader);
    look = Look::SharpGrey;
  }
  put32(out_.data() + at + 8, uint32_t(out_.size() - at - kStripHeader));
  // Brought up to date while the strip's rows are still in the cache.
  keep(pic, s);
  return ok();
}

Status TileEncoder::measure(const capture::Frame& pic, const Strip& s, std::span<const uint8_t> jpeg) {
  if (!tj_) {
    tj_ = tjInitDecompress();
    if (!tj_) return fail(Error("codec: JPEG decoder: " + tjText(nullptr)));
  }
  const size_t stride = size_t(s.w) * 4;
  if (shown_.size() < stride * size_t(s.h)) shown_.resize(stride * size_t(s.h));
  if (tjDecompress2(tj_, jpeg.data(), jpeg.size(), shown_.data(), s.w, int(stride), s.h, TJPF_BGRX, 0) != 0)
    return fail(Error("codec: JPEG decoder: " + tjText(tj_)));
  const int cols = (s.w + kTrimStep - 1) / kTrimStep;
  stripErr_.assign(size_t(cols), 0);
  for (int r = 0; r < s.h; ++r) {
    const uint8_t* a = pic.Pix.data() + size_t(s.y + r) * pic.Stride + size_t(s.x) * 4;
    const uint8_t* b = shown_.data() + size_t(r) * stride;
    for (int c = 0; c < cols; ++c) {
      const int n = std::min(kTrimStep, s.w - c * kTrimStep) * 4;
      uint64_t sum = 0;
      for (int i = c * kTrimStep * 4, e = i + n; i < e; i += 4)
        for (int k = 0; k < 3; ++k) {
          const int d = int(a[i + k]) - int(b[i + k]);
          sum += uint64_t(d * d);
        }
      stripErr_[size_t(c)] += double(sum);
    }
  }
  return ok();
}

bool TileEncoder::settleErrors(const Strip& s, const std::vector<double>* err) {
  const size_t across = size_t((width_ + kTrimStep - 1) / kTrimStep);
  const size_t row = size_t(s.y / kTile) * across;
  const size_t c0 = size_t(s.x / kTrimStep);
  const size_t cols = size_t((s.w + kTrimStep - 1) / kTrimStep);
  if (err) {
    double band = 0;
    for (size_t c = 0; c < across; ++c)
      band += c >= c0 && c < c0 + cols ? (*err)[c - c0] : errors_[row + c];
    const double mse = 3.0 * 255.0 * 255.0 / std::pow(10.0, kStillPsnr / 10.0);
    if (band > mse * double(width_) * double(s.h)) return false;
  }
  for (size_t c = 0; c < cols; ++c) errors_[row + c0 + c] = err ? (*err)[c] : 0;
  return true;
}

TileEncoder::Strip TileEncoder::trim(const capture::Frame& pic, const Strip& s) const {
  int lo = s.x + s.w, hi = s.x;  // columns [lo, hi) hold every difference
  for (int r = s.y; r < s.y + s.h; ++r) {
    const uint8_t* a = pic.Pix.data() + size_t(r) * pic.Stride + size_t(s.x) * 4;
    const uint8_t* b = prev_.Pix.data() + size_t(r) * prev_.Stride + size_t(s.x) * 4;
    if (std::memcmp(a, b, size_t(s.w) * 4) == 0) continue;
    int i = 0;
    while (i < lo - s.x && std::memcmp(a + i * 4, b + i * 4, 4) == 0) ++i;
    lo = std::min(lo, s.x + i);
    int j = s.w;
    while (j > hi - s.x && std::memcmp(a + (j - 1) * 4, b + (j - 1) * 4, 4) == 0) --j;
    hi = std::max(hi, s.x + j);
  }
  if (lo >= hi) return s;
  const int x0 = std::max(s.x, lo / kTrimStep * kTrimStep);
  const int x1 = std::min(s.x + s.w, (hi + kTrimStep - 1) / kTrimStep * kTrimStep);
  return {x0, s.y, x1 - x0, s.h};
}

Status TileEncoder::run(const capture::Frame& pic, const Strip& s, Kind kind) {
  Strip area = s;
  // A small change (a typed character, a caret) goes out sharp at once,
  // cut down to the columns that changed, whether its tiles were still or
  // not: that costs about what one motion copy of the whole tile would,
  // and the tile needs no sharp copy afterwards.
  if (sched_ && !keyFrame_ && kind != Kind::Sharp && sched_->budget() > 0) {
    const Strip t = trim(pic, s);
    if (t.w <= kSmallWidth) {
      area = t;
      kind = Kind::Small;
    }
  }
  const bool sharp = kind == Kind::Sharp || kind == Kind::FreshSharp || kind == Kind::Small;
  const int quality = kind == Kind::Fresh ? std::min(quality_, kFreshQuality) : quality_;
  const size_t before = out_.size();
  if (auto st = tile(pic, area, quality, sharp); !st) return st;
  if (!sched_) return ok();
  const size_t across = size_t((pic.Width + kTile - 1) / kTile);
  const size_t cell0 = size_t(s.y / kTile) * across + size_t(s.x / kTile);
  const size_t n = size_t((s.w + kTile - 1) / kTile);
  for (size_t i = cell0; i < cell0 + n; ++i) {
    if (kind == Kind::Small)
      sched_->touch(i);  // the rest of the tile is as it was, sharp or not
    else if (sharp)
      sched_->sharp(i, kind == Kind::FreshSharp);
    else
      sched_->soft(i);
  }
  if (sharp) sched_->spend(out_.size() - before);
  return ok();
}

void TileEncoder::keep(const capture::Frame& pic, const Strip& s) {
  for (int r = s.y; r < s.y + s.h; ++r)
    std::memcpy(prev_.Pix.data() + size_t(r) * prev_.Stride + size_t(s.x) * 4,
                pic.Pix.data() + size_t(r) * pic.Stride + size_t(s.x) * 4, size_t(s.w) * 4);
}

Result<Encoded> TileEncoder::failed(Error e) {
  // Some strips may already be in the reference although they are never
  // sent: forget the reference, so the next picture is a key frame.
  prev_.Width = prev_.Height = 0;
  return fail(std::move(e));
}

Result<Encoded> TileEncoder::Encode(const capture::Frame& in, int div, bool key) {
  if (!jpeg_) {
    auto j = std::make_unique<Jpeg>();
    if (!j->make()) return fail(Error(std::string("codec: JPEG encoder: ") + j->message));
    jpeg_ = std::move(j);
  }
  const capture::Frame* picp = &in;
  if (div == 2) {
    halve(small_, in);
    picp = &small_;
  }
  const capture::Frame& pic = *picp;
  const int width = pic.Width, height = pic.Height;
  // The reference must also have the same row pitch for the strip-wise update.
  if (width != prev_.Width || height != prev_.Height || pic.Stride != prev_.Stride) key = true;

  out_.clear();
  keyFrame_ = key;
  if (key) {
    // The reference is rebuilt strip by strip below (every area of a key
    // frame is a strip); until that is done it stands for no picture, so an
    // error on the way makes the next picture a key frame.
    prev_.Width = prev_.Height = 0;
    prev_.Stride = pic.Stride;
    const size_t n = size_t(pic.Stride) * height;
    if (prev_.Pix.size() < n) prev_.Pix.resize(n);
    width_ = width;
    errors_.assign(size_t((width + kTrimStep - 1) / kTrimStep) * size_t((height + kTile - 1) / kTile), 0);
  }
  const int across = (width + kTile - 1) / kTile;
  if (sched_ && sched_->cells() != size_t(across) * size_t((height + kTile - 1) / kTile))
    sched_->reset(size_t(across) * size_t((height + kTile - 1) / kTile));
  for (int row = 0; row < height; row += kTile) {
    const int bh = std::min(kTile, height - row);
    if (!key) changedTiles(pic, prev_, row, bh, changed_);
    const size_t cell0 = size_t(row / kTile) * size_t(across);
    // Runs of tiles of one kind.
    int start = -1;
    Kind kind = Kind::None;
    // One step past the last tile when the width is a multiple of 64, so
    // that a run reaching the right edge is closed inside the loop too.
    for (int col = 0; col <= width; col += kTile) {
      Kind k = Kind::None;
      if (col < width) {
        const size_t cell = cell0 + size_t(col / kTile);
        if (key || changed_[col / kTile])
          k = key || !sched_ || !sched_->calm(cell) ? Kind::Moving
              : sched_->budget() > 0                ? Kind::FreshSharp
                                                    : Kind::Fresh;
        else if (sched_ && sched_->budget() > 0 && sched_->due(cell))
          k = Kind::Sharp;
      }
      if (k == kind) continue;
      if (kind != Kind::None) {
        if (auto st = run(pic, {start, row, col - start, bh}, kind); !st) return failed(st.error());
      }
      start = col;
      kind = k;
    }
    if (kind != Kind::None) {
      if (auto st = run(pic, {start, row, width - start, bh}, kind); !st) return failed(st.error());
    }
  }
  prev_.Width = width;
  prev_.Height = height;
  prev_.Time = pic.Time;
  return Encoded{out_.bytes(), key};
}

void halve(capture::Frame& dst, const capture::Frame& src) {
  const int w = src.Width / 2, h = src.Height / 2;
  sizeFrame(dst, w, h);
  for (int j = 0; j < h; ++j) {
    const uint8_t* a = src.Pix.data() + size_t(2 * j) * src.Stride;
    const uint8_t* b = a + src.Stride;
    uint8_t* d = dst.Pix.data() + size_t(j) * dst.Stride;
    for (int i = 0; i < w * 4; i += 4) {
      const int s = 2 * i;  // byte offset of the source pair's first pixel
      for (int c = 0; c < 4; ++c) {
        const unsigned sum = unsigned(a[s + c]) + a[s + 4 + c] + b[s + c] + b[s + 4 + c];
        d[i + c] = uint8_t(sum >> 2);
      }
    }
  }
  dst.Time = src.Time;
}

// ---- decoding

TileDecoder::~TileDecoder() {
  if (tj_) tjDestroy(tj_);
}

Result<const capture::Frame*> TileDecoder::Decode(const EncodedFrame& f) {
  if (!tj_) {
    tj_ = tjInitDecompress();
    if (!tj_) return fail(Error("codec: JPEG decoder: " + tjText(nullptr)));
  }
  if (f.Width < 0 || f.Height < 0) return fail(Error("codec: bad tile data: a negative size"));
  if (canvas_.Width != f.Width || canvas_.Height != f.Height || canvas_.Pix.empty()) {
    sizeFrame(canvas_, f.Width, f.Height);
    for (size_t i = 0; i < canvas_.Pix.size(); i += 4) {
      canvas_.Pix[i] = canvas_.Pix[i + 1] = canvas_.Pix[i + 2] = 0;
      canvas_.Pix[i + 3] = 255;
    }
  }
  const uint8_t* p = f.Data.data();
  size_t left = f.Data.size();
  while (left > 0) {
    if (left < kStripHeader) return fail(Error("codec: bad tile data: a record is cut short"));
    const int x = int(get16(p)), y = int(get16(p + 2)), w = int(get16(p + 4)),
              h = int(get16(p + 6));
    const size_t n = get32(p + 8);
    p += kStripHeader;
    left -= kStripHeader;
    if (n > left) return fail(Error("codec: bad tile data: a JPEG is cut short"));
    if (w == 0 || h == 0 || x + w > f.Width || y + h > f.Height)
      return fail(Error("codec: bad tile data: a strip lies outside the picture"));
    int jw = 0, jh = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(tj_, p, n, &jw, &jh, &sub, &space) != 0)
      return fail(Error("codec: bad tile data: " + tjText(tj_)));
    if (jw != w || jh != h)
      return fail(Error("codec: bad tile data: a JPEG does not match its strip"));
    uint8_t* dst = canvas_.Pix.data() + size_t(y) * canvas_.Stride + size_t(x) * 4;
    if (tjDecompress2(tj_, p, n, dst, w, canvas_.Stride, h, TJPF_BGRA, 0) != 0)
      return fail(Error("codec: bad tile data: " + tjText(tj_)));
    p += n;
    left -= n;
  }
  return &canvas_;
}

}  // namespace tazu::codec
