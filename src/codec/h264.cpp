/*
 * Encodes BGRA pictures to H.264 and decodes them back, calling OpenH264 through function pointers
 * taken from a library loaded at run time. Encoders and decoders share ownership of the loaded
 * library, so it stays in memory while any of them exists. Encode and Sharpen both convert into
 * pic_ and end in encodeWith, which runs the encoder instance it is given and gathers the output
 * in out_. Sharpen uses a second, short-lived encoder and leaves rejoin_ set, which makes the main
 * encoder's next picture an IDR.
 */
#include "codec/h264.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace tazu::codec {

namespace {

// Tried in this order. The wildcard entry can match only in the program's folder, because openLib
// skips patterns in the system search.
constexpr std::string_view kH264Names[] = {
    "libopenh264.so.8",    "libopenh264.so.7",    "libopenh264.so.6", "libopenh264.dylib",
    "libopenh264.8.dylib", "libopenh264.7.dylib", "openh264*.dll",
};

// Time stamps advance by this fixed step, about 1000 / 30 ms, however much time really passes
// between pictures.
constexpr int kFrameMs = 33;
// The quantizer of a sharp copy of a still picture.
constexpr int kSharpQp = 18;
constexpr int kMaxLayers = MAX_LAYER_NUM_OF_FRAME;

// What we read of a layer record is laid out alike in every release.
static_assert(sizeof(SLayerBSInfo) == 40);
static_assert(offsetof(SLayerBSInfo, iNalCount) == 16);
static_assert(offsetof(SLayerBSInfo, pNalLengthInByte) == 24);
static_assert(offsetof(SLayerBSInfo, pBsBuf) == 32);
static_assert(offsetof(SFrameBSInfo, sLayerInfo) == 8);
// The frame type directly follows 128 layer records, so its offset moves with the record size;
// encodeWith relies on this rule.
static_assert(offsetof(SFrameBSInfo, eFrameType) == 8 + 128 * sizeof(SLayerBSInfo));
static_assert(kMaxLayers == 128);

}  // namespace

size_t h264LayerSize(unsigned major, unsigned minor) {
  // The major version is tested first so that 3.0 gives 56 although its minor number is below 6.
  return major > 2 || (major == 2 && minor >= 6) ? 56 : 40;
}

Result<std::shared_ptr<const H264Lib>> loadH264From(const LibPlaces& places) {
  auto lib = openLib(kH264Names, places);
  if (!lib) return fail(lib.error());
  auto v = std::make_shared<H264Lib>();
  v->lib = std::move(*lib);
  const Library& l = *v->lib;
  if (auto st = l.funcs(std::pair{"WelsCreateSVCEncoder", &v->createEncoder},
                        std::pair{"WelsDestroySVCEncoder", &v->destroyEncoder},
                        std::pair{"WelsGetCodecVersionEx", &v->version});
      !st)
    return fail(st.error());
  // The version has to come from the loaded module, not from the headers, since it decides how
  // encodeWith steps through the output.
  v->version(&v->ver);
  v->layerSize = h264LayerSize(v->ver.uMajor, v->ver.uMinor);
  // A missing decoder export does not fail the load, so encoding still works; newH264DecoderWith
  // reports the stored status.
  v->dxStatus = l.funcs(std::pair{"WelsCreateDecoder", &v->createDecoder},
                        std::pair{"WelsDestroyDecoder", &v->destroyDecoder});
  return std::shared_ptr<const H264Lib>(std::move(v));
}

Result<std::shared_ptr<const H264Lib>> loadH264() {
  // The static keeps a failure as well as a success, so a library installed later is not noticed
  // until the program restarts.
  static const Result<std::shared_ptr<const H264Lib>> loaded = loadH264From(defaultPlaces());
  return loaded;
}

Result<std::unique_ptr<H264Encoder>> newH264(int width, int height, int kbps) {
  auto lib = loadH264();
  if (!lib) return fail(lib.error());
  return newH264With(*lib, width, height, kbps);
}

Result<std::unique_ptr<H264Encoder>> newH264With(std::shared_ptr<const H264Lib> lib, int width,
                                                 int height, int kbps) {
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<H264Encoder> e(new H264Encoder(std::move(lib)));
  const H264Lib& L = *e->lib_;
  if (L.createEncoder(&e->enc_) != 0 || !e->enc_) {
    e->enc_ = nullptr;
    return fail(Error("codec: OpenH264 would not start"));
  }
  int quiet = WELS_LOG_QUIET;
  e->enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamBase p{};
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  // The library counts in bits per second: 2000 kbps becomes 2000000.
  p.iTargetBitrate = kbps * 1000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30.0f;
  if (e->enc_->Initialize(&p) != 0) {
    L.destroyEncoder(e->enc_);
    // Cleared so that Close, run by e's destructor on return, does not destroy the encoder a
    // second time.
    e->enc_ = nullptr;
    return fail(Error("codec: OpenH264 refused the settings"));
  }
  e->w_ = width;
  e->h_ = height;
  e->kbps_ = kbps;
  return e;
}

