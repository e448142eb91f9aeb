// Binary values as text, and random bytes.
//
// Keys, signatures, nonces, salts and proofs travel as Base64 with the
// URL-safe alphabet and no padding (43 characters for 32 bytes); the company
// file uses the standard alphabet with padding. Decoders are strict: they
// refuse the other alphabet, padding where none belongs, white space and
// non-canonical trailing bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

using Bytes = std::vector<uint8_t>;

std::string b64url(std::span<const uint8_t> data);
std::optional<Bytes> unb64url(std::string_view text);
std::string b64std(std::span<const uint8_t> data);
std::optional<Bytes> unb64std(std::string_view text);

// Lower-case hexadecimal, high nibble first.
std::string hex(std::span<const uint8_t> data);

// `n` bytes from the system's cryptographic random source.
Bytes randomBytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(size_t n);
// A uniformly drawn integer in [0, bound) (bound > 0) from the same source.
uint64_t randomBelow(uint64_t bound);

// Initialises libsodium once per process; every function here calls it.
// Code that uses libsodium directly calls it first.
void ensureSodium();

// Views of text as bytes and back.
inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Constant-time equality of two byte strings (lengths compared first).
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace tazu
