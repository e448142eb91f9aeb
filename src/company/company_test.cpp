/*
 * Tests the signed company file from its text rules up to the settings a running program holds.
 * The pattern tests compare the hand-written matchers with regular expressions, the file tests
 * cover signing, marshalling, parsing and verification, and the settings tests drive Start and
 * Keep against temporary directories. Most of them begin from kGood, a valid file signed with
 * kOrgSeed, and change one thing; files signed with kOtherSeed play another organisation. Start
 * and Keep share the kept file tunnel.json, whose key decides which later files are accepted.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s
// regex compiler when sanitizers are on; the test uses std::regex only as
// the reference for the hand-written matchers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "company/file.h"
#include "company/settings.h"
#include "support/tempdir.h"

namespace tazu::company {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// Two different 32-byte seeds, hence two signing keys. Fixed values make every run produce the
// same keys and signatures.
const Bytes kOrgSeed(32, 0x07);
const Bytes kOtherSeed(32, 0x08);

// Signs with kOrgSeed unless told otherwise. A refusal is recorded as a test failure and yields an
// empty File, so the missing value is not dereferenced.
File signedFile(std::string_view tunnel, std::string_view api, const Bytes& seed = kOrgSeed) {
  auto f = Sign(tunnel, api, seed);
  EXPECT_TRUE(f) << f.error().text();
  return f ? *f : File{};
}

// Built during static initialization, so kOrgSeed, its default seed, has to be defined above it in
// this file.
const File kGood = signedFile("example.net", "https://api.example.com/v1");

// The expressions the hand-written matchers stand for.
const std::regex kDomainRe(
    R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,}$)");
const std::regex kAPIRe(R"(^https://api\.([a-z0-9.-]+)(:[1-9][0-9]{0,4})?/v1$)");

// Each row is put to the matcher and to the expression, so a mistake in the expected value shows
// up as two failures, and a mistake in the matcher as one.
TEST(CompanyPatterns, DomainTable) {
  struct Case {
    std::string domain;
    bool ok;
  } cases[] = {
      {"example.net", true},       {"a.bc", true},           {"x-1.y2.example.org", true},
      {"0.co", true},              {"a--b.com", true},       {"example", false},
      {"example.c", false},        {"example.c0m", false},   {"example.n-t", false},
      {"Example.net", false},      {"-a.net", false},        {"a-.net", false},
      {"a..net", false},           {".net", false},          {"a.net.", false},
      {"", false},                 {"ex ample.net", false},  {"exämple.net", false},
      {"example.net\n", false},    {"a_b.net", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DomainOK(c.domain), c.ok) << c.domain;
    EXPECT_EQ(std::regex_match(c.domain, kDomainRe), c.ok) << c.domain;
  }
}

TEST(CompanyPatterns, DomainMatcherAgreesWithTheExpression) {
  // Every text of up to six characters over an alphabet that reaches every
  // branch of the expression.
  const std::string alphabet = "a0-.Z";
  // Grows the list one length at a time: [from, to) holds the texts of the previous length, and
  // each gets every letter appended. `to` is read before the inner loops because they extend the
  // vector. Lengths 0 to 6 over five letters give 1 + 5 + 25 + ... + 15625 = 19531 texts.
  std::vector<std::string> texts = {""};
  for (size_t len = 1, from = 0; len <= 6; ++len) {
    size_t to = texts.size();
    for (size_t i = from; i < to; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    from = to;
  }
  size_t matched = 0;
  for (const auto& t : texts) {
    bool want = std::regex_match(t, kDomainRe);
    matched += want;
    ASSERT_EQ(DomainOK(t), want) << t;
  }
  // Agreement alone would also hold if both sides refused everything; "a.aa" is one of the texts
  // that must match.
  EXPECT_GT(matched, 0u);
  // Long inputs are handled without deep recursion.
  EXPECT_TRUE(DomainOK(std::string(4000, 'a') + ".net"));
  // 2000 one-letter labels followed by "net" stress the repetition over labels, where the
  // 4000-letter text above stresses a single label. The expression is not run on these inputs.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "a.";
  EXPECT_TRUE(DomainOK(many + "net"));
  EXPECT_FALSE(DomainOK(std::string(4000, '-')));
}

// APIOK is stricter than APIDomain: the host must itself be a valid domain and must lie outside
// the tunnel domain. "notexample.net" merely ends with the same letters as "example.net" and is
// accepted, so the comparison has to respect the dot between labels.
TEST(CompanyPatterns, APITable) {
  struct Case {
    std::string api, tunnel;
    bool ok;
  } cases[] = {
      {"https://api.example.com/v1", "example.net", true},
      {"https://api.example.com:8443/v1", "example.net", true},
      {"https://api.example.com:1/v1", "example.net", true},
      {"https://api.example.com:99999/v1", "example.net", true},
      {"https://api.notexample.net/v1", "example.net", true},
      {"https://api.example.net/v1", "example.net", false},      // the tunnel domain itself
      {"https://api.eu.example.net/v1", "example.net", false},   // inside it
      {"https://api.Example.com/v1", "example.net", false},
      {"HTTPS://api.example.com/v1", "example.net", false},
      {"https://API.example.com/v1", "example.net", false},
      {"https://api.example.com/v2", "example.net", false},
      {"https://api.example.com/v1/", "example.net", false},
      {"https://api.example.com/", "example.net", false},
      {"https://api.example.com", "example.net", false},
      {"http://api.example.com/v1", "example.net", false},
      {"https://www.example.com/v1", "example.net", false},
      {"https://api.example.com:0/v1", "example.net", false},
      {"https://api.example.com:08443/v1", "example.net", false},
      {"https://api.example.com:123456/v1", "example.net", false},
      {"https://api.example.com:/v1", "example.net", false},
      {"https://api.example.com:80:81/v1", "example.net", false},
      {"https://api.example/v1", "example.net", false},          // API domain not a domain
      {"https://api.-x.com/v1", "example.net", false},
      {"https://api..com/v1", "example.net", false},
      {"https://api./v1", "example.net", false},
      {"https://api.example.com/v1?x=1", "example.net", false},
      {"https://user@api.example.com/v1", "example.net", false},
      {" https://api.example.com/v1", "example.net", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APIOK(c.api, c.tunnel), c.ok) << c.api;
    std::smatch m;
    bool shape = std::regex_match(c.api, m, kAPIRe);
    EXPECT_EQ(!APIDomain(c.api).empty(), shape) << c.api;
    if (shape) {
      EXPECT_EQ(APIDomain(c.api), m[1].str()) << c.api;
    }
  }
}

// Lengths 0 to 4 over eight characters give 4681 middles, each tried with and without the "/v1"
// ending. No middle contains a "v", so the form without the ending can never match and tests
// refusal only. A middle such as "a:10" matches and yields "a", while "a:01" fails on the leading
// zero.
TEST(CompanyPatterns, APIMatcherAgreesWithTheExpression) {
  const std::string alphabet = "a0.-:/1A";
  std::vector<std::string> middles = {""};
  for (size_t len = 1, from = 0; len <= 4; ++len) {
    size_t to = middles.size();
    for (size_t i = from; i < to; ++i)
      for (char c : alphabet) middles.push_back(middles[i] + c);
    from = to;
  }
  size_t matched = 0;
  for (const auto& mid : middles) {
    for (const std::string& api : {"https://api." + mid + "/v1", "https://api." + mid}) {
      std::smatch m;
      bool want = std::regex_match(api, m, kAPIRe);
      matched += want;
      ASSERT_EQ(APIDomain(api), want ? m[1].str() : std::string()) << api;
    }
  }
  EXPECT_GT(matched, 0u);
}

TEST(CompanyFile, MarshalExactBytesAndParseBack) {
  EXPECT_EQ(kGood.Key.size(), 44u);   // 32 bytes, standard alphabet with padding
  EXPECT_EQ(kGood.Sig.size(), 88u);   // 64 bytes
  EXPECT_EQ(kGood.Key.back(), '=');
  // The layout is compared byte for byte, member order and final newline included, because the
  // kept file is written in exactly this form.
  EXPECT_EQ(kGood.Marshal(),
            "{\n"
            "  \"tunnel_domain\": \"example.net\",\n"
            "  \"api\": \"https://api.example.com/v1\",\n"
            "  \"key\": \"" + kGood.Key + "\",\n"
            "  \"sig\": \"" + kGood.Sig + "\"\n"
            "}\n");
  auto back = Parse(kGood.Marshal());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, kGood);
  EXPECT_TRUE(kGood.Verify());
  // The signed text has a fixed first line, then the two values, each ended by a newline. Changing
  // any byte of it would invalidate every signature already issued.
  EXPECT_EQ(Message("example.net", "https://api.example.com/v1"),
            "tazu-company 1\nexample.net\nhttps://api.example.com/v1\n");

  // The signature is plain Ed25519 over the message under the organisation's key.
  auto pk = unb64std(kGood.Key);
  auto sig = unb64std(kGood.Sig);
  ASSERT_TRUE(pk && sig);
  std::string m = Message(kGood.TunnelDomain, kGood.API);
  // Checks with libsodium directly instead of Verify, so an error shared by Sign and Verify cannot
  // hide. The call returns 0 for a valid signature.
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(m.data()),
                                        m.size(), pk->data()),
            0);
}

// Each case is a copy of kGood with one field changed. Some values are valid in themselves, such
// as the port 8443 address or a signature made by the same key for another API, and fail only
// because the signature does not cover the combination.
TEST(CompanyFile, VerifyRefusesEveryBrokenRule) {
  File otherKey = signedFile("example.net", "https://api.example.com/v1", kOtherSeed);
  File otherAPI = signedFile("example.net", "https://api.example.org/v1");
  auto mutate = [](auto f) {
    File g = kGood;
    f(g);
    return g;
  };
  // The key without its final "=" is 43 characters long. It must be refused, so that a key has
  // only one accepted spelling.
  std::string unpadded = kGood.Key.substr(0, kGood.Key.size() - 1);
  const File cases[] = {
      mutate([](File& f) { f.TunnelDomain = "Example.net"; }),
      mutate([](File& f) { f.TunnelDomain = ""; }),
      mutate([](File& f) { f.API = "https://api.example.com:8443/v1"; }),  // not what was signed
      mutate([](File& f) { f.API = "http://api.example.com/v1"; }),
      mutate([](File& f) { f.TunnelDomain = "example.com"; }),  // API in the tunnel domain
      mutate([&](File& f) { f.Key = otherKey.Key; }),
      mutate([&](File& f) { f.Sig = otherAPI.Sig; }),
      mutate([&](File& f) { f.Key = unpadded; }),
      mutate([&](File& f) { f.Key = " " + kGood.Key; }),
      mutate([&](File& f) { f.Key = b64std(Bytes(31, 1)); }),
      mutate([&](File& f) { f.Key = b64url(*unb64std(kGood.Key)); }),
      mutate([&](File& f) { f.Sig = b64std(Bytes(63, 1)); }),
      mutate([&](File& f) { f.Sig = ""; }),
      mutate([&](File& f) { f.Key = ""; }),
  };
  for (const auto& f : cases) {
    auto st = f.Verify();
    ASSERT_FALSE(st) << f.Marshal();
    EXPECT_TRUE(st.error().is(kNotSigned));
    EXPECT_EQ(st.error().text(), "not a signed company file");
    // Parse must verify too: every one of these files is well-formed JSON, so reading the syntax
    // alone would let it through.
    EXPECT_FALSE(Parse(f.Marshal())) << f.Marshal();
  }
  // otherKey is valid as a whole, so the case above that borrows its key fails because of the
  // mixture. SameKey looks at the key and not at the address, and two files without a key do not
  // count as having the same one.
  EXPECT_TRUE(otherKey.Verify());
  EXPECT_FALSE(otherKey.SameKey(kGood));
  EXPECT_TRUE(signedFile("example.net", "https://api.example.org/v1").SameKey(kGood));
  EXPECT_FALSE(File{}.SameKey(File{}));
}

TEST(CompanyFile, ParseLayoutsAndLimits) {
  // Member order and spacing are free, and an unknown member is ignored; the signature covers the
  // values, not the JSON text.
  std::string compact = "{\"sig\":\"" + kGood.Sig + "\",\"key\":\"" + kGood.Key +
                        "\",\"api\":\"https://api.example.com/v1\",\"tunnel_domain\":\"example.net\","
                        "\"comment\":[1,2]}";
  std::string exact = kGood.Marshal();
  // The padding goes in front of the closing brace, two characters from the end, so the text stays
  // valid JSON and is exactly as long as the limit allows. One more space then fails on length
  // alone.
  exact.insert(exact.size() - 2, std::string(kMaxFileBytes - exact.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxFileBytes);
  struct Case {
    std::string data;
    bool ok;
  } cases[] = {
      {kGood.Marshal(), true},
      {kGood.Marshal() + "\n\n", true},
      {compact, true},
      {exact, true},
      {exact + " ", false},  // 4,097 bytes
      {"", false},
      {"not json", false},
      {kGood.Marshal().substr(0, 60), false},
      {"[" + kGood.Marshal() + "]", false},
      {"null", false},
      {R"({"tunnel_domain": "example.net", "api": "https://api.example.com/v1", "key": ")" +
           kGood.Key + "\"}",
       false},  // no signature
      {R"({"tunnel_domain": 5, "api": "https://api.example.com/v1", "key": ")" + kGood.Key +
           R"(", "sig": ")" + kGood.Sig + "\"}",
       false},
      {R"({"tunnel_domain": null, "api": "https://api.example.com/v1", "key": ")" + kGood.Key +
           R"(", "sig": ")" + kGood.Sig + "\"}",
       false},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.data);
    EXPECT_EQ(f.has_value(), c.ok) << c.data.substr(0, 80);
    if (c.ok) {
      EXPECT_EQ(*f, kGood);
    } else if (!f) {
      // Every refusal carries the same error, whether the cause is length, syntax, a member of the
      // wrong type or a missing signature.
      EXPECT_TRUE(f.error().is(kNotSigned));
    }
  }
}

// A missing file needs an error of its own: Start passes over places that have no file, but fails
// on one whose file is bad.
TEST(CompanyFile, ReadFileErrors) {
  TempDir t;
  auto missing = ReadFile(t / "tazu-company.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotExist));

  // Trailing white space is harmless to the parser, as ParseLayoutsAndLimits shows, so this
  // refusal comes from the size.
  spit(t / "big.json", kGood.Marshal() + std::string(5000, ' '));
  auto big = ReadFile(t / "big.json");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(kNotSigned));

  std::filesystem::create_directory(t / "dir.json");
  auto dir = ReadFile(t / "dir.json");
  ASSERT_FALSE(dir);
  // The message has to name the path, so that a user can tell which file could not be read.
  EXPECT_NE(dir.error().text().find("dir.json"), std::string::npos);

  spit(t / "good.json", kGood.Marshal());
  auto good = ReadFile(t / "good.json");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, kGood);
}

// Sign applies the rules before signing: a bad tunnel domain, an API inside the tunnel domain and
// a seed one byte short are each refused.
TEST(CompanyFile, SignRefusesBadInput) {
  EXPECT_FALSE(Sign("Example.net", "https://api.example.com/v1", kOrgSeed));
  EXPECT_FALSE(Sign("example.net", "https://api.example.net/v1", kOrgSeed));
  EXPECT_FALSE(Sign("example.net", "https://api.example.com/v1", Bytes(31, 1)));
}

// The URL is the API address with "https" replaced by "wss" and "/remote/signal" appended, port
// included. It stays empty until settings are in force.
TEST(ServerSettings, SignalURL) {
  struct Case {
    std::string api, want;
  } cases[] = {
      {"https://api.example.com/v1", "wss://api.example.com/v1/remote/signal"},
      {"https://api.example.com:8443/v1", "wss://api.example.com:8443/v1/remote/signal"},
  };
  for (const auto& c : cases) {
    TempDir t;
    ServerSettings s;
    EXPECT_EQ(s.SignalURL(), "");
    ASSERT_TRUE(s.Keep(t.path(), false, signedFile("example.net", c.api)));
    EXPECT_EQ(s.SignalURL(), c.want);
  }
}

// Each test gets a new fixture and so two empty directories: one for the settings, one standing
// for the program's own. A new ServerSettings object on the same directories plays the next start
// of the program.
struct StartFixture : ::testing::Test {
  TempDir settings, program;
  std::filesystem::path kept() const { return settings / "tunnel.json"; }
  std::filesystem::path beside() const { return program / "tazu-company.json"; }
  std::vector<std::filesystem::path> places() const { return {beside()}; }
};

// Having no company file is a normal state and not an error: Start succeeds, the settings stay
// empty and no file is created. An empty list of places behaves the same.
TEST_F(StartFixture, NoCompanyFileAnywhere) {
  ServerSettings s;
  ASSERT_TRUE(s.Start(settings.path(), places()));
  EXPECT_EQ(s.Current(), File{});
  EXPECT_EQ(s.SignalURL(), "");
  EXPECT_FALSE(std::filesystem::exists(kept()));
  ASSERT_TRUE(s.Start(settings.path(), {}));
}

TEST_F(StartFixture, AdoptsTheFileBesideTheProgramAndRewritesItAtEveryStart) {
  // Written without spaces or line breaks on purpose: the kept file then equals Marshal() only if
  // Start writes it anew instead of copying the bytes.
  spit(beside(), "{\"tunnel_domain\":\"example.net\",\"api\":\"https://api.example.com/v1\",\"key\":\"" +
                     kGood.Key + "\",\"sig\":\"" + kGood.Sig + "\"}");
  ServerSettings s;
  ASSERT_TRUE(s.Start(settings.path(), places()));
  EXPECT_EQ(s.Current(), kGood);
  EXPECT_EQ(slurp(kept()), kGood.Marshal());
  struct stat st{};
  ASSERT_EQ(::stat(kept().c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write the kept file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Rewritten at the next start (here from another layout back to the file form).
  spit(kept(), "{\"sig\":\"" + kGood.Sig + "\",\"key\":\"" + kGood.Key +
                   "\",\"api\":\"https://api.example.com/v1\",\"tunnel_domain\":\"example.net\"}");
  ServerSettings next;
  ASSERT_TRUE(next.Start(settings.path(), places()));
  EXPECT_EQ(slurp(kept()), kGood.Marshal());

  // Without the file beside the program the kept settings stay in force.
  std::filesystem::remove(beside());
  ServerSettings later;
  ASSERT_TRUE(later.Start(settings.path(), places()));
  EXPECT_EQ(later.Current(), kGood);
  EXPECT_EQ(later.SignalURL(), "wss://api.example.com/v1/remote/signal");
}

TEST_F(StartFixture, TheKeptKeyDecidesWhichFileIsTaken) {
  ServerSettings s;
  ASSERT_TRUE(s.Keep(settings.path(), false, kGood));

  // Same key, new address: taken.
  File moved = signedFile("example.net", "https://api.example.org:8443/v1");
  spit(beside(), moved.Marshal());
  ServerSettings a;
  ASSERT_TRUE(a.Start(settings.path(), places()));
  EXPECT_EQ(a.Current(), moved);
  EXPECT_EQ(slurp(kept()), moved.Marshal());

  // Another key: refused, the kept settings stay in force and on disk.
  File foreign = signedFile("other.org", "https://api.other.com/v1", kOtherSeed);
  spit(beside(), foreign.Marshal());
  ServerSettings b;
  auto st = b.Start(settings.path(), places());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kOtherServer));
  EXPECT_EQ(st.error().text(),
            "this app is already set up for another server: install it again from that "
            "server's download page to move it");
  // Start reports the error and still loads the kept settings, so a foreign file beside the
  // program does not cut off a working setup.
  EXPECT_EQ(b.Current(), moved);
  EXPECT_EQ(slurp(kept()), moved.Marshal());
  ASSERT_FALSE(b.Keep(settings.path(), false, foreign));

  // The import command moves it on purpose.
  ASSERT_TRUE(b.Keep(settings.path(), true, foreign));
  EXPECT_EQ(b.Current(), foreign);
  EXPECT_EQ(slurp(kept()), foreign.Marshal());
  EXPECT_EQ(b.SignalURL(), "wss://api.other.com/v1/remote/signal");
}

TEST_F(StartFixture, BadFilesAreRefused) {
  ServerSettings s;
  // A file that does not verify is not kept.
  File broken = kGood;
  // The address is well formed but is not the one that was signed. Passing true to Keep lifts only
  // the comparison with the kept key; the signature must still verify.
  broken.API = "https://api.example.com:1/v1";
  auto st = s.Keep(settings.path(), true, broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNotSigned));
  EXPECT_FALSE(std::filesystem::exists(kept()));

  // A damaged file beside the program is an error; nothing is kept.
  spit(beside(), kGood.Marshal().substr(0, 50));
  st = s.Start(settings.path(), places());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNotSigned));
  EXPECT_FALSE(std::filesystem::exists(kept()));

  // The first place that has a file decides; missing places are skipped.
  std::vector<std::filesystem::path> two = {program / "missing.json", beside()};
  spit(beside(), kGood.Marshal());
  ASSERT_TRUE(s.Start(settings.path(), two));
  EXPECT_EQ(s.Current(), kGood);
  // "{}" exists but is not a signed file, so Start fails there and does not go on to the good file
  // in the second place.
  spit(program / "first.json", "{}");
  two = {program / "first.json", beside()};
  ASSERT_FALSE(s.Start(settings.path(), two));
}

// Start must not repair a damaged kept file by itself: it fails although a valid file lies beside
// the program, adopts nothing and leaves the damaged bytes on disk.
TEST_F(StartFixture, DamagedKeptFileFailsStartAndDoesNotProtectItself) {
  const std::string damaged = kGood.Marshal().substr(0, 40);
  spit(kept(), damaged);
  File other = signedFile("other.org", "https://api.other.com/v1", kOtherSeed);
  spit(beside(), other.Marshal());

  ServerSettings s;
  auto st = s.Start(settings.path(), places());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNotSigned));
  EXPECT_EQ(s.Current(), File{});
  EXPECT_EQ(s.SignalURL(), "");
  EXPECT_EQ(slurp(kept()), damaged);

  // A later Keep overwrites it, whatever key signed the new file.
  ASSERT_TRUE(s.Keep(settings.path(), false, other));
  EXPECT_EQ(slurp(kept()), other.Marshal());
  EXPECT_EQ(s.Current(), other);

  // So does a kept file signed correctly but breaking a rule.
  File tampered = kGood;
  // The changed domain no longer fits the signature. The file still names kGood's key, which
  // differs from the key of `other`, yet that key does not block the new file.
  tampered.TunnelDomain = "example.org";
  spit(kept(), tampered.Marshal());
  ASSERT_TRUE(s.Keep(settings.path(), false, other));
}

TEST_F(StartFixture, InterruptedWriteKeepsTheOldFile) {
  ServerSettings s;
  ASSERT_TRUE(s.Keep(settings.path(), false, kGood));

  // Crash after ".new" was written: the old file is what loads.
  spit(settings / "tunnel.json.new", "{\"tunnel_domain\": \"exam");
  ServerSettings reloaded;
  ASSERT_TRUE(reloaded.Start(settings.path(), {}));
  EXPECT_EQ(reloaded.Current(), kGood);

  // The next Keep overwrites the stale ".new".
  File moved = signedFile("example.net", "https://api.example.org/v1");
  ASSERT_TRUE(s.Keep(settings.path(), false, moved));
  EXPECT_FALSE(std::filesystem::exists(settings / "tunnel.json.new"));
  EXPECT_EQ(slurp(kept()), moved.Marshal());

  // A write that fails leaves file and current settings as they were.
  std::filesystem::create_directory(settings / "tunnel.json.new");
  ASSERT_FALSE(s.Keep(settings.path(), false, kGood));
  EXPECT_EQ(slurp(kept()), moved.Marshal());
  EXPECT_EQ(s.Current(), moved);
}

TEST(ServerSettings, ReadersSeeWholeSettingsWhileKeepRuns) {
  TempDir t;
  ServerSettings s;
  // Both files carry the same key, so Keep accepts the switch in either direction without being
  // forced.
  const File files[] = {kGood, signedFile("example.net", "https://api.example.org:8443/v1")};
  ASSERT_TRUE(s.Keep(t.path(), false, files[0]));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!done) {
        // The two calls are checked separately, since a Keep may run between them and the URL may
        // then belong to the other file. What must not appear is a mixture within one result.
        File f = s.Current();
        EXPECT_TRUE(f == files[0] || f == files[1]);
        std::string url = s.SignalURL();
        EXPECT_TRUE(url == "wss://api.example.com/v1/remote/signal" ||
                    url == "wss://api.example.org:8443/v1/remote/signal");
        ++reads;
      }
    });
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(s.Keep(t.path(), false, files[k % 2]));
  // Has to come before clear(), which joins the threads: the readers leave their loop only when
  // they see this flag.
  done = true;
  readers.clear();
  EXPECT_GT(reads.load(), 0);
  // The last round has k = 19, and 19 % 2 picks files[1].
  EXPECT_EQ(s.Current(), files[1]);
}

TEST(ServerSettings, PlacesIsTheCompanyFileBesideTheProgram) {
  // On Linux this link leads to the running executable, here the test itself. The expected place
  // therefore follows the binary and not the working directory.
  auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(Places(), std::vector<std::filesystem::path>{self.parent_path() / "tazu-company.json"});
}

}  // namespace
}  // namespace tazu::company
