/*
 * Checks, reads, writes and makes the signed company record. ReadFile limits the size and hands
 * the bytes to Parse, which collects four JSON texts into a File and returns it only once Verify
 * has passed. Sign runs the other way: it applies the same DomainOK and APIOK rules, then signs
 * the bytes from Message, which Verify rebuilds from the fields. A change to a rule or to Message
 * therefore reaches both sides at once. No state is kept between calls.
 */
#include "company/file.h"

#include <sodium.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace tazu::company {
namespace {

// The two patterns are matched by hand rather than with std::regex: its
// matcher recurses once per character, and a 4 KiB file could then exhaust
// a thread's stack. Both matchers accept exactly what these expressions do:
//   domain: ^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,}$
//   api:    ^https://api\.([a-z0-9.-]+)(:[1-9][0-9]{0,4})?/v1$

bool lowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The empty test comes first because front() and back() are undefined on an empty view. "a-1"
// passes; "-a" and "a-" fail.
bool labelOK(std::string_view l) {
  if (l.empty() || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!lowerLetter(c) && !digit(c) && c != '-') return false;
  return true;
}

// Judges the shape of the text: "443" passes, "0443" and "123456" do not.
bool portOK(std::string_view p) {
  if (p.empty() || p.size() > 5 || p.front() == '0') return false;
  for (char c : p)
    if (!digit(c)) return false;
  return true;
}

constexpr std::string_view kAPIPrefix = "https://api.";
constexpr std::string_view kAPISuffix = "/v1";

// Clears `ok` on a missing or non-text value and never sets it, so one flag can gather the outcome
// of several calls.
std::string text(const Json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

// For "a.example.net", "net" is checked as the last label, then the loop takes "a" and "example"
// from the rest.
bool DomainOK(std::string_view domain) {
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view last = domain.substr(dot + 1);
  if (last.size() < 2) return false;
  for (char c : last)
    if (!lowerLetter(c)) return false;
  std::string_view rest = domain.substr(0, dot);
  for (;;) {
    size_t d = rest.find('.');
    // Runs before the end test so that the final piece is checked too: with no dot left, substr(0,
    // npos) is the whole rest. In "a..net" the second piece is empty and fails.
    if (!labelOK(rest.substr(0, d))) return false;
    if (d == std::string_view::npos) return true;
    rest.remove_prefix(d + 1);
  }
}

std::string_view APIDomain(std::string_view api) {
  if (!api.starts_with(kAPIPrefix) || !api.ends_with(kAPISuffix) ||
      api.size() <= kAPIPrefix.size() + kAPISuffix.size())
    return {};
  std::string_view middle =
      api.substr(kAPIPrefix.size(), api.size() - kAPIPrefix.size() - kAPISuffix.size());
  std::string_view name = middle;
  // Splits at the first colon, so a second one lands in the port text and portOK refuses it.
  if (size_t colon = middle.find(':'); colon != std::string_view::npos) {
    name = middle.substr(0, colon);
    if (!portOK(middle.substr(colon + 1))) return {};
  }
  if (name.empty()) return {};
  for (char c : name)
    if (!lowerLetter(c) && !digit(c) && c != '.' && c != '-') return {};
  return name;
}

// Compares the name without its "api." part. With tunnel domain "example.net", "a.example.net" is
// refused, but "myexample.net" passes because no dot precedes the match. The size test keeps that
// index from wrapping below zero.
bool APIOK(std::string_view api, std::string_view tunnelDomain) {
  std::string_view domain = APIDomain(api);
  if (domain.empty() || !DomainOK(domain) || domain == tunnelDomain) return false;
  // An API inside the tunnel domain is refused.
  return !(domain.size() > tunnelDomain.size() && domain.ends_with(tunnelDomain) &&
           domain[domain.size() - tunnelDomain.size() - 1] == '.');
}

// Neither checked field can hold a line feed, so two different pairs cannot give the same bytes.
// Changing this text invalidates existing signatures.
std::string Message(std::string_view tunnelDomain, std::string_view api) {
  std::string m = "tazu-company 1\n";
  m.append(tunnelDomain);
  m += '\n';
  m.append(api);
  m += '\n';
  return m;
}

Status File::Verify() const {
  if (!DomainOK(TunnelDomain)) return fail(kNotSigned);
  if (!APIOK(API, TunnelDomain)) return fail(kNotSigned);
  auto key = unb64std(Key);
  // libsodium takes bare pointers and reads fixed lengths, so both decoded sizes must be exact
  // before the call below.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return fail(kNotSigned);
  auto sig = unb64std(Sig);
  if (!sig || sig->size() != crypto_sign_BYTES) return fail(kNotSigned);
  ensureSodium();
  const std::string m = Message(TunnelDomain, API);
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(m.data()),
                                  m.size(), key->data()) != 0)
    return fail(kNotSigned);
  return ok();
}

// Two files without keys do not match, so empty settings never count as the same signer.
bool File::SameKey(const File& other) const { return !Key.empty() && Key == other.Key; }

std::string File::Marshal() const {
  Json j = Json::object();
  j["tunnel_domain"] = TunnelDomain;
  j["api"] = API;
  j["key"] = Key;
  j["sig"] = Sig;
  return dumpIndented(j) + "\n";
}

Result<File> Parse(std::string_view data) {
  if (data.size() > kMaxFileBytes) return fail(kNotSigned);
  auto j = parseJson(data);
  if (!j || !j->is_object()) return fail(kNotSigned);
  // One flag serves the four lookups; it is tested before Verify. Other keys in the object are
  // ignored.
  bool ok = true;
  File f{text(*j, "tunnel_domain", ok), text(*j, "api", ok), text(*j, "key", ok),
         text(*j, "sig", ok)};
  if (!ok) return fail(kNotSigned);
  if (auto st = f.Verify(); !st) return fail(st.error());
  return f;
}

Result<File> ReadFile(const std::filesystem::path& path) {
  auto data = readFile(path, kMaxFileBytes);
  if (!data) {
    // Gives an oversized file the same error that Parse gives for oversized data.
    if (data.error().is(kTooLarge)) return fail(kNotSigned);
    return fail(data.error());
  }
  return Parse(*data);
}

Result<File> Sign(std::string_view tunnelDomain, std::string_view api,
                  std::span<const uint8_t> seed) {
  if (!DomainOK(tunnelDomain))
    return fail(Error("company: " + quote(tunnelDomain) + " is not a valid tunnel domain"));
  if (!APIOK(api, tunnelDomain))
    return fail(Error("company: " + quote(api) +
                      " is not an API address of the form https://api.<domain>[:port]/v1"
                      " outside the tunnel domain"));
  // The key derivation reads a fixed number of bytes through a pointer, so a shorter span would be
  // read past its end.
  if (seed.size() != crypto_sign_SEEDBYTES) return fail(Error("company: the seed is not 32 bytes"));
  ensureSodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  const std::string m = Message(tunnelDomain, api);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
  // The secret key is wiped once the signature exists; unlike a plain memset, this call is not
  // optimised away.
  sodium_memzero(sk, sizeof sk);
  return File{std::string(tunnelDomain), std::string(api), b64std(pk), b64std(sig)};
}

}  // namespace tazu::company
