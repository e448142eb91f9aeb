#include "session/password.h"

#include <sodium.h>

#include <algorithm>

#include "base/text.h"

namespace tazu::session {
namespace {

constexpr std::string_view kProofTag = "tzremote-pw-v1\n";
constexpr uint64_t kScryptN = 32768;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 32;
constexpr size_t kSaltBytes = 16;

// libsodium's pointer arguments must not be null, even for zero lengths.
const uint8_t* nonNull(const uint8_t* p) {
  static const uint8_t none = 0;
  return p ? p : &none;
}

// Wipes key material when it goes out of scope.
struct Wipe {
  Bytes& b;
  ~Wipe() {
    if (!b.empty()) sodium_memzero(b.data(), b.size());
  }
};

}  // namespace

std::optional<Bytes> decodeSalt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return unb64url(text);
}

Json toJson(const Challenge& c) {
  Json j = Json::object();
  j["nonce"] = c.Nonce;
  j["one_time_salt"] = c.OneTimeSalt;
  putIfSet(j, "fixed_salt", c.FixedSalt);
  return j;
}

Result<Challenge> challengeFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("json: challenge is not an object"));
  Challenge c;
  if (auto r = readString(j, "nonce", c.Nonce); !r) return fail(r.error());
  if (auto r = readString(j, "one_time_salt", c.OneTimeSalt); !r) return fail(r.error());
  if (auto r = readString(j, "fixed_salt", c.FixedSalt); !r) return fail(r.error());
  if (c.Nonce.empty()) return fail(Error("json: challenge without nonce"));
  return c;
}

std::string NewOneTime() {
  // randomBelow draws without the bias of `byte mod 31` (256 is not a multiple of 31).
  std::string s;
  s.reserve(kOneTimeLength);
  for (size_t i = 0; i < kOneTimeLength; ++i)
    s.push_back(kOneTimeAlphabet[randomBelow(kOneTimeAlphabet.size())]);
  return s;
}

Result<Bytes> derive(std::string_view password, std::span<const uint8_t> salt) {
  ensureSodium();
  Bytes key(kKeyBytes);
  auto pw = asBytes(password);
  if (crypto_pwhash_scryptsalsa208sha256_ll(nonNull(pw.data()), pw.size(), nonNull(salt.data()),
                                            salt.size(), kScryptN, kScryptR, kScryptP, key.data(),
                                            key.size()) != 0)
    return fail(Error("password: not enough memory to derive a key"));
  return key;
}

Result<Fixed> HashFixed(std::string_view password) {
  if (codePoints(password) < kFixedMinChars) return fail(kPasswordTooShort);
  Bytes salt = randomBytes(kSaltBytes);
  auto key = derive(password, salt);
  if (!key) return fail(key.error());
  Wipe w{*key};
  return Fixed{b64url(salt), b64url(*key)};
}

std::string Binding(std::string_view sid, std::string_view viewerFingerprint,
                    std::string_view hostFingerprint) {
  std::string b;
  b.reserve(sid.size() + viewerFingerprint.size() + hostFingerprint.size() + 2);
  b.append(sid).append("\n").append(viewerFingerprint).append("\n").append(hostFingerprint);
  return b;
}

std::string proof(std::span<const uint8_t> key, const Challenge& ch, std::string_view binding) {
  ensureSodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, nonNull(key.data()), key.size());
  const auto add = [&](std::string_view s) {
    auto b = asBytes(s);
    crypto_auth_hmacsha256_update(&st, nonNull(b.data()), b.size());
  };
  add(kProofTag);
  add(binding);
  add("\n");
  add(ch.Nonce);
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  sodium_memzero(&st, sizeof st);
  return b64url(mac);
}

std::vector<std::string> Proofs(std::string_view password, const Challenge& ch,
                                std::string_view binding) {
  std::vector<std::string> out;
  for (std::string_view saltText : {std::string_view(ch.OneTimeSalt), std::string_view(ch.FixedSalt)}) {
    auto salt = decodeSalt(saltText);
    if (!salt) continue;
    auto key = derive(password, *salt);
    if (!key) continue;
    Wipe w{*key};
    out.push_back(proof(*key, ch, binding));
  }
  return out;
}

Passwords::Passwords(std::optional<Fixed> fixed, Clock& clock)
    : clock_(clock), oneTime_(NewOneTime()), fixed_(std::move(fixed)) {}

