#include "codec/vpx.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace tazu::codec {

namespace {

constexpr std::string_view kVpxNames[] = {
    "libvpx.so.9",    "libvpx.so.8",    "libvpx.so.7",    "libvpx.so.6", "libvpx.dylib",
    "libvpx.9.dylib", "libvpx.8.dylib", "vpx.dll",        "libvpx-*.dll",
};

constexpr int kFrameMs = 33;  // presentation-time step per picture
// The quantizer range of a sharp copy of a still picture.
constexpr unsigned kSharpMinQ = 0, kSharpMaxQ = 8;
// While things move, a macroblock whose difference from what the viewer
// holds stays below this (a sum of squared differences over its pixels) is
// not coded again: otherwise the rate control spends its budget refining the
// whole still picture with every small change (office work, typing and
// scrolling on 1080p, cost 47 KB/s instead of 20 KB/s, tools/bench office).
// What it leaves out, the sharp copy sends once the screen is still, with
// the threshold off.
constexpr unsigned kMotionStaticThreshold = 20000;
// The encoder's speed step, held fixed. In real-time mode a positive setting
// lets libvpx choose the speed from how long the last frames took, so the
// same pictures give other bytes whenever other programs take the processor;
// a negative one fixes the speed, and the stream's own pacing (Rate) answers
// a slow machine instead.
constexpr int kSpeed = 10;

}  // namespace

Result<std::shared_ptr<const VpxLib>> loadVPXFrom(const LibPlaces& places) {
  auto lib = openLib(kVpxNames, places);
  if (!lib) return fail(lib.error());
  auto v = std::make_shared<VpxLib>();
  v->lib = std::move(*lib);
  const Library& l = *v->lib;
  if (auto st = l.funcs(std::pair{"vpx_codec_vp8_cx", &v->vp8_cx},
                        std::pair{"vpx_codec_enc_config_default", &v->enc_config_default},
                        std::pair{"vpx_codec_enc_init_ver", &v->enc_init_ver},
                        std::pair{"vpx_codec_enc_config_set", &v->enc_config_set},
                        std::pair{"vpx_codec_control_", &v->control},
                        std::pair{"vpx_codec_encode", &v->encode},
                        std::pair{"vpx_codec_get_cx_data", &v->get_cx_data},
                        std::pair{"vpx_codec_destroy", &v->destroy},
                        std::pair{"vpx_img_wrap", &v->img_wrap});
      !st)
    return fail(st.error());
  v->cx = v->vp8_cx();
  v->dxStatus = l.funcs(std::pair{"vpx_codec_vp8_dx", &v->vp8_dx},
                        std::pair{"vpx_codec_dec_init_ver", &v->dec_init_ver},
                        std::pair{"vpx_codec_decode", &v->decode},
                        std::pair{"vpx_codec_get_frame", &v->get_frame});
  return std::shared_ptr<const VpxLib>(std::move(v));
}

Result<std::shared_ptr<const VpxLib>> loadVPX() {
  // A function-local static: concurrent first callers wait for the one load.
  static const Result<std::shared_ptr<const VpxLib>> loaded = loadVPXFrom(defaultPlaces());
  return loaded;
}

int vpxThreads() {
  // Half the processors, at most 4: with every processor its own, libvpx's
  // threads wait on each other whenever other programs keep a processor busy
  // (measured on 2 processors under load: 2 threads 145 ms a 1080p picture,
  // 1 thread 28 ms).
  unsigned n = std::thread::hardware_concurrency() / 2;
  return int(std::clamp(n, 1u, 4u));
}

Result<std::unique_ptr<VpxEncoder>> newVPX(int width, int height, int kbps) {
  auto lib = loadVPX();
  if (!lib) return fail(lib.error());
  return newVPXWith(*lib, width, height, kbps);
}

Result<std::unique_ptr<VpxEncoder>> newVPXWith(std::shared_ptr<const VpxLib> lib, int width,
                                               int height, int kbps) {
  std::unique_ptr<VpxEncoder> e(new VpxEncoder(std::move(lib)));
  const VpxLib& L = *e->lib_;
  vpx_codec_enc_cfg_t& cfg = e->cfg_;
  if (L.enc_config_default(L.cx, &cfg, 0) != VPX_CODEC_OK)
    return fail(Error("codec: libvpx has no default settings"));
  // The library's default size is 320 × 240; anything else there means its
  // configuration record is not the one our headers describe.
  if (cfg.g_w != 320 || cfg.g_h != 240)
    return fail(Error("codec: this libvpx is laid out differently"));

  cfg.g_threads = unsigned(vpxThreads());
  cfg.g_w = unsigned(width);
  cfg.g_h = unsigned(height);
  cfg.g_timebase = {1, 1000};  // milliseconds
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = unsigned(kbps);
  cfg.rc_min_quantizer = 4;
  cfg.rc_max_quantizer = 56;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;

  if (L.enc_init_ver(&e->ctx_, L.cx, &cfg, 0, VPX_ENCODER_ABI_VERSION) != VPX_CODEC_OK)
    return fail(Error("codec: libvpx would not start"));
  e->open_ = true;
  L.control(&e->ctx_, VP8E_SET_CPUUSED, -kSpeed);
  L.control(&e->ctx_, VP8E_SET_STATIC_THRESHOLD, kMotionStaticThreshold);
  e->kbps_ = kbps;
  return e;
}

