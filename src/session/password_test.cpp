#include "session/password.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/text.h"

namespace tazu::session {
namespace {

const std::string kSid = "sess-0001";
const std::string kViewerFp = "AA:BB:CC:01";
const std::string kHostFp = "DD:EE:FF:02";

std::string binding() { return Binding(kSid, kViewerFp, kHostFp); }

// A challenge that makes Check derive nothing: attempts fail fast, so the
// lock-out tests do not pay for scrypt on every failure.
Challenge cheapChallenge() { return {"bm9uY2U", "", ""}; }

TEST(OneTime, AlphabetAndLength) {
  std::set<char> seen;
  std::set<std::string> distinct;
  for (int i = 0; i < 2000; ++i) {
    std::string p = NewOneTime();
    ASSERT_EQ(p.size(), 8u);
    for (char c : p) {
      ASSERT_NE(kOneTimeAlphabet.find(c), std::string_view::npos) << p;
      seen.insert(c);
    }
    distinct.insert(p);
  }
  EXPECT_EQ(kOneTimeAlphabet.size(), 31u);
  for (char bad : std::string("ilo01")) EXPECT_FALSE(seen.contains(bad));
  EXPECT_EQ(seen.size(), 31u);  // 16000 draws reach every character
  EXPECT_EQ(distinct.size(), 2000u);
}

TEST(OneTime, RenewReplacesAndKeeps) {
  Passwords pw;
  std::string first = pw.OneTime();
  std::string second = pw.Renew();
  EXPECT_NE(first, second);
  EXPECT_EQ(pw.OneTime(), second);
}

TEST(Derive, ScryptParameters) {
  // Reference values from another scrypt implementation (Python's hashlib)
  // with N = 32768, r = 8, p = 1 and 32 bytes: a wrong cost parameter or
  // output length changes them.
  struct Case {
    std::string password, salt, want;
  } cases[] = {
      {"correct horse", "salt-one-16bytes", "JYfGecogtKrdwsAdXi8qlSrmfyuuvYitOXzUqeVjDHY"},
      {"p\u00e4ssw\u00f6rd", "", "BAkqHERYA9_NvKz4Np3Xs9x7xX6AuHkYEk1RuM9Volc"},
  };
  for (const auto& c : cases) {
    auto key = derive(c.password, asBytes(c.salt));
    ASSERT_TRUE(key) << c.password;
    EXPECT_EQ(b64url(*key), c.want) << c.password;
  }
}

TEST(HashFixed, LengthInCodePoints) {
  struct Case {
    std::string pw;
    bool ok;
  } cases[] = {
      {"1234567", false},
      {"", false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},  // 7 code points, 14 bytes
      {"12345678", true},
      {"p\u00e4ssw\u00f6rd", true},              // 8 code points, 10 bytes
      {"\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801", true},
  };
  for (const auto& c : cases) {
    auto f = HashFixed(c.pw);
    if (!c.ok) {
      ASSERT_FALSE(f) << c.pw;
      EXPECT_EQ(f.error().text(), "the password needs at least 8 characters");
      EXPECT_TRUE(f.error().is(kPasswordTooShort));
      continue;
    }
    ASSERT_TRUE(f) << c.pw;
    EXPECT_EQ(f->Salt.size(), 22u);
    EXPECT_EQ(f->Hash.size(), 43u);
  }
  Fixed a = HashFixed("12345678").value();
  Fixed b = HashFixed("12345678").value();
  EXPECT_NE(a.Salt, b.Salt);  // a fresh salt every time
  EXPECT_EQ(b64url(derive("12345678", unb64url(a.Salt).value()).value()), a.Hash);
}

TEST(ChallengeRecord, FreshValuesAndJson) {
  Passwords pw;
  Challenge a = pw.Challenge();
  Challenge b = pw.Challenge();
  EXPECT_EQ(a.Nonce.size(), 43u);
  EXPECT_EQ(a.OneTimeSalt.size(), 22u);
  EXPECT_TRUE(a.FixedSalt.empty());
  EXPECT_NE(a.Nonce, b.Nonce);
  EXPECT_NE(a.OneTimeSalt, b.OneTimeSalt);
  EXPECT_EQ(dumpCompact(toJson(a)),
            R"({"nonce":")" + a.Nonce + R"(","one_time_salt":")" + a.OneTimeSalt + R"("})");

  Fixed f = HashFixed("unattended-pass").value();
  pw.SetFixed(f);
  EXPECT_TRUE(pw.HasFixed());
  Challenge c = pw.Challenge();
  EXPECT_EQ(c.FixedSalt, f.Salt);
  Json j = toJson(c);
  EXPECT_EQ(j["fixed_salt"], f.Salt);
  EXPECT_EQ(challengeFromJson(j).value(), c);

  pw.SetFixed(std::nullopt);
  EXPECT_FALSE(pw.HasFixed());
  EXPECT_TRUE(pw.Challenge().FixedSalt.empty());
}

TEST(ChallengeRecord, MalformedJson) {
  const char* bad[] = {R"([])", R"({"nonce": 5, "one_time_salt": "x"})",
                       R"({"one_time_salt": "abc"})", R"({"nonce": "", "one_time_salt": "abc"})",
                       R"({"nonce": "n", "fixed_salt": true})"};
  for (const char* text : bad) EXPECT_FALSE(challengeFromJson(parseJson(text).value())) << text;
}

TEST(Proof, ExactMessageAndBinding) {
  // The HMAC covers the tag, the binding, a line feed and the nonce text.
  EXPECT_EQ(Binding("s", "v", "h"), "s\nv\nh");
  Bytes key(32, 7);
  Challenge ch{"Tm9uY2VUZXh0", "", ""};
  uint8_t mac[32];
  std::string msg = "tzremote-pw-v1\ns\nv\nh\nTm9uY2VUZXh0";
  ASSERT_EQ(std::string("tzremote-pw-v1\n").size(), 15u);
  crypto_auth_hmacsha256(mac, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), key.data());
  EXPECT_EQ(proof(key, ch, Binding("s", "v", "h")), b64url(mac));
  EXPECT_EQ(proof(key, ch, Binding("s", "v", "h")).size(), 43u);
}

TEST(Proofs, OnePerUsableSalt) {
  std::string salt = b64url(randomBytes(16));
  struct Case {
    std::string oneTimeSalt, fixedSalt;
    size_t want;
  } cases[] = {
      {salt, "", 1},
      {salt, salt, 2},
      {"", salt, 1},
      {"", "", 0},
      {"not base64!", "=bad=", 0},
  };
  for (const auto& c : cases) {
    Challenge ch{"bm9uY2U", c.oneTimeSalt, c.fixedSalt};
    EXPECT_EQ(Proofs("password1", ch, binding()).size(), c.want)
        << c.oneTimeSalt << " / " << c.fixedSalt;
  }
}

TEST(Check, OneTimeAndFixedAccepted) {
  FakeClock clock;
  Fixed f = HashFixed("fixed-password").value();
  Passwords pw(f, clock);
  Challenge ch = pw.Challenge();
  auto good = Proofs(pw.OneTime(), ch, binding());
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(pw.Check(ch, binding(), good, "111111111", false).value(), "one-time");

  auto fixedProofs = Proofs("fixed-password", ch, binding());
  EXPECT_EQ(pw.Check(ch, binding(), fixedProofs, "111111111", false).value(), "fixed");

  // Only the fixed proof (second in the list) matches: still accepted.
  std::vector<std::string> onlySecond = {b64url(randomBytes(32)), fixedProofs[1]};
  EXPECT_EQ(pw.Check(ch, binding(), onlySecond, "111111111", false).value(), "fixed");

  // No failures were left behind by the successes.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(pw.Check(cheapChallenge(), binding(), {}, "111111111", false).error().is(kWrongPassword));
  EXPECT_TRUE(pw.Check(cheapChallenge(), binding(), {}, "111111111", false).error().is(kTooManyTries));
}

TEST(Check, WrongPasswordsAndMissingProofs) {
  FakeClock clock;
  Passwords pw(HashFixed("fixed-password").value(), clock);
  Challenge ch = pw.Challenge();
  auto bad = Proofs("not-the-password", ch, binding());
  auto r = pw.Check(ch, binding(), bad, "222222222", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "wrong password");
  EXPECT_TRUE(r.error().is(kWrongPassword));

  // No proofs at all: wrong, and it counts as a failure (5th try below is locked).
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(pw.Check(cheapChallenge(), binding(), {}, "222222222", false).error().is(kWrongPassword));
  auto fifth = pw.Check(cheapChallenge(), binding(), {}, "222222222", false);
  EXPECT_EQ(fifth.error().text(), "too many tries");
  EXPECT_TRUE(fifth.error().is(kTooManyTries));
}

TEST(Check, FixedChangedBetweenChallengeAndCheck) {
  // Challenges without a one-time salt: only the fixed password is in play.
  FakeClock clock;
  Passwords pw(HashFixed("fixed-password").value(), clock);
  Challenge ch = pw.Challenge();
  ch.OneTimeSalt.clear();
  auto proofs = Proofs("fixed-password", ch, binding());
  ASSERT_EQ(proofs.size(), 1u);
  pw.SetFixed(HashFixed("fixed-password").value());  // same password, new salt
  EXPECT_TRUE(pw.Check(ch, binding(), proofs, "333333333", false).error().is(kWrongPassword));
  pw.SetFixed(std::nullopt);  // unattended access off
  EXPECT_TRUE(pw.Check(ch, binding(), proofs, "333333333", false).error().is(kWrongPassword));
}

TEST(Check, DamagedStoredHashNeverAdmits) {
  // A configuration whose hash is empty or cut must not turn into a key that
  // anybody can compute (HMAC with an empty key).
  FakeClock clock;
  for (std::string hash : {std::string(""), b64url(Bytes(8, 1)), std::string("!!")}) {
    Passwords pw(Fixed{b64url(randomBytes(16)), hash}, clock);
    Challenge ch = pw.Challenge();
    ch.OneTimeSalt.clear();
    auto key = unb64url(hash).value_or(Bytes{});
    std::vector<std::string> forged = {proof(key, ch, binding())};
    EXPECT_TRUE(pw.Check(ch, binding(), forged, "444444444", true).error().is(kWrongPassword))
        << hash;
  }
}

TEST(Check, SamePasswordForBothKindsAnswersOneTime) {
  FakeClock clock;
  Passwords pw(std::nullopt, clock);
  pw.SetFixed(HashFixed(pw.OneTime()).value());
  Challenge ch = pw.Challenge();
  auto proofs = Proofs(pw.OneTime(), ch, binding());
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_NE(proofs[0], proofs[1]);
  EXPECT_EQ(pw.Check(ch, binding(), proofs, "555555555", false).value(), "one-time");
}

// One counted attempt is one guess per kind of password: each proof is
// compared only with its own kind (one-time first, fixed second, as the
// viewer makes them), and more proofs than the challenge has kinds fail
// however good one of them is.
TEST(Check, OneProofPerKind) {
  FakeClock clock;
  Passwords pw(HashFixed("fixed-password").value(), clock);
  Challenge both = pw.Challenge();
  const std::string oneTime = Proofs(pw.OneTime(), both, binding())[0];
  const std::string fixedProof = Proofs("fixed-password", both, binding())[1];
  const std::string guess = b64url(randomBytes(32));
  Challenge oneTimeOnly = both;
  oneTimeOnly.FixedSalt.clear();
  const std::string oneTimeAlone = Proofs(pw.OneTime(), oneTimeOnly, binding())[0];

  struct Case {
    const char* name;
    const Challenge& ch;
    std::vector<std::string> proofs;
    std::optional<std::string_view> kind;  // none: "wrong password"
  } cases[] = {
      {"one-time in its place", both, {oneTime}, kOneTimeKind},
      {"fixed in its place", both, {guess, fixedProof}, kFixedKind},
      {"a third proof", both, {guess, guess, oneTime}, std::nullopt},
      {"kinds swapped", both, {fixedProof, oneTime}, std::nullopt},
      {"two one-time guesses", oneTimeOnly, {guess, oneTimeAlone}, std::nullopt},
      {"many guesses", both, std::vector<std::string>(1000, guess), std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string peer = "60000000" + std::to_string(n++);
    auto r = pw.Check(c.ch, binding(), c.proofs, peer, false);
    if (c.kind) {
      EXPECT_EQ(r.value_or("refused"), *c.kind) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(kWrongPassword)) << c.name;
    }
  }
  // A hello with too many proofs counts as a failure like any other.
  const std::string peer = "699999999";
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(pw.Check(both, binding(), std::vector<std::string>(3, guess), peer, false).error().is(kWrongPassword));
  EXPECT_TRUE(pw.Check(both, binding(), std::vector{guess, guess, oneTime}, peer, false).error().is(kTooManyTries));
}

TEST(Check, ReplayIntoAnotherSessionNeverMatches) {
  FakeClock clock;
  Fixed f = HashFixed("fixed-password").value();
  const Bytes fixedKey = unb64url(f.Hash).value();
  Passwords pw(f, clock);
  // The fixed password's proofs cost no derivation on either side here; the
  // one-time path is checked once at the end.
  Challenge ch = pw.Challenge();
  ch.OneTimeSalt.clear();
  std::vector<std::string> recorded = {proof(fixedKey, ch, binding())};
  EXPECT_EQ(pw.Check(ch, binding(), recorded, "700000000", true).value(), "fixed");

  Challenge otherNonce = ch;
  otherNonce.Nonce = pw.Challenge().Nonce;
  struct Case {
    const char* what;
    Challenge ch;
    std::string binding;
  } cases[] = {
      {"another session ID", ch, Binding("sess-0002", kViewerFp, kHostFp)},
      {"another viewer fingerprint (machine in the middle)", ch, Binding(kSid, "AA:BB:CC:99", kHostFp)},
      {"another host fingerprint", ch, Binding(kSid, kViewerFp, "DD:EE:FF:99")},
      {"fingerprints swapped", ch, Binding(kSid, kHostFp, kViewerFp)},
      {"another nonce", otherNonce, binding()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each replay from its own ID, so that the lock-out stays out of the way.
    auto r = pw.Check(c.ch, c.binding, recorded, "70000001" + std::to_string(n++), true);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(kWrongPassword)) << c.what;
    // The proof made for that very session is accepted: the refusal is the binding's doing.
    EXPECT_TRUE(pw.Check(c.ch, c.binding, std::vector{proof(fixedKey, c.ch, c.binding)}, "700000002", true))
        << c.what;
  }

  // One-time proofs are bound the same way.
  Challenge once = pw.Challenge();
  once.FixedSalt.clear();
  auto oneTimeProofs = Proofs(pw.OneTime(), once, binding());
  EXPECT_TRUE(pw.Check(once, Binding("sess-0002", kViewerFp, kHostFp), oneTimeProofs, "700000003", true)
                  .error()
                  .is(kWrongPassword));
}

TEST(LockOut, PerPeerWindow) {
  FakeClock clock;
  Passwords pw(std::nullopt, clock);
  const std::string peer = "123456789";
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pw.Check(cheapChallenge(), binding(), {}, peer, true).error().is(kWrongPassword));
    clock.advance(std::chrono::minutes(1));
  }
  // The 5th wrong attempt is already refused as too many.
  EXPECT_TRUE(pw.Check(cheapChallenge(), binding(), {}, peer, true).error().is(kTooManyTries));
  EXPECT_TRUE(pw.locked(peer, true));
  EXPECT_FALSE(pw.locked("987654321", false));  // others are not affected

  // A 6th attempt with the right password is refused too...
  Challenge ch = pw.Challenge();
  auto good = Proofs(pw.OneTime(), ch, binding());
  EXPECT_TRUE(pw.Check(ch, binding(), good, peer, true).error().is(kTooManyTries));
  // ...until the oldest failure is 15 minutes old (it was made at t=0).
  clock.advance(std::chrono::minutes(11) - std::chrono::seconds(1));  // t = 14:59
  EXPECT_TRUE(pw.locked(peer, true));
  clock.advance(std::chrono::seconds(1));  // t = 15:00
  EXPECT_FALSE(pw.locked(peer, true));
  ch = pw.Challenge();
  EXPECT_EQ(pw.Check(ch, binding(), Proofs(pw.OneTime(), ch, binding()), peer, true).value(),
            "one-time");
}

