// The device key, signatures over session descriptions, and the safety code.
//
// Every installation owns one Ed25519 key pair kept in "device.key" (the
// 32-byte seed, URL-safe Base64 without padding, no line break). Its public
// half identifies the computer to the ID server and to the other computer of
// a session; its private half signs the sign-in challenge and each session
// description. The signed description text covers only the session ID, the
// kind and the DTLS certificate fingerprint — the fingerprint is what binds
// the encrypted connection to the device key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tazu::peer {

// The one error text of every failed description check.
inline constexpr std::string_view kNotVerified = "the connection could not be verified";

class Key {
 public:
  // The public key, encoded (43 characters).
  const std::string& Pub() const { return pub_; }
  // Ed25519 signature of the text's bytes, encoded (86 characters).
  std::string sign(std::string_view text) const;

  // A key from a 32-byte seed.
  static Key fromSeed(const std::array<uint8_t, 32>& seed);
  // A fresh key from the system's random source (not stored anywhere).
  static Key generate();
  // The encoded seed, as "device.key" holds it.
  std::string encodedSeed() const;

 private:
  std::array<uint8_t, 64> priv_{};  // seed followed by the public key
  std::string pub_;
};

// Loads "device.key" at `path`, creating it on first use. A file that does not
// decode to exactly 32 bytes fails with "the device key in <path> is damaged"
// and is left as it is.
Result<Key> LoadKey(const std::filesystem::path& path);

// True when `pub` decodes to 32 bytes, `sig` decodes, and `sig` is a valid
// plain Ed25519 signature of `text` under `pub`.
bool verify(std::string_view pub, std::string_view text, std::string_view sig);

// Atomic owner-only write (folder 0700, ".new" 0600, rename).
Status writePrivate(const std::filesystem::path& path, std::string_view data);

// The single SHA-256 certificate fingerprint of a session description
// ("AB:CD:..." as written there). Fails with kNotVerified.
Result<std::string> Fingerprint(std::string_view sdp);

struct SignedSDP {
  std::string fingerprint;
  std::string sig;
};
// Signs "tzremote-sdp-v1\n" + sid + "\n" + kind + "\n" + fingerprint.
Result<SignedSDP> SignSDP(const Key& key, std::string_view sid, std::string_view kind,
                          std::string_view sdp);
// Checks a description from the other computer; returns its fingerprint.
Result<std::string> VerifySDP(std::string_view pub, std::string_view sid, std::string_view kind,
                              std::string_view sdp, std::string_view sig);

// The six-digit code both ends compute alike from both public keys and both
// certificate fingerprints (each pair sorted, so argument order is free).
std::string SafetyCode(std::string_view a, std::string_view b, std::string_view c,
                       std::string_view d);

}  // namespace tazu::peer
