/*
 * Turns bytes into Base64 or hexadecimal text and back, draws random values and compares secrets,
 * on top of libsodium. The four Base64 functions only choose a variant for one shared encoder and
 * decoder. Functions that call libsodium initialise it first.
 */
#include "base/encoding.h"

#include <sodium.h>

#include <cstdlib>

namespace tazu {
namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be kept safe
  }
};

}  // namespace

// A function-local static is constructed once, even when several threads arrive together.
void ensureSodium() { static SodiumInit init; }

namespace {

std::string encode(std::span<const uint8_t> data, int variant) {
  ensureSodium();
  // This length counts the terminating zero byte, which the resize below cuts off.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<Bytes> decode(std::string_view text, int variant) {
  ensureSodium();
  // Three spare bytes cover an incomplete last group: 43 characters give 10 * 3 + 3 = 33, enough
  // for 32 bytes.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;  // trailing characters
  // Must precede the re-encoding, which may see only decoded bytes: "-_9" gives fb ff, comes back
  // as "-_8" and is refused.
  out.resize(len);
  // libsodium accepts non-zero padding bits; the canonical form re-encodes to the same text.
  if (encode(out, variant) != text) return std::nullopt;
  return out;
}

}  // namespace

std::string b64url(std::span<const uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<Bytes> unb64url(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::string b64std(std::span<const uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<Bytes> unb64std(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string hex(std::span<const uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes randomBytes(size_t n) {
  ensureSodium();
  Bytes out(n);
  if (n == 0) return out;
  randombytes_buf(out.data(), n);
  return out;
}

std::string randomHex(size_t n) { return hex(randomBytes(n)); }

uint64_t randomBelow(uint64_t bound) {
  ensureSodium();
  // Also keeps a bound of zero away from the modulo.
  if (bound <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    // With bound 10 the limit is 18446744073709551610: the top six values are drawn again, and
    // each remainder keeps equally many.
    if (v < limit) return v % bound;
  }
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  ensureSodium();
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tazu