VpxEncoder::~VpxEncoder() { Close(); }

void VpxEncoder::Close() {
  if (open_) lib_->destroy(&ctx_);
  open_ = false;
}

void VpxEncoder::SetBitrate(int kbps) {
  if (kbps == kbps_ || !open_) return;
  kbps_ = kbps;
  cfg_.rc_target_bitrate = unsigned(kbps);
  lib_->enc_config_set(&ctx_, &cfg_);
}

Result<Encoded> VpxEncoder::Encode(const capture::Frame& pic, int div, bool key) {
  pic_.fromBGRA(pic, div);
  return encodeI420(key);
}

Result<Encoded> VpxEncoder::Sharpen(const capture::Frame& pic, int div) {
  if (!open_) return fail(Error("codec: libvpx could not encode"));
  pic_.fromBGRA(pic, div);
  // The rate control would spread the quality over many frames; held to a
  // low quantizer, one frame carries what the earlier ones left out.
  const vpx_codec_enc_cfg_t saved = cfg_;
  cfg_.rc_min_quantizer = kSharpMinQ;
  cfg_.rc_max_quantizer = kSharpMaxQ;
  lib_->enc_config_set(&ctx_, &cfg_);
  lib_->control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 0u);
  auto out = encodeI420(false);
  lib_->control(&ctx_, VP8E_SET_STATIC_THRESHOLD, kMotionStaticThreshold);
  cfg_ = saved;
  lib_->enc_config_set(&ctx_, &cfg_);
  return out;
}

Result<Encoded> VpxEncoder::encodeI420(bool key) {
  if (!open_) return fail(Error("codec: libvpx could not encode"));
  // The library reads w × h planes: a picture of another size would be read
  // out of bounds.
  if (unsigned(pic_.w) != cfg_.g_w || unsigned(pic_.h) != cfg_.g_h)
    return fail(Error("codec: the picture does not fit the encoder"));
  if (!lib_->img_wrap(&img_, VPX_IMG_FMT_I420, cfg_.g_w, cfg_.g_h, 1, pic_.buf.data()))
    return fail(Error("codec: libvpx refused the picture"));
  pts_ += kFrameMs;
  if (lib_->encode(&ctx_, &img_, pts_, kFrameMs, key ? VPX_EFLAG_FORCE_KF : 0,
                   VPX_DL_REALTIME) != VPX_CODEC_OK)
    return fail(Error("codec: libvpx could not encode"));
  out_.clear();
  bool isKey = false;
  vpx_codec_iter_t it = nullptr;
  while (const vpx_codec_cx_pkt_t* p = lib_->get_cx_data(&ctx_, &it)) {
    if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    out_.append(p->data.frame.buf, p->data.frame.sz);
    if (p->data.frame.flags & VPX_FRAME_IS_KEY) isKey = true;
  }
  return Encoded{out_.bytes(), isKey};
}

// ---- decoding

Result<std::unique_ptr<VpxDecoder>> newVPXDecoder() {
  auto lib = loadVPX();
  if (!lib) return fail(lib.error());
  return newVPXDecoderWith(*lib);
}

Result<std::unique_ptr<VpxDecoder>> newVPXDecoderWith(std::shared_ptr<const VpxLib> lib) {
  if (!lib->dxStatus) return fail(lib->dxStatus.error());
  std::unique_ptr<VpxDecoder> d(new VpxDecoder(std::move(lib)));
  const VpxLib& L = *d->lib_;
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  if (L.dec_init_ver(&d->ctx_, L.vp8_dx(), &cfg, 0, VPX_DECODER_ABI_VERSION) != VPX_CODEC_OK)
    return fail(Error("codec: the libvpx decoder would not start"));
  d->open_ = true;
  return d;
}

VpxDecoder::~VpxDecoder() {
  if (open_) lib_->destroy(&ctx_);
}

Result<const capture::Frame*> VpxDecoder::Decode(const EncodedFrame& f) {
  if (f.Data.empty() ||
      lib_->decode(&ctx_, f.Data.data(), unsigned(f.Data.size()), nullptr, 0) != VPX_CODEC_OK)
    return fail(Error("codec: libvpx could not decode"));
  vpx_codec_iter_t it = nullptr;
  const vpx_image_t* last = nullptr;
  while (const vpx_image_t* img = lib_->get_frame(&ctx_, &it)) last = img;
  if (!last) return fail(Error("codec: libvpx gave no picture"));
  if (last->fmt != VPX_IMG_FMT_I420 || int(last->d_w) != f.Width || int(last->d_h) != f.Height)
    return fail(Error("codec: the VP8 picture does not match its frame"));
  i420ToBGRA(last->planes[VPX_PLANE_Y], last->stride[VPX_PLANE_Y], last->planes[VPX_PLANE_U],
             last->stride[VPX_PLANE_U], last->planes[VPX_PLANE_V], last->stride[VPX_PLANE_V],
             int(last->d_w), int(last->d_h), canvas_);
  return &canvas_;
}

}  // namespace tazu::codec
