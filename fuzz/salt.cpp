// The challenge a viewer gets in a "challenge" control message: its salts
// are decoded the way the viewer decodes them before deriving a key, and a
// proof is made over its nonce. (The key derivation itself, scrypt with
// 32 MiB, takes any bytes and is left out: it would cost a tenth of a
// second a run.)
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "session/ctl.h"
#include "session/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tazu::session::decodeCtl(std::span<const uint8_t>(data, size));
  if (!m || !m->Challenge) return 0;
  const tazu::session::Challenge& ch = *m->Challenge;
  const std::array<uint8_t, 32> key{7};
  for (const std::string& text : {ch.OneTimeSalt, ch.FixedSalt}) {
    auto salt = tazu::session::decodeSalt(text);
    if (!salt) continue;
    if (text.empty()) __builtin_trap();
    // A salt that decodes is taken byte for byte: written again it reads the same.
    auto back = tazu::session::decodeSalt(tazu::b64url(*salt));
    if (salt->empty() ? back.has_value() : (!back || *back != *salt)) __builtin_trap();
  }
  const std::string binding = tazu::session::Binding("s1", "AA:BB", "CC:DD");
  std::string p = tazu::session::proof(key, ch, binding);
  if (p.size() != 43) __builtin_trap();
  // The challenge goes back in the same form it came in.
  auto again = tazu::session::challengeFromJson(tazu::session::toJson(ch));
  if (!again || !(*again == ch)) __builtin_trap();
  return 0;
}