H264Encoder::~H264Encoder() { Close(); }

void H264Encoder::Close() {
  // Makes a repeated Close harmless, including the one from the destructor after an explicit call.
  if (!enc_) return;
  enc_->Uninitialize();
  lib_->destroyEncoder(enc_);
  enc_ = nullptr;
}

void H264Encoder::SetBitrate(int kbps) {
  if (kbps == kbps_ || !enc_) return;
  // Kept for the comparison above and for Sharpen, which passes the current rate to its own
  // encoder.
  kbps_ = kbps;
  SBitrateInfo b{};
  b.iLayer = SPATIAL_LAYER_ALL;
  b.iBitrate = kbps * 1000;
  enc_->SetOption(ENCODER_OPTION_BITRATE, &b);
}

Result<Encoded> H264Encoder::Encode(const capture::Frame& pic, int div, bool key) {
  pic_.fromBGRA(pic, div);
  return encodeI420(key);
}

Result<Encoded> H264Encoder::Sharpen(const capture::Frame& pic, int div) {
  if (!enc_) return fail(Error("codec: OpenH264 could not encode"));
  pic_.fromBGRA(pic, div);
  // Screen-content rate control keeps the quantizer at 26 or more, whatever
  // the bit rate. The sharp copy comes from an encoder of its own with a
  // fixed low quantizer, as an IDR picture; the viewer then holds a picture
  // the stream's encoder never made, so its next picture is an IDR too.
  ISVCEncoder* sharp = nullptr;
  if (lib_->createEncoder(&sharp) != 0 || !sharp) return fail(Error("codec: OpenH264 would not start"));
  int quiet = WELS_LOG_QUIET;
  sharp->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p{};
  // Must come before the assignments below, as it fills the whole record; fields not set here keep
  // the library's defaults.
  sharp->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = w_;
  p.iPicHeight = h_;
  // With rate control off, the fixed iDLayerQp below decides the quality.
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30.0f;
  p.iTargetBitrate = kbps_ * 1000;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = w_;
  p.sSpatialLayers[0].iVideoHeight = h_;
  p.sSpatialLayers[0].fFrameRate = 30.0f;
  p.sSpatialLayers[0].iSpatialBitrate = kbps_ * 1000;
  p.sSpatialLayers[0].iDLayerQp = kSharpQp;
  // The deblocking filter smooths the edges of text across block borders:
  // on a desktop picture at this quantizer the copy came out at 37 dB with
  // it and at 43 dB without, at the same size. (Below about QP 16 the
  // filter does nothing anyway.)
  p.iLoopFilterDisableIdc = 1;
  if (sharp->InitializeExt(&p) != 0) {
    lib_->destroyEncoder(sharp);
    return fail(Error("codec: OpenH264 refused the settings"));
  }
  auto out = encodeWith(sharp, true);
  sharp->Uninitialize();
  lib_->destroyEncoder(sharp);
  // Set only on success: after a failure no sharp copy exists, and the stream can go on from its
  // last picture.
  if (out) rejoin_ = true;
  return out;
}

Result<Encoded> H264Encoder::encodeI420(bool key) {
  if (!enc_) return fail(Error("codec: OpenH264 could not encode"));
  if (rejoin_) key = true;
  auto out = encodeWith(enc_, key);
  // Cleared only once an IDR has really come out. If the library skips the picture or fails, the
  // next call asks for a key picture again.
  if (out && out->key) rejoin_ = false;
  return out;
}

