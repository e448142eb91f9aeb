/*
 * Turns a 32-byte seed into a signing key and uses it to tie a connection's certificate
 * fingerprint to a device. SignSDP and VerifySDP both extract the fingerprint with Fingerprint and
 * build the signed text with sdpText, so a signature checks out only while both ends get identical
 * bytes from these two. New and loaded keys alike are built by fromSeed.
 */
#include "peer/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace tazu::peer {

Key Key::fromSeed(const std::array<uint8_t, 32>& seed) {
  ensureSodium();
  Key k;
  std::array<uint8_t, 32> pk{};
  // libsodium writes 64 bytes here, the seed followed by the public key, which is why encodedSeed
  // can recover the seed from the first 32.
  crypto_sign_seed_keypair(pk.data(), k.priv_.data(), seed.data());
  k.pub_ = b64url(pk);
  return k;
}

Key Key::generate() {
  Bytes seed = randomBytes(32);
  std::array<uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  Key k = fromSeed(s);
  // The seed is the whole secret, so both local buffers are wiped once the key holds it.
  sodium_memzero(s.data(), s.size());
  sodium_memzero(seed.data(), seed.size());
  return k;
}

std::string Key::encodedSeed() const { return b64url(std::span(priv_.data(), 32)); }

std::string Key::sign(std::string_view text) const {
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                       text.size(), priv_.data());
  return b64url(sig);
}

Status writePrivate(const std::filesystem::path& path, std::string_view data) {
  return writeFileAtomic(path, data);
}

Result<Key> LoadKey(const std::filesystem::path& path) {
  auto data = readFile(path, 4096);
  if (!data) {
    // Only a missing file leads to a new key. Creating one after any other error would replace the
    // identity that other computers know.
    if (!data.error().is(kNotExist)) {
      // A huge file is as damaged as a short one; anything else is a read error.
      if (data.error().is(kTooLarge))
        return fail(Error("the device key in " + path.string() + " is damaged"));
      return fail(data.error());
    }
    Key k = Key::generate();
    // Saved before it is returned: if the write fails the key is dropped, since the next start
    // could not load it again.
    if (auto st = writePrivate(path, k.encodedSeed()); !st) return fail(st.error());
    return k;
  }
  auto seed = unb64url(trimSpace(*data));
  // The size check also guards the copy below, which writes into a fixed 32-byte array.
  if (!seed || seed->size() != 32)
    return fail(Error("the device key in " + path.string() + " is damaged"));
  std::array<uint8_t, 32> s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  Key k = Key::fromSeed(s);
  sodium_memzero(s.data(), s.size());
  sodium_memzero(seed->data(), seed->size());
  return k;
}

bool verify(std::string_view pub, std::string_view text, std::string_view sig) {
  ensureSodium();
  auto pk = unb64url(pub);
  auto sg = unb64url(sig);
  // libsodium takes bare pointers and reads 32 and 64 bytes from them, so both lengths must be
  // checked before the call.
  if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (!sg || sg->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sg->data(), reinterpret_cast<const uint8_t*>(text.data()),
                                     text.size(), pk->data()) == 0;
}

Result<std::string> Fingerprint(std::string_view sdp) {
  std::vector<std::string> found;
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    // A last line without a newline still counts. Setting nl to the end makes pos size + 1, which
    // ends the loop.
    if (nl == std::string_view::npos) nl = sdp.size();
    std::string_view line = trimSpace(sdp.substr(pos, nl - pos));
    pos = nl + 1;
    constexpr std::string_view prefix = "a=fingerprint:";
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = line.substr(prefix.size());
    size_t sp = rest.find(' ');
    std::string_view algo = sp == std::string_view::npos ? rest : rest.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    // One other algorithm fails the whole description; skipping it would let through a fingerprint
    // that the signature does not cover.
    if (lowerAscii(algo) != "sha-256") return fail(Error(std::string(kNotVerified)));
    found.emplace_back(trimSpace(value));
  }
  if (found.empty()) return fail(Error(std::string(kNotVerified)));
  // Repeats, such as one per media section, must match exactly, including letter case.
  for (const auto& f : found)
    if (f != found.front()) return fail(Error(std::string(kNotVerified)));
  return found.front();
}

namespace {
std::string sdpText(std::string_view sid, std::string_view kind, std::string_view fp) {
  std::string t = "tzremote-sdp-v1\n";
  t += sid;
  t += '\n';
  t += kind;
  t += '\n';
  t += fp;
  return t;
}
}  // namespace

Result<SignedSDP> SignSDP(const Key& key, std::string_view sid, std::string_view kind,
                          std::string_view sdp) {
  auto fp = Fingerprint(sdp);
  if (!fp) return fail(fp.error());
  return SignedSDP{*fp, key.sign(sdpText(sid, kind, *fp))};
}

Result<std::string> VerifySDP(std::string_view pub, std::string_view sid, std::string_view kind,
                              std::string_view sdp, std::string_view sig) {
  auto fp = Fingerprint(sdp);
  if (!fp) return fail(fp.error());
  // The text is rebuilt from the caller's own sid and kind, so a signature made for another
  // session or for the opposite kind fails.
  if (!verify(pub, sdpText(sid, kind, *fp), sig)) return fail(Error(std::string(kNotVerified)));
  return *fp;
}

std::string SafetyCode(std::string_view a, std::string_view b, std::string_view c,
                       std::string_view d) {
  // Sorting swaps only the views. Each end passes its own values first, and this gives both the
  // same text to hash.
  if (b < a) std::swap(a, b);
  if (d < c) std::swap(c, d);
  ensureSodium();
  std::string text = "tzremote-safety-v1\n";
  text.append(a).append("\n").append(b).append("\n").append(c).append("\n").append(d);
  std::array<uint8_t, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The first four hash bytes, read big-endian: 00 0F 42 47 is 1000007, which leaves 7 and prints
  // as "000007".
  uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", n % 1000000u);
  return buf;
}

}  // namespace tazu::peer