TEST(LockOut, RightPasswordOnFifthAttemptRemovesItsFailure) {
  FakeClock clock;
  Passwords pw(std::nullopt, clock);
  const std::string peer = "123456789";
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(pw.Check(cheapChallenge(), binding(), {}, peer, false).error().is(kWrongPassword));
  Challenge ch = pw.Challenge();
  EXPECT_EQ(pw.Check(ch, binding(), Proofs(pw.OneTime(), ch, binding()), peer, false).value(),
            "one-time");
  // Exactly 4 failures are listed: one more makes 5.
  EXPECT_FALSE(pw.locked(peer, false));
  EXPECT_TRUE(pw.Check(cheapChallenge(), binding(), {}, peer, false).error().is(kTooManyTries));
}

TEST(LockOut, TwentyInAllLocksUnknownKeysOnly) {
  FakeClock clock;
  Passwords pw(std::nullopt, clock);
  for (int i = 0; i < 20; ++i) {
    std::string peer = "8000000" + std::to_string(10 + i);
    auto r = pw.Check(cheapChallenge(), binding(), {}, peer, false);
    // The 20th failure reaches the threshold for everybody unknown, itself included.
    EXPECT_TRUE(r.error().is(i < 19 ? kWrongPassword : kTooManyTries)) << i;
  }
  Challenge ch = pw.Challenge();
  auto good = Proofs(pw.OneTime(), ch, binding());
  EXPECT_TRUE(pw.Check(ch, binding(), good, "900000001", false).error().is(kTooManyTries));
  EXPECT_EQ(pw.Check(ch, binding(), good, "900000001", true).value(), "one-time");
  clock.advance(kFailWindow);
  EXPECT_FALSE(pw.locked("900000001", false));
}

TEST(LockOut, ParallelGuessesCountBeforeDerivationEnds) {
  // Attempts made at the same time each take their place in the failure list
  // before deriving, so a burst cannot slip past the per-peer limit.
  FakeClock clock;
  Passwords pw(std::nullopt, clock);
  Challenge ch = pw.Challenge();
  auto bad = Proofs("guess-guess", ch, binding());
  std::atomic<int> tooMany = 0, wrong = 0;
  {
    std::vector<std::jthread> guessers;
    for (int i = 0; i < 8; ++i)
      guessers.emplace_back([&] {
        auto r = pw.Check(ch, binding(), bad, "123123123", false);
        (r.error().is(kTooManyTries) ? tooMany : wrong)++;
      });
  }
  EXPECT_EQ(wrong + tooMany, 8);
  EXPECT_LE(wrong, 4);
  EXPECT_TRUE(pw.locked("123123123", false));
}

}  // namespace
}  // namespace tazu::session