Result<Encoded> H264Encoder::encodeWith(ISVCEncoder* enc, bool key) {
  // The strides and sizes below come from w_ and h_, so a smaller picture would make the encoder
  // read past its planes.
  if (pic_.w != w_ || pic_.h != h_)
    return fail(Error("codec: the picture does not fit the encoder"));
  if (key) enc->ForceIntraFrame(true);
  src_.iColorFormat = videoFormatI420;
  src_.iStride[0] = w_;
  src_.iStride[1] = w_ / 2;
  src_.iStride[2] = w_ / 2;
  src_.iStride[3] = 0;
  src_.pData[0] = pic_.y();
  src_.pData[1] = pic_.u();
  src_.pData[2] = pic_.v();
  src_.pData[3] = nullptr;
  src_.iPicWidth = w_;
  src_.iPicHeight = h_;
  // The main and sharp encoders share this clock, so stamps keep rising for both: 33, then 66 for
  // a sharp copy, then 99.
  ts_ += kFrameMs;
  src_.uiTimeStamp = ts_;
  if (enc->EncodeFrame(&src_, reinterpret_cast<SFrameBSInfo*>(info_)) != 0)
    return fail(Error("codec: OpenH264 could not encode"));

  const size_t L = lib_->layerSize;
  int frameType = 0;
  // With 40-byte records the type sits at 8 + 128 * 40 = 5128, with 56-byte records at 7176.
  // Reading it through SFrameBSInfo would be right only for the first.
  std::memcpy(&frameType, info_ + 8 + kMaxLayers * L, sizeof frameType);
  // Emptied before the skip test so that a skipped picture does not return the previous picture's
  // bytes.
  out_.clear();
  if (frameType == videoFrameTypeSkip) return Encoded{out_.bytes(), false};
  int layers = 0;
  std::memcpy(&layers, info_, sizeof layers);
  if (layers > kMaxLayers) layers = kMaxLayers;
  for (int i = 0; i < layers; ++i) {
    SLayerBSInfo layer;
    // Copies the 40 bytes common to both layouts but steps by L: with 56-byte records, layer 2
    // starts at 8 + 2 * 56 = 120.
    std::memcpy(&layer, info_ + 8 + size_t(i) * L, sizeof layer);
    size_t n = 0;
    // The NAL units of a layer lie back to back from pBsBuf, so lengths of 12, 8 and 900 make one
    // run of 920 bytes.
    for (int k = 0; k < layer.iNalCount; ++k) n += size_t(layer.pNalLengthInByte[k]);
    out_.append(layer.pBsBuf, n);
  }
  // A plain intra picture is not reported as key, because only an IDR guarantees that later
  // pictures refer to nothing before it.
  return Encoded{out_.bytes(), frameType == videoFrameTypeIDR};
}

// ---- decoding

Result<std::unique_ptr<H264Decoder>> newH264Decoder() {
  auto lib = loadH264();
  if (!lib) return fail(lib.error());
  return newH264DecoderWith(*lib);
}

Result<std::unique_ptr<H264Decoder>> newH264DecoderWith(std::shared_ptr<const H264Lib> lib) {
  // Checked before any call, since createDecoder may still be null when an export was missing.
  if (!lib->dxStatus) return fail(lib->dxStatus.error());
  std::unique_ptr<H264Decoder> d(new H264Decoder(std::move(lib)));
  const H264Lib& L = *d->lib_;
  if (L.createDecoder(&d->dec_) != 0 || !d->dec_) {
    d->dec_ = nullptr;
    return fail(Error("codec: the OpenH264 decoder would not start"));
  }
  int quiet = WELS_LOG_QUIET;
  d->dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (d->dec_->Initialize(&p) != 0) {
    L.destroyDecoder(d->dec_);
    d->dec_ = nullptr;
    return fail(Error("codec: the OpenH264 decoder would not start"));
  }
  return d;
}

// The body runs before lib_ is released, so the module is still loaded for these calls.
H264Decoder::~H264Decoder() {
  if (!dec_) return;
  dec_->Uninitialize();
  lib_->destroyDecoder(dec_);
}

Result<const capture::Frame*> H264Decoder::Decode(const EncodedFrame& f) {
  if (f.Data.empty()) return fail(Error("codec: OpenH264 could not decode"));
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  DECODING_STATE st = dec_->DecodeFrameNoDelay(f.Data.data(), int(f.Data.size()), planes, &info);
  if (st != dsErrorFree) return fail(Error("codec: OpenH264 could not decode"));
  // Decoding can succeed without producing a picture; the planes are usable only when the status
  // is 1.
  if (info.iBufferStatus != 1) return fail(Error("codec: OpenH264 gave no picture"));
  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  if (b.iWidth != f.Width || b.iHeight != f.Height)
    return fail(Error("codec: the H.264 picture does not match its frame"));
  // The library reports one stride for luma and one shared by both chroma planes, hence iStride[1]
  // twice.
  i420ToBGRA(planes[0], b.iStride[0], planes[1], b.iStride[1], planes[2], b.iStride[1], b.iWidth,
             b.iHeight, canvas_);
  // Points into the decoder: the next Decode overwrites the picture, and it goes away with the
  // decoder.
  return &canvas_;
}

}  // namespace tazu::codec
