// H.264 through OpenH264, loaded at run time.
//
// Like libvpx (vpx.h), OpenH264 is looked for once per process, beside the
// program and then as the system's libopenh264.so.N, and H.264 is offered
// only when it loads. The encoder runs in screen-content real-time mode with
// bit-rate control, at most 30 pictures a second, and emits each picture as
// one Annex B access unit (start codes included); a picture the library
// skips gives empty data.
//
// The library's records come from its own headers, except for one thing
// that changed between releases: from 2.6 on, each layer record of the
// encoded-frame record is 56 bytes instead of the 40 our headers describe
// (the fields we read sit at the same places in both). The layer-record size
// is taken from the loaded library's version, and the records are read with
// that stride from a block large enough for either layout.
#pragma once

#include <wels/codec_api.h>

#include <memory>

#include "codec/buffer.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/lib.h"
#include "codec/yuv.h"

namespace tazu::codec {

struct H264Lib {
  std::unique_ptr<Library> lib;
  decltype(&::WelsCreateSVCEncoder) createEncoder = nullptr;
  decltype(&::WelsDestroySVCEncoder) destroyEncoder = nullptr;
  decltype(&::WelsGetCodecVersionEx) version = nullptr;
  OpenH264Version ver{};
  size_t layerSize = 0;  // bytes per layer record of SFrameBSInfo in this library

  // The decoder's exports (not needed by a host); dxStatus says why not.
  decltype(&::WelsCreateDecoder) createDecoder = nullptr;
  decltype(&::WelsDestroyDecoder) destroyDecoder = nullptr;
  Status dxStatus;
};

// The layer-record size for a library version: 40 up to 2.5, 56 from 2.6.
size_t h264LayerSize(unsigned major, unsigned minor);

Result<std::shared_ptr<const H264Lib>> loadH264From(const LibPlaces& places);
// The process's OpenH264, loaded on first use.
Result<std::shared_ptr<const H264Lib>> loadH264();

class H264Encoder final : public Encoder {
 public:
  ~H264Encoder() override;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  Result<Encoded> Encode(const capture::Frame& pic, int div, bool key) override;
  void SetBitrate(int kbps) override;
  void Close() override;
  // An IDR picture of the same picture at a low quantizer.
  Result<Encoded> Sharpen(const capture::Frame& pic, int div) override;

  I420& picture() { return pic_; }
  // Encodes picture() as it stands (the same size as the encoder).
  Result<Encoded> encodeI420(bool key);

 private:
  friend Result<std::unique_ptr<H264Encoder>> newH264With(std::shared_ptr<const H264Lib>, int,
                                                          int, int);
  explicit H264Encoder(std::shared_ptr<const H264Lib> lib) : lib_(std::move(lib)) {}
  Result<Encoded> encodeWith(ISVCEncoder* enc, bool key);

  std::shared_ptr<const H264Lib> lib_;
  ISVCEncoder* enc_ = nullptr;
  int w_ = 0, h_ = 0;
  I420 pic_;
  SSourcePicture src_{};
  // The encoded-frame record, sized for the larger (2.6) layout.
  alignas(8) uint8_t info_[128 * 56 + 24]{};
  int64_t ts_ = 0;  // time stamp of the last picture, ms
  int kbps_ = 0;
  bool rejoin_ = false;  // a sharp copy went out: the next picture must be an IDR
  ByteBuf out_;
};

Result<std::unique_ptr<H264Encoder>> newH264(int width, int height, int kbps);
Result<std::unique_ptr<H264Encoder>> newH264With(std::shared_ptr<const H264Lib> lib, int width,
                                                 int height, int kbps);

class H264Decoder final : public Decoder {
 public:
  ~H264Decoder() override;
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  Result<const capture::Frame*> Decode(const EncodedFrame& f) override;

 private:
  friend Result<std::unique_ptr<H264Decoder>> newH264DecoderWith(std::shared_ptr<const H264Lib>);
  explicit H264Decoder(std::shared_ptr<const H264Lib> lib) : lib_(std::move(lib)) {}
  std::shared_ptr<const H264Lib> lib_;
  ISVCDecoder* dec_ = nullptr;
  capture::Frame canvas_;
};

Result<std::unique_ptr<H264Decoder>> newH264Decoder();
Result<std::unique_ptr<H264Decoder>> newH264DecoderWith(std::shared_ptr<const H264Lib> lib);

}  // namespace tazu::codec
