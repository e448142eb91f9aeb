// VP8 and H.264: loading the libraries at run time, encoding, decoding, and
// the whole road from picture to chunks to picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/h264.h"
#include "codec/sample_picture.h"
#include "codec/tiles.h"
#include "codec/vpx.h"
#include "support/tempdir.h"

namespace tazu::codec {
namespace {

namespace fs = std::filesystem;

// The system's copies, found the way the loader finds them.
fs::path systemLib(const char* soname) {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib",
                          "/lib/x86_64-linux-gnu"}) {
    fs::path p = fs::path(dir) / soname;
    if (fs::exists(p)) return fs::canonical(p);
  }
  return {};
}

void broken(const fs::path& p) { test::spit(p, "this is not a shared library\n"); }

TEST(Loader, PatternsMatchInNameOrderAndBrokenFilesAreSkipped) {
  fs::path vpx = systemLib("libvpx.so.7");
  ASSERT_FALSE(vpx.empty());
  test::TempDir dir;
  fs::copy_file(vpx, dir / "libvpx-8.so");
  fs::copy_file(vpx, dir / "libvpx-1.so");
  const std::string_view names[] = {"libvpx-*.so"};
  auto lib = openLib(names, {dir.path(), false});
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ((*lib)->path().filename(), "libvpx-1.so");

  broken(dir / "libvpx-0.so");  // first in name order, but does not load
  fs::create_directory(dir / "libvpx-00.so");  // a folder is not a library
  lib = openLib(names, {dir.path(), false});
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ((*lib)->path().filename(), "libvpx-1.so");
}

TEST(Loader, CandidatesAreTriedInTheirOrder) {
  fs::path vpx = systemLib("libvpx.so.7");
  test::TempDir dir;
  fs::copy_file(vpx, dir / "b.so");
  fs::copy_file(vpx, dir / "a.so");
  const std::string_view names[] = {"missing.so", "b.so", "a.so"};
  auto lib = openLib(names, {dir.path(), false});
  ASSERT_TRUE(lib);
  EXPECT_EQ((*lib)->path().filename(), "b.so");
}

TEST(Loader, FailureTexts) {
  fs::path jpeg = systemLib("libturbojpeg.so.0");
  ASSERT_FALSE(jpeg.empty());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> files;  // name, real library (else broken)
    bool system;
    std::string vpxError;   // prefix
    std::string h264Error;  // prefix
  } cases[] = {
      {"nothing here, no system search", {}, false, "codec: not available here",
       "codec: not available here"},
      {"only broken files", {{"libvpx.so.9", false}, {"libopenh264.so.8", false}}, false,
       "codec: not available here", "codec: not available here"},
      {"a library without the exports",
       {{"libvpx.so.9", true}, {"libopenh264.so.8", true}},
       true,  // the one beside the program wins even though the system has a good one
       "codec: vpx_codec_vp8_cx is missing: ", "codec: WelsCreateSVCEncoder is missing: "},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& [name, real] : c.files) {
      if (real) fs::copy_file(jpeg, dir / name);
      else broken(dir / name);
    }
    auto v = loadVPXFrom({dir.path(), c.system});
    ASSERT_FALSE(v) << c.what;
    EXPECT_TRUE(v.error().text().starts_with(c.vpxError)) << c.what << ": " << v.error().text();
    auto h = loadH264From({dir.path(), c.system});
    ASSERT_FALSE(h) << c.what;
    EXPECT_TRUE(h.error().text().starts_with(c.h264Error)) << c.what << ": " << h.error().text();
  }
}

TEST(Loader, BesideTheProgramFirstThenTheSystem) {
  test::TempDir dir;
  broken(dir / "libvpx.so.9");
  auto v = loadVPXFrom({dir.path(), true});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)->lib->path(), "libvpx.so.7");

  fs::copy_file(systemLib("libvpx.so.7"), dir / "libvpx.so.8");
  v = loadVPXFrom({dir.path(), true});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)->lib->path(), dir / "libvpx.so.8");
  // and that copy works
  auto e = newVPXWith(*v, 64, 64, 500);
  ASSERT_TRUE(e) << e.error().text();
  auto out = (*e)->Encode(sample::desktop(64, 64), 1, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->key);
  EXPECT_FALSE(out->data.empty());

  fs::copy_file(systemLib("libopenh264.so.7"), dir / "libopenh264.so.7");
  auto h = loadH264From({dir.path(), false});
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ((*h)->lib->path(), dir / "libopenh264.so.7");
  EXPECT_EQ((*h)->layerSize, 40u);  // Debian's 2.3
}