std::unique_ptr<Passwords> NewPasswords(std::optional<Fixed> fixed, Clock& clock) {
  return std::make_unique<Passwords>(std::move(fixed), clock);
}

std::string Passwords::OneTime() const {
  std::lock_guard g(mu_);
  return oneTime_;
}

std::string Passwords::Renew() {
  std::string fresh = NewOneTime();
  std::lock_guard g(mu_);
  oneTime_ = fresh;
  return fresh;
}

void Passwords::SetFixed(std::optional<Fixed> fixed) {
  std::lock_guard g(mu_);
  fixed_ = std::move(fixed);
}

bool Passwords::HasFixed() const {
  std::lock_guard g(mu_);
  return fixed_.has_value();
}

Challenge Passwords::Challenge() const {
  session::Challenge c;
  c.Nonce = b64url(randomBytes(kNonceBytes));
  c.OneTimeSalt = b64url(randomBytes(kSaltBytes));
  std::lock_guard g(mu_);
  if (fixed_) c.FixedSalt = fixed_->Salt;
  return c;
}

bool Passwords::locked(std::string_view peer, bool known) {
  std::lock_guard g(mu_);
  return lockedLocked(peer, known);
}

bool Passwords::lockedLocked(std::string_view peer, bool known) {
  const Instant cutoff = clock_.now() - kFailWindow;
  std::erase_if(fails_, [&](const Failure& f) { return f.at <= cutoff; });
  const size_t mine = std::count_if(fails_.begin(), fails_.end(),
                                    [&](const Failure& f) { return f.peer == peer; });
  if (mine >= kFailsPerPeer) return true;
  if (known) return false;
  return fails_.size() >= kFailsInAll;
}

Result<std::string> Passwords::Check(const session::Challenge& ch, std::string_view binding,
                                     std::span<const std::string> proofs, std::string_view peer,
                                     bool known) {
  std::string oneTime;
  std::optional<Fixed> fixed;
  uint64_t attempt;
  {
    std::lock_guard g(mu_);
    if (lockedLocked(peer, known)) return fail(kTooManyTries);
    oneTime = oneTime_;
    fixed = fixed_;
    // The attempt counts as failed until it succeeds, so guesses made in
    // parallel count before their (slow) derivations finish.
    attempt = ++seq_;
    fails_.push_back({std::string(peer), clock_.now(), attempt});
  }

  // One proof per kind of password the challenge offers, in the order the
  // viewer makes them (one-time, then fixed). A proof is compared only with
  // its own kind, so one counted attempt is worth one guess per kind; a
  // hello with more proofs than that is a failed attempt as it stands.
  struct Kind {
    std::string_view kind;
    std::optional<std::string> expected;  // none: that kind cannot match now
  };
  std::vector<Kind> kinds;
  if (!ch.OneTimeSalt.empty()) kinds.push_back({kOneTimeKind, std::nullopt});
  if (!ch.FixedSalt.empty()) kinds.push_back({kFixedKind, std::nullopt});
  if (proofs.size() <= kinds.size()) {
    for (size_t i = 0; i < proofs.size(); ++i) {
      Kind& k = kinds[i];
      if (k.kind == kOneTimeKind) {
        if (auto salt = decodeSalt(ch.OneTimeSalt)) {
          if (auto key = derive(oneTime, *salt)) {
            Wipe w{*key};
            k.expected = proof(*key, ch, binding);
          }
        }
      } else if (fixed && ch.FixedSalt == fixed->Salt) {
        // Only a whole 32-byte key: an empty or cut hash in a damaged
        // configuration must not become a key anybody can compute.
        if (auto key = unb64url(fixed->Hash); key && key->size() == kKeyBytes) {
          Wipe w{*key};
          k.expected = proof(*key, ch, binding);
        }
      }
    }
    for (size_t i = 0; i < proofs.size(); ++i) {
      const Kind& k = kinds[i];
      if (!k.expected || !equalConstantTime(proofs[i], *k.expected)) continue;
      std::lock_guard g(mu_);
      std::erase_if(fails_, [&](const Failure& f) { return f.n == attempt; });
      return std::string(k.kind);
    }
  }
  if (locked(peer, known)) return fail(kTooManyTries);
  return fail(kWrongPassword);
}

}  // namespace tazu::session
