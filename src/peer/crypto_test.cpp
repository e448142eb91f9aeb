/*
 * Checks key storage, signatures, fingerprint parsing and the safety code against real files and
 * freshly generated keys. Where the exact bytes matter to the other end, expected values are
 * written out literally, so a change of format fails here even if signing and checking still agree
 * with each other. Key files live in a TempDir that each test makes for itself.
 */
#include "peer/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "support/tempdir.h"

namespace tazu::peer {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

TEST(LoadKey, CreatesOnFirstStartThenLoadsTheSameKey) {
  TempDir t;
  auto k1 = LoadKey(t / "sub/device.key");
  ASSERT_TRUE(k1) << k1.error().text();
  std::string file = slurp(t / "sub/device.key");
  // 32 bytes are 256 bits, which need 43 Base64 characters of 6 bits when no padding is added.
  EXPECT_EQ(file.size(), 43u);
  EXPECT_EQ(file.find('\n'), std::string::npos);
  struct stat st{};
  ::stat((t / "sub/device.key").c_str(), &st);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto k2 = LoadKey(t / "sub/device.key");
  ASSERT_TRUE(k2);
  EXPECT_EQ(k1->Pub(), k2->Pub());
  EXPECT_EQ(k1->Pub().size(), 43u);
}

// Whitespace around the seed is accepted, while any other deviation must fail and leave the file
// untouched, because overwriting it would lose the device's identity.
TEST(LoadKey, DamagedFilesAreRefusedAndKept) {
  TempDir t;
  std::string seed = Key::generate().encodedSeed();
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {seed + "\n", true},
      {"  " + seed + " \r\n", true},
      {seed + "=", false},                       // padding
      {b64std(*unb64url(seed)), false},          // standard alphabet (when it differs)
      {seed.substr(0, 42), false},               // truncated
      {"", false},
      {std::string(10000, 'A'), false},          // huge
  };
  for (const auto& c : cases) {
    if (!c.ok && c.content.find_first_of("+/") == std::string::npos && c.content == b64std(*unb64url(seed)))
      continue;  // this seed happens to need no "+" or "/"
    // Every case overwrites the same path, so LoadKey never finds the file missing and cannot take
    // its create branch.
    spit(t / "device.key", c.content);
    auto k = LoadKey(t / "device.key");
    EXPECT_EQ(k.has_value(), c.ok) << c.content;
    if (!c.ok) {
      EXPECT_EQ(k.error().text(), "the device key in " + (t / "device.key").string() + " is damaged");
      EXPECT_EQ(slurp(t / "device.key"), c.content);  // never replaced
    }
  }
}

TEST(Signatures, SignVerifyAndTamper) {
  Key k = Key::generate();
  std::string sig = k.sign("hello");
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(verify(k.Pub(), "hello", sig));
  EXPECT_FALSE(verify(k.Pub(), "hellO", sig));
  EXPECT_FALSE(verify(Key::generate().Pub(), "hello", sig));
  // Dropping one character leaves 42, too few for 32 bytes, so the key is refused before any
  // signature check.
  EXPECT_FALSE(verify(k.Pub().substr(1), "hello", sig));
  // 84 characters carry 63 bytes, one short of a signature.
  EXPECT_FALSE(verify(k.Pub(), "hello", sig.substr(2)));
  EXPECT_FALSE(verify("", "hello", sig));
}

// The fingerprint appears twice, the second time with an upper-case algorithm name, a double space
// and a trailing space; both must reduce to AA:BB:CC.
const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AA:BB:CC\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:SHA-256  AA:BB:CC \r\n";

// A failing case is one where lines disagree, where any line uses another algorithm, even beside a
// good one, or where no fingerprint is present.
TEST(Fingerprint, Table) {
  struct Case {
    std::string sdp;
    std::string want;  // empty: fails
  } cases[] = {
      {kOffer, "AA:BB:CC"},
      {"a=fingerprint:sha-256 AA:BB\na=fingerprint:sha-256 AA:BC\n", ""},
      {"a=fingerprint:sha-1 AA:BB\n", ""},
      {"a=fingerprint:sha-256 AA:BB\na=fingerprint:sha-1 AA:BB\n", ""},
      {"v=0\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto fp = Fingerprint(c.sdp);
    if (c.want.empty()) {
      ASSERT_FALSE(fp) << c.sdp;
      EXPECT_EQ(fp.error().text(), "the connection could not be verified");
    } else {
      EXPECT_EQ(fp.value(), c.want);
    }
  }
}

TEST(SDPSignatures, BindSessionKindAndFingerprint) {
  Key k = Key::generate();
  auto s = SignSDP(k, "s1", "offer", kOffer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fingerprint, "AA:BB:CC");
  // Spells out the signed text by hand. SignSDP and VerifySDP share one builder, so a round trip
  // alone would not notice a changed layout.
  EXPECT_TRUE(verify(k.Pub(), "tzremote-sdp-v1\ns1\noffer\nAA:BB:CC", s->sig));
  EXPECT_EQ(VerifySDP(k.Pub(), "s1", "offer", kOffer, s->sig).value(), "AA:BB:CC");
  // Only sid, kind and fingerprint are covered: other lines may change.
  std::string other = std::string(kOffer) + "a=extra\r\n";
  EXPECT_TRUE(VerifySDP(k.Pub(), "s1", "offer", other, s->sig));
  EXPECT_FALSE(VerifySDP(k.Pub(), "s2", "offer", kOffer, s->sig));
  EXPECT_FALSE(VerifySDP(k.Pub(), "s1", "answer", kOffer, s->sig));
  EXPECT_FALSE(VerifySDP(Key::generate().Pub(), "s1", "offer", kOffer, s->sig));
  // Well formed, but its fingerprint differs in the last digit, so it gets past parsing and fails
  // at the signature.
  auto bad = VerifySDP(k.Pub(), "s1", "offer", "a=fingerprint:sha-256 AA:BB:CD\n", s->sig);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the connection could not be verified");
}

TEST(SafetyCode, SymmetricSixDigitsAndKnownValue) {
  std::string a = Key::generate().Pub(), b = Key::generate().Pub();
  std::string code = SafetyCode(a, b, "AA:01", "BB:02");
  // Both pairs are swapped, as the other computer would pass them.
  EXPECT_EQ(code, SafetyCode(b, a, "BB:02", "AA:01"));
  EXPECT_EQ(code.size(), 6u);
  EXPECT_NE(code, SafetyCode(a, b, "AA:01", "BB:03"));
  // Computed independently (Python hashlib) from the definition.
  EXPECT_EQ(SafetyCode("b", "a", "d", "c"), "728793");
  // The inputs are fixed, so the count is the same on every run. About 200 of 2000 codes should
  // start with 0, and a bound of 100 leaves ample room while still catching lost padding.
  int leadingZeros = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string c = SafetyCode(std::to_string(i), "k", "f1", "f2");
    ASSERT_EQ(c.size(), 6u);
    if (c[0] == '0') ++leadingZeros;
  }
  EXPECT_GT(leadingZeros, 100);  // about a tenth start with 0, and keep it
}

}  // namespace
}  // namespace tazu::peer