TEST(Loader, LoadsOncePerProcess) {
  auto a = loadVPX();
  auto b = loadVPX();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  auto c = loadH264();
  auto d = loadH264();
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->get(), d->get());
  // Concurrent first users all get the one library.
  std::vector<const VpxLib*> seen(8);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = loadVPX()->get(); });
  }
  for (auto* p : seen) EXPECT_EQ(p, a->get());
}

TEST(Loader, LayerRecordSizeFollowsTheVersion) {
  struct Case {
    unsigned major, minor;
    size_t size;
  } cases[] = {{1, 9, 40}, {2, 3, 40}, {2, 5, 40}, {2, 6, 56}, {2, 7, 56}, {3, 0, 56}};
  for (const auto& c : cases) EXPECT_EQ(h264LayerSize(c.major, c.minor), c.size);
}

// ---- encoding and decoding

struct CodecCase {
  Codec codec;
  // Lower bounds for a 1280 × 720 desktop at 4000 kbps: for pictures encoded
  // one after the other, and in a stream where the rate control also pays for
  // a second key frame.
  double psnr;
  double streamPsnr;
};
// Test names show the codec, not the case's bytes.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << String(c.codec); }

class VideoCodec : public ::testing::TestWithParam<CodecCase> {};

EncodedFrame wrap(Codec c, const Encoded& e, int w, int h) {
  EncodedFrame f;
  f.codec = c;
  f.Key = e.key;
  f.Width = w;
  f.Height = h;
  f.Data.assign(e.data.begin(), e.data.end());
  return f;
}

TEST_P(VideoCodec, RoundTripReproducesThePicture) {
  const auto p = GetParam();
  auto enc = newEncoder(p.codec, 1280, 720, 4000);
  ASSERT_TRUE(enc) << enc.error().text();
  auto dec = newDecoder(p.codec);
  ASSERT_TRUE(dec) << dec.error().text();
  const auto base = sample::desktop(1280, 720, 11);
  auto pic = base;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) sample::movingBox(pic, base, i);
    auto out = (*enc)->Encode(pic, 1, false);
    ASSERT_TRUE(out) << out.error().text();
    if (out->data.empty()) continue;  // a picture the encoder chose to skip
    EXPECT_EQ(out->key, i == 0) << i;
    auto got = (*dec)->Decode(wrap(p.codec, *out, 1280, 720));
    ASSERT_TRUE(got) << i << ": " << got.error().text();
    ASSERT_EQ((*got)->Width, 1280);
    ASSERT_EQ((*got)->Height, 720);
    double q = sample::psnr(pic, **got);
    EXPECT_GT(q, p.psnr) << "picture " << i;
    for (size_t k = 3; k < (*got)->Pix.size(); k += 4) ASSERT_EQ((*got)->Pix[k], 255);
  }
  // A key frame on demand starts a fresh decoder.
  auto out = (*enc)->Encode(pic, 1, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->key);
  auto fresh = newDecoder(p.codec);
  ASSERT_TRUE(fresh);
  auto got = (*fresh)->Decode(wrap(p.codec, *out, 1280, 720));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GT(sample::psnr(pic, **got), p.psnr);
}

TEST_P(VideoCodec, HalvedPictures) {
  const auto p = GetParam();
  auto enc = newEncoder(p.codec, 682, 384, 1000);
  ASSERT_TRUE(enc);
  auto dec = newDecoder(p.codec);
  ASSERT_TRUE(dec);
  auto big = sample::desktop(1366, 768, 12);
  auto out = (*enc)->Encode(big, 2, false);
  ASSERT_TRUE(out) << out.error().text();
  auto got = (*dec)->Decode(wrap(p.codec, *out, 682, 384));
  ASSERT_TRUE(got) << got.error().text();
  capture::Frame small;
  halve(small, big);
  small.Width = 682;  // the even part the encoder saw
  EXPECT_GT(sample::psnr(small, **got), p.psnr - 6);
}

