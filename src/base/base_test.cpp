/*
 * Checks the base helpers for errors, text encodings, JSON, big-endian integers, UTF-8 text,
 * timestamps and the descriptor limit. Tests feed fixed tables, loops or single inputs to a helper
 * and compare the value, or the refusal, that comes back. They share no fixture, but two touch
 * process-wide state: the time test sets TZ and unsets it at its end, and the limit test lowers
 * the soft descriptor limit and then puts the old one back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <optional>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/error.h"
#include "base/host.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace tazu {
namespace {

// Two tags with the same text are still two objects with two addresses, and the address is what
// Error::is compares.
inline constexpr ErrorTag kSkipped{"codec: frame skipped"};
inline constexpr ErrorTag kLookalike{"codec: frame skipped"};

TEST(Error, TagsCompareByIdentityNotText) {
  Error e = kSkipped;
  EXPECT_EQ(e.text(), "codec: frame skipped");
  EXPECT_TRUE(e.is(kSkipped));
  EXPECT_FALSE(e.is(kLookalike));
  // An Error made from plain text has a null tag, so it matches no tag even when the text is the
  // same.
  EXPECT_FALSE(Error("codec: frame skipped").is(kSkipped));
  Error coded(kSkipped, "id server: busy", "busy", 7);
  EXPECT_EQ(coded.code(), "busy");
  EXPECT_EQ(coded.value(), 7);
}

TEST(Base64, UrlSafeUnpaddedRoundTripAndStrictness) {
  Bytes key(32);
  // The cast wraps modulo 256 (250, then 287 - 256 = 31), so the key mixes high and low bytes.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 250);
  std::string t = b64url(key);
  // 32 bytes are ten groups of three (40 characters) plus two bytes (3 characters). Likewise 64
  // bytes give 84 + 2 = 86.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(unb64url(t), key);
  EXPECT_EQ(b64url(Bytes(64)).size(), 86u);
  // The bits 11111011 11111111 split into 62, 63 and 1111 padded with 00, which is 60: the
  // characters "-", "_" and "8". Ending in "9" (61) would set a spare bit, so the table below
  // expects a refusal.
  EXPECT_EQ(b64url(asBytes("\xfb\xff")), "-_8");
  // A lone "a" holds six bits, too few for a byte, while "YQ" holds one byte and four zero spare
  // bits.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},         {"-_8", true},     {"+/8", false},   // standard alphabet refused
      {"-_8=", false},    {"-_9", false},                      // padding; non-zero spare bits
      {"-_8 ", false},    {"a", false},      {"YQ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(unb64url(c.text).has_value(), c.ok) << c.text;
}

TEST(Base64, StandardPaddedIsStrict) {
  EXPECT_EQ(b64std(asBytes("\xfb\xff")), "+/8=");
  EXPECT_TRUE(unb64std("+/8=").has_value());
  EXPECT_FALSE(unb64std("+/8").has_value());
  EXPECT_FALSE(unb64std("-_8=").has_value());
}

// Two draws of 24 random bytes are equal with a chance of 2^-192, so the inequality check does not
// fail by luck.
TEST(Random, HexAndRange) {
  std::string h = randomHex(24);
  EXPECT_EQ(h.size(), 48u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randomHex(24), h);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(randomBelow(31), 31u);
  EXPECT_EQ(hex(asBytes("\x01\xab")), "01ab");
}

TEST(ConstantTime, Equality) {
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  EXPECT_FALSE(equalConstantTime("abc", "abd"));
  EXPECT_FALSE(equalConstantTime("abc", "abcd"));
  EXPECT_TRUE(equalConstantTime("", ""));
}

TEST(Json, LeftOutWhenEmptyAndOrder) {
  Json j;
  j["t"] = "x";
  putIfSet(j, "b", std::string());
  putIfSet(j, "n", 0);
  putIfSet(j, "f", false);
  putIfSet(j, "l", std::vector<std::string>{});
  putIfSet(j, "z", std::string("last"));
  putIfSet(j, "a", 3);
  // "z" before "a" shows insertion order rather than sorting, and the empty values leave no key at
  // all.
  EXPECT_EQ(dumpCompact(j), R"({"t":"x","z":"last","a":3})");
  EXPECT_EQ(dumpIndented(j), "{\n  \"t\": \"x\",\n  \"z\": \"last\",\n  \"a\": 3\n}");
}

TEST(Json, ParseErrorsAndTypedReads) {
  EXPECT_FALSE(parseJson("{").has_value());
  EXPECT_FALSE(parseJson("").has_value());
  auto j = parseJson(R"({"s":"x","b":true,"i":5,"f":5.5,"n":null})");
  ASSERT_TRUE(j);
  std::string s;
  bool b = false;
  int64_t i = 0;
  // The result has three outcomes: true for a value read, false for an absent or null member, and
  // an error for another type.
  EXPECT_EQ(readString(*j, "s", s), true);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(readString(*j, "missing", s), false);
  EXPECT_EQ(readString(*j, "n", s), false);
  EXPECT_FALSE(readString(*j, "b", s).has_value());
  EXPECT_EQ(readBool(*j, "b", b), true);
  EXPECT_TRUE(b);
  EXPECT_EQ(readInt(*j, "i", i), true);
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(readInt(*j, "f", i).has_value());
}

// Numbers beyond int64_t fail as any other wrong type does, whatever form
// the parser gave them (unsigned, or a double when even uint64_t is too small).
TEST(Json, ReadIntTakesOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The edges are 2^63 - 1 and -2^63. A number written as a double passes when it is whole and in
  // range, so 1e3 reads as 1000 but 0.5 fails.
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"80444444444444444444444444440", std::nullopt},
      {"-1e30", std::nullopt},
      {"9.223372036854775807e18", std::nullopt},  // 2^63 as a double
      {"1e3", 1000},
      {"-4.0", -4},
      {"0.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = parseJson(std::string(R"({"v":)") + c.text + "}");
    ASSERT_TRUE(j);
    // No row expects 7, so finding it afterwards shows that a failed read left the output alone.
    int64_t v = 7;
    auto r = readInt(*j, "v", v);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(v, *c.want);
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(v, 7);
    }
  }
}

namespace {
// An inner "{}" is a level of its own: depth 15 around it makes 16 levels.
std::string nested(int depth, const char* open, const char* close, const char* inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}
// For n = 2 this gives {"k0":0,"k1":1}, or {"k":0,"k":1} with sameKey.
std::string objectWithKeys(size_t n, bool sameKey = false) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "\"k" + (sameKey ? std::string() : std::to_string(i)) + "\":" + std::to_string(i);
  }
  return s + "}";
}
}  // namespace

TEST(Json, WireParseBoundsDepthAndKeysPerObject) {
  const std::string deep = "invalid JSON: nested too deeply";
  const std::string wide = "invalid JSON: too many keys in an object";
  // Rows sit at each limit and one past it. The unclosed arrays must fail for depth, not as
  // malformed, so the bound has to act during reading. Repeated keys count each time, and the key
  // limit is per object: 200 + 200 in two objects passes.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"16 arrays", nested(16, "[", "]"), ""},
      {"17 arrays", nested(17, "[", "]"), deep},
      {"16 objects", nested(15, "{\"a\":", "}", "{}"), ""},
      {"17 objects", nested(16, "{\"a\":", "}", "{}"), deep},
      {"mixed, 17 levels", nested(8, "{\"a\":[", "]}", "{}"), deep},
      {"30,000 levels", nested(30000, "[", "]"), deep},
      {"unclosed 30,000 levels", std::string(30000, '['), deep},
      {"256 keys", objectWithKeys(256), ""},
      {"257 keys", objectWithKeys(257), wide},
      {"257 copies of one key", objectWithKeys(257, true), wide},
      {"many keys spread over objects", "[" + objectWithKeys(200) + "," + objectWithKeys(200) + "]", ""},
      {"too many keys below the top", "{\"a\":[" + objectWithKeys(300) + "]}", wide},
      {"malformed", "{\"a\":", "invalid JSON"},
      {"trailing text", "{} x", "invalid JSON"},
      {"invalid UTF-8", "\"\xff\"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = parseWireJson(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(j) << j.error().text();
      // Within the limits, both parsers must build the same tree.
      EXPECT_EQ(*j, parseJson(c.text).value());
    } else {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().text(), c.error);
    }
  }
  // The limits are the caller's to set.
  EXPECT_TRUE(parseWireJson(nested(40, "[", "]"), {.depth = 40}));
  EXPECT_FALSE(parseWireJson(objectWithKeys(3), {.keys = 2}));
}

TEST(BigEndian, Fixed16RoundTripsEveryValue) {
  std::vector<uint8_t> appended;
  // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) append16(appended, uint16_t(v));
  ASSERT_EQ(appended.size(), 2u * 0x10000);
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    uint8_t b[2];
    put16(b, uint16_t(v));
    ASSERT_EQ(b[0], v >> 8);
    ASSERT_EQ(b[1], v & 0xFF);
    ASSERT_EQ(get16(b), v);
    // Each value takes two bytes, so value v starts at byte 2 * v.
    ASSERT_EQ(get16(&appended[2 * v]), v);
  }
}

TEST(BigEndian, Fixed32RoundTripsAroundEveryPowerOfTwo) {
  std::vector<uint32_t> values;
  for (int power = 0; power <= 32; ++power) {
    // 64 bits hold 2^32 and its neighbours; of those only 2^32 - 1 passes the range check below.
    uint64_t p = uint64_t{1} << power;
    for (uint64_t v : {p - 1, p, p + 1})
      if (v <= UINT32_MAX) values.push_back(uint32_t(v));
  }
  values.push_back(0x12345678);
  std::vector<uint8_t> appended;
  for (uint32_t v : values) append32(appended, v);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t v = values[i];
    SCOPED_TRACE(v);
    uint8_t b[4];
    put32(b, v);
    EXPECT_EQ(get32(b), v);
    EXPECT_EQ(get32(&appended[4 * i]), v);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), std::vector<uint8_t>(appended.begin() + 4 * i, appended.begin() + 4 * i + 4));
  }
  uint8_t b[4];
  // A round trip alone would also pass with another consistent byte order, so this pins the bytes
  // themselves.
  put32(b, 0x12345678);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
  // A value read back is unsigned: a high top bit stays positive.
  const uint8_t high[] = {0xFF, 0xFE, 0x80, 0x01};
  EXPECT_EQ(get32(high), 0xFFFE8001u);
  EXPECT_EQ(get16(high), 0xFFFEu);
}

TEST(Text, TrimCountRepairQuote) {
  EXPECT_EQ(trimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(trimUnicodeSpace("\u3000\u00a0 word\u2003\n"), "word");
  // A byte that is not valid UTF-8 is kept, not trimmed as space.
  EXPECT_EQ(trimUnicodeSpace(" \xff "), "\xff");
  EXPECT_EQ(codePoints("äöü"), 3u);
  EXPECT_EQ(codePoints("日本"), 2u);
  EXPECT_EQ(firstCodePoints("äöü", 2), "äö");
  // The literal is split because "b" would otherwise be read as another hex digit of \xff. The
  // stray byte and the cut-off sequence at the end go; the whole "ä" stays.
  EXPECT_EQ(dropInvalidUtf8("a\xff" "b\xc3\xa4\xe2\x82"), "ab\xc3\xa4");
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
}

TEST(Time, RFC3339RoundTripDropsTrailingZeros) {
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library read the changed TZ.
  tzset();
  WallTime t = WallTime{std::chrono::seconds(1781000000)} + std::chrono::milliseconds(120);
  std::string s = formatRFC3339(t);
  // 10:13:20 UTC is 12:13:20 in Berlin summer time, and 120 ms is written as .12.
  EXPECT_EQ(s, "2026-06-09T12:13:20.12+02:00");
  EXPECT_EQ(parseRFC3339(s), t);
  EXPECT_EQ(formatRFC3339(WallTime{std::chrono::seconds(1781000000)}), "2026-06-09T12:13:20+02:00");
  EXPECT_EQ(parseRFC3339("2026-06-09T10:13:20.12Z"), t);
  // Year 1 is expected to come back as the clock's minimum value.
  EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), WallTime::min());
  EXPECT_FALSE(parseRFC3339("2026-06-09 10:13:20Z").has_value());
  EXPECT_FALSE(parseRFC3339("2026-13-09T10:13:20Z").has_value());
  EXPECT_EQ(formatLogStamp(t), "2026/06/09 12:13:20");
  unsetenv("TZ");
  tzset();
}

// The soft descriptor limit goes up to the hard one, which stays.
TEST(FileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Lowering the soft limit first gives the call something to raise when the hard limit is above
  // 256. The hard limit is kept, since an unprivileged process could not raise it again.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const unsigned long got = raiseFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(got, static_cast<unsigned long>(before.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tazu
