// VP8 through libvpx, loaded at run time.
//
// The program does not link libvpx: loadVPX looks for it once per process
// (beside the program, then the system's libvpx.so.N; see lib.h) and keeps
// the outcome, success or error, for the rest of the run. Concurrent first
// calls wait for that one load. Without the library VP8 is simply not
// offered. The library's records (configuration, codec context, image,
// output packets) are the ones of its own headers, and the encoder is
// started with those headers' ABI version, so a library of another ABI is
// refused ("codec: libvpx would not start") rather than handed records it
// would read differently.
//
// The encoder runs in real time with constant bit rate, cpu-used 10, no lag,
// no dropping by the library and up to 4 threads (see vpxThreads); presentation times advance 33 ms per
// picture whatever the real interval. An encoder and a decoder are each used
// by one thread at a time.
#pragma once

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <memory>

#include "codec/buffer.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/lib.h"
#include "codec/yuv.h"

namespace tazu::codec {

// The loaded library and the exports used.
struct VpxLib {
  std::unique_ptr<Library> lib;
  decltype(&::vpx_codec_vp8_cx) vp8_cx = nullptr;
  decltype(&::vpx_codec_enc_config_default) enc_config_default = nullptr;
  decltype(&::vpx_codec_enc_init_ver) enc_init_ver = nullptr;
  decltype(&::vpx_codec_enc_config_set) enc_config_set = nullptr;
  decltype(&::vpx_codec_control_) control = nullptr;
  decltype(&::vpx_codec_encode) encode = nullptr;
  decltype(&::vpx_codec_get_cx_data) get_cx_data = nullptr;
  decltype(&::vpx_codec_destroy) destroy = nullptr;
  decltype(&::vpx_img_wrap) img_wrap = nullptr;
  vpx_codec_iface_t* cx = nullptr;  // the VP8 encoder interface

  // The decoder's exports: not needed for encoding, so a library without
  // them still serves the host; dxStatus says why decoding cannot work.
  decltype(&::vpx_codec_vp8_dx) vp8_dx = nullptr;
  decltype(&::vpx_codec_dec_init_ver) dec_init_ver = nullptr;
  decltype(&::vpx_codec_decode) decode = nullptr;
  decltype(&::vpx_codec_get_frame) get_frame = nullptr;
  Status dxStatus;
};

// Loads libvpx from `places` (no caching; loadVPX is the process's copy).
Result<std::shared_ptr<const VpxLib>> loadVPXFrom(const LibPlaces& places);
// The process's libvpx, loaded on first use.
Result<std::shared_ptr<const VpxLib>> loadVPX();

// The encoder's thread count: half the processors, 1 to 4.
int vpxThreads();

class VpxEncoder final : public Encoder {
 public:
  ~VpxEncoder() override;
  VpxEncoder(const VpxEncoder&) = delete;
  VpxEncoder& operator=(const VpxEncoder&) = delete;

  Result<Encoded> Encode(const capture::Frame& pic, int div, bool key) override;
  void SetBitrate(int kbps) override;
  // A frame of the same picture with the quantizer held low.
  Result<Encoded> Sharpen(const capture::Frame& pic, int div) override;
  void Close() override;

  // The converted picture that encodeI420 reads; Encode fills it from BGRA.
  I420& picture() { return pic_; }
  // Encodes picture() as it stands (the same size as the encoder).
  Result<Encoded> encodeI420(bool key);

  int width() const { return int(cfg_.g_w); }
  int height() const { return int(cfg_.g_h); }

 private:
  friend Result<std::unique_ptr<VpxEncoder>> newVPXWith(std::shared_ptr<const VpxLib>, int, int,
                                                        int);
  explicit VpxEncoder(std::shared_ptr<const VpxLib> lib) : lib_(std::move(lib)) {}

  std::shared_ptr<const VpxLib> lib_;
  vpx_codec_enc_cfg_t cfg_{};
  vpx_codec_ctx_t ctx_{};
  bool open_ = false;  // ctx_ holds a started encoder
  vpx_image_t img_{};
  I420 pic_;
  int64_t pts_ = 0;  // presentation time of the last picture, ms
  int kbps_ = 0;     // bit rate last applied
  ByteBuf out_;
};

// A VP8 encoder for a w × h output (both even) at `kbps`.
Result<std::unique_ptr<VpxEncoder>> newVPX(int width, int height, int kbps);
Result<std::unique_ptr<VpxEncoder>> newVPXWith(std::shared_ptr<const VpxLib> lib, int width,
                                               int height, int kbps);

class VpxDecoder final : public Decoder {
 public:
  ~VpxDecoder() override;
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;
  Result<const capture::Frame*> Decode(const EncodedFrame& f) override;

 private:
  friend Result<std::unique_ptr<VpxDecoder>> newVPXDecoderWith(std::shared_ptr<const VpxLib>);
  explicit VpxDecoder(std::shared_ptr<const VpxLib> lib) : lib_(std::move(lib)) {}
  std::shared_ptr<const VpxLib> lib_;
  vpx_codec_ctx_t ctx_{};
  bool open_ = false;
  capture::Frame canvas_;
};

Result<std::unique_ptr<VpxDecoder>> newVPXDecoder();
Result<std::unique_ptr<VpxDecoder>> newVPXDecoderWith(std::shared_ptr<const VpxLib> lib);

}  // namespace tazu::codec