TEST_P(VideoCodec, LowerBitRateMeansFewerBytes) {
  const auto p = GetParam();
  auto total = [&](int kbps) {
    auto enc = newEncoder(p.codec, 640, 360, 8000);
    EXPECT_TRUE(enc);
    (*enc)->SetBitrate(kbps);
    const auto base = sample::desktop(640, 360, 13);
    auto pic = base;
    size_t bytes = 0;
    for (int i = 0; i < 30; ++i) {
      sample::movingBox(pic, base, i * 5);
      auto out = (*enc)->Encode(pic, 1, false);
      EXPECT_TRUE(out);
      if (out) bytes += out->data.size();
    }
    return bytes;
  };
  size_t low = total(300), high = total(8000);
  EXPECT_LT(low * 4, high * 3) << low << " vs " << high;  // at least a quarter less
}

TEST_P(VideoCodec, RefusesAPictureOfAnotherSize) {
  const auto p = GetParam();
  auto enc = newEncoder(p.codec, 64, 64, 500);
  ASSERT_TRUE(enc);
  auto out = (*enc)->Encode(sample::desktop(128, 64), 1, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "codec: the picture does not fit the encoder");
  (*enc)->Close();
  (*enc)->Close();  // closing twice is harmless
}

TEST_P(VideoCodec, DecoderRejectsGarbageAndMismatchedSizes) {
  const auto p = GetParam();
  auto dec = newDecoder(p.codec);
  ASSERT_TRUE(dec);
  EncodedFrame junk;
  junk.codec = p.codec;
  junk.Width = 64;
  junk.Height = 64;
  EXPECT_FALSE((*dec)->Decode(junk));  // empty
  junk.Data.assign(300, 0x5A);
  EXPECT_FALSE((*dec)->Decode(junk));

  auto enc = newEncoder(p.codec, 64, 64, 500);
  ASSERT_TRUE(enc);
  auto out = (*enc)->Encode(sample::desktop(64, 64), 1, true);
  ASSERT_TRUE(out);
  auto fresh = newDecoder(p.codec);
  auto got = (*fresh)->Decode(wrap(p.codec, *out, 66, 64));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().ends_with("does not match its frame")) << got.error().text();
}

// Picture → Stream → chunks → Assembler → Decoder, with a lost chunk on the
// way and the key-frame request that repairs it.
TEST_P(VideoCodec, StreamToViewerRecoversFromALostChunk) {
  const auto p = GetParam();
  FakeClock clock;
  Rate rate(clock);
  Stream stream(p.codec, rate, clock);
  Assembler asm_;
  auto dec = newDecoder(p.codec);
  ASSERT_TRUE(dec);
  const auto base = sample::desktop(1280, 720, 14);
  auto pic = base;
  int decoded = 0, dropped = 0, lastDecoded = -1;
  for (int i = 0; i < 20; ++i) {
    clock.advance(34ms);
    sample::movingBox(pic, base, i);
    auto msgs = stream.Frame(pic, 0);
    ASSERT_TRUE(msgs) << msgs.error().text();
    if (i == 0) {
      ASSERT_GT(msgs->size(), 1u);
    }
    for (size_t k = 0; k < msgs->size(); ++k) {
      // The channel is reliable, so what goes missing is a frame cut short
      // (a handler that dropped a chunk): here the key frame's second chunk.
      if (i == 0 && k == 1) continue;
      auto r = asm_.Add((*msgs)[k]);
      ASSERT_TRUE(r) << r.error().text();
      if (!*r) continue;
      ASSERT_EQ((*r)->codec, p.codec);
      auto got = (*dec)->Decode(**r);
      ASSERT_TRUE(got) << i << ": " << got.error().text();
      EXPECT_GT(sample::psnr(pic, **got), p.streamPsnr) << i;
      ++decoded;
      lastDecoded = i;
    }
    if (asm_.NeedKey) {  // the viewer's handler: ask the host for a key frame
      asm_.NeedKey = false;
      stream.Key();
      ++dropped;
    }
  }
  EXPECT_EQ(stream.codec(), p.codec);
  EXPECT_EQ(dropped, 1);
  // The encoders may skip a few pictures while their rate control pays for
  // the key frames, but the stream goes on to the end.
  EXPECT_GE(decoded, 10);
  EXPECT_GE(lastDecoded, 17);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoCodec,
                         ::testing::Values(CodecCase{Codec::VP8, 30, 23},
                                           CodecCase{Codec::H264, 30, 23}),
                         [](const auto& info) { return std::string(String(info.param.codec)); });

}  // namespace
}  // namespace tazu::codec
