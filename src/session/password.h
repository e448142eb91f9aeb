// The host's two passwords, and the challenge-response that proves one of
// them without sending it.
//
// The one-time password lives only in memory and is shown to the host user;
// the fixed password (unattended access) is kept only as a salted scrypt hash
// (`Fixed`). For every admission the host makes a fresh `Challenge`; the
// viewer answers with `Proofs`: HMAC-SHA-256 keyed with the password's scrypt
// key over a fixed tag, the link's `Binding` (session ID and both DTLS
// certificate fingerprints) and the challenge's nonce. A proof is therefore
// good for one challenge on one encrypted connection only: it cannot be
// replayed in another session or relayed by a machine in the middle, whose
// certificate fingerprints differ.
//
// `Check` counts every attempt as a failure until it succeeds, so parallel
// guesses count at once, and locks a viewer out after 5 failures of its own,
// or after 20 failures of everybody when its key is not known, within a
// 15-minute window measured on the keeper's clock.
//
// Threads: every member of Passwords may be called from any thread. The lock
// guards the passwords and the failure list only; key derivation (scrypt,
// 32 MiB, ~0.1 s) always runs outside it, so admissions derive in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "session/rights.h"

namespace tazu::session {

// Check's verdicts; the host tells the viewer "Wrong password" / "Too many tries".
inline constexpr ErrorTag kWrongPassword{"wrong password"};
inline constexpr ErrorTag kTooManyTries{"too many tries"};
inline constexpr ErrorTag kPasswordTooShort{"the password needs at least 8 characters"};

// The kinds of password Check accepts.
inline constexpr std::string_view kOneTimeKind = "one-time";
inline constexpr std::string_view kFixedKind = "fixed";

// Letters and digits that cannot be mistaken for one another (no i, l, o, 0, 1).
inline constexpr std::string_view kOneTimeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr size_t kOneTimeLength = 8;
inline constexpr size_t kFixedMinChars = 8;

// Lock-out: failures older than the window are forgotten.
inline constexpr Duration kFailWindow = std::chrono::minutes(15);
inline constexpr size_t kFailsPerPeer = 5;
inline constexpr size_t kFailsInAll = 20;

// One admission's challenge, sent by the host in "challenge".
struct Challenge {
  std::string Nonce;        // "nonce": 32 random bytes, URL-safe Base64
  std::string OneTimeSalt;  // "one_time_salt": 16 random bytes
  std::string FixedSalt;    // "fixed_salt": Salt of the fixed password; empty when none
  bool operator==(const Challenge&) const = default;
};

// "nonce", "one_time_salt" and, when set, "fixed_salt".
Json toJson(const Challenge& c);
// A challenge as the viewer receives it; fails when it is not an object, a
// member has another type, or the nonce is missing.
Result<Challenge> challengeFromJson(const Json& j);

// The bytes of a challenge's salt text, or nothing when the text is empty
// or not URL-safe Base64 (no key is derived from it then).
std::optional<Bytes> decodeSalt(std::string_view text);

// A fresh one-time password: 8 characters drawn uniformly from the alphabet.
std::string NewOneTime();

// The stored form of a new fixed password (fresh salt, scrypt hash). Fails
// with "the password needs at least 8 characters" (counted in code points).
Result<Fixed> HashFixed(std::string_view password);

// The text that ties a proof to one link: sid, viewer's fingerprint and
// host's fingerprint, one per line. Each side passes the viewer's first.
std::string Binding(std::string_view sid, std::string_view viewerFingerprint,
                    std::string_view hostFingerprint);

// The viewer's proofs for a typed password: one per salt the challenge
// carries (one-time first, then fixed), skipping empty or undecodable salts.
std::vector<std::string> Proofs(std::string_view password, const Challenge& ch,
                                std::string_view binding);

// HMAC-SHA-256 keyed with `key` over "tzremote-pw-v1\n" + binding + "\n" +
// the nonce text; URL-safe Base64 (43 characters).
std::string proof(std::span<const uint8_t> key, const Challenge& ch, std::string_view binding);

// scrypt (N = 32768, r = 8, p = 1) of the password's bytes with `salt`: 32
// bytes. Fails only when the 32 MiB of working memory cannot be had.
Result<Bytes> derive(std::string_view password, std::span<const uint8_t> salt);

class Passwords {
 public:
  // `clock` times the lock-out window; it must outlive the keeper.
  explicit Passwords(std::optional<Fixed> fixed = std::nullopt, Clock& clock = Clock::real());
  Passwords(const Passwords&) = delete;
  Passwords& operator=(const Passwords&) = delete;

  // The one-time password shown on the home screen.
  std::string OneTime() const;
  // Replaces the one-time password and returns the new one.
  std::string Renew();
  // Replaces the fixed password; none turns unattended access off.
  void SetFixed(std::optional<Fixed> fixed);
  bool HasFixed() const;

  // A fresh challenge for one admission.
  session::Challenge Challenge() const;

  // The host's verdict on a viewer's proofs: kOneTimeKind or kFixedKind, or
  // kWrongPassword / kTooManyTries. Each kind the challenge offers (one-time
  // when it has a one-time salt, then fixed when it has a fixed salt) takes
  // the proof in its place in that order and no other, so an attempt is one
  // guess per kind; more proofs than kinds are a failed attempt. `known` is set only when the viewer's key
  // is pinned for its ID and unchanged: others' guessing cannot lock it out.
  Result<std::string> Check(const session::Challenge& ch, std::string_view binding,
                            std::span<const std::string> proofs, std::string_view peer,
                            bool known);

  // Whether `peer` is locked out now.
  bool locked(std::string_view peer, bool known);

 private:
  struct Failure {
    std::string peer;
    Instant at;
    uint64_t n;  // the attempt's number
  };
  bool lockedLocked(std::string_view peer, bool known);  // mu_ held

  Clock& clock_;
  mutable std::mutex mu_;
  std::string oneTime_;
  std::optional<Fixed> fixed_;
  std::vector<Failure> fails_;  // of the last 15 minutes, oldest first
  uint64_t seq_ = 0;            // number of the last attempt
};

// A keeper with a fresh one-time password and the given fixed password.
std::unique_ptr<Passwords> NewPasswords(std::optional<Fixed> fixed, Clock& clock = Clock::real());

}  // namespace tazu::session
