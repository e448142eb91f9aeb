/*
 * Makes Ed25519 key pairs and signs company files with them. Both commands pass their arguments
 * through one strict flag reader, then return text for the caller or an error that names the
 * command. They are tied by the private key's file format: key generation writes Base64 of 64
 * bytes, and signing refuses a file that doesn't decode to that length with two matching halves.
 */
#include "server/company.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "company/file.h"

namespace tazu::idserver {
namespace {

// Reads "--name value" pairs; every name must be in `known`.
Result<std::map<std::string, std::string>> flags(const std::vector<std::string>& args,
                                                 std::initializer_list<std::string> known,
                                                 std::string_view command) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "--key=a=b" gives the name "--key" and the value "a=b". The
    // flag is noted separately because "--key=" carries a value too, an empty one.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    }
    if (!a.starts_with("--") || std::find(known.begin(), known.end(), a.substr(2)) == known.end())
      return fail(Error("tazu-idserver " + std::string(command) + ": unexpected argument " +
                        quote(args[i]) + " (see --help)"));
    if (!hasValue) {
      // The next argument is taken as the value whatever it looks like: in "--key --api", "--api"
      // becomes the key's file name.
      if (i + 1 >= args.size())
        return fail(Error("tazu-idserver " + std::string(command) + ": " + a + " needs a value"));
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one counts.
    out[a.substr(2)] = value;
  }
  return out;
}

}  // namespace

Result<std::string> companyKeygen(const std::vector<std::string>& args) {
  auto f = flags(args, {"key"}, "company-keygen");
  if (!f) return fail(f.error());
  std::filesystem::path file = f->contains("key") ? f->at("key") : "tazu-company.key";
  std::filesystem::path pubFile = file.string() + ".pub";
  std::error_code ec;
  // Either file is enough to stop, before any key is made, so a leftover public key is never
  // paired with a new private one.
  if (std::filesystem::exists(file, ec) || std::filesystem::exists(pubFile, ec))
    return fail(Error("tazu-idserver company-keygen: " + file.string() +
                      " already exists; move it away or choose another --key"));
  ensureSodium();
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  randombytes_buf(seed.data(), seed.size());
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::string pub = b64std(pk);
  // The whole secret key (seed, then public key): 64 bytes, so that the
  // 32-byte public key file can never be taken for it.
  auto s = writeFileAtomic(file, b64std(sk) + "\n");
  // Wiped before the write's result is looked at, so the error return below leaves no key bytes in
  // these arrays either.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  if (!s) return fail(Error("tazu-idserver company-keygen: " + s.error().text()));
  if (auto p = writeFileAtomic(pubFile, pub + "\n"); !p)
    return fail(Error("tazu-idserver company-keygen: " + p.error().text()));
  std::filesystem::permissions(pubFile, std::filesystem::perms(0644), ec);
  return "private key: " + file.string() + " (keep it secret)\npublic key:  " + pubFile.string() +
         "\n" + pub + "\n";
}

Result<std::string> companySign(const std::vector<std::string>& args) {
  auto f = flags(args, {"key", "api", "tunnel-domain"}, "company-sign");
  if (!f) return fail(f.error());
  for (const char* need : {"key", "api", "tunnel-domain"})
    if (!f->contains(need))
      return fail(Error(std::string("tazu-idserver company-sign: --") + need + " is missing"));
  auto text = readFile(f->at("key"), 4096);
  if (!text) return fail(Error("tazu-idserver company-sign: " + text.error().text()));
  auto sk = unb64std(trimSpace(*text));
  // The text is wiped only after decoding, which still reads from it.
  sodium_memzero(text->data(), text->size());
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  bool valid = sk && sk->size() == crypto_sign_SECRETKEYBYTES &&
               crypto_sign_ed25519_sk_to_pk(pk.data(), sk->data()) == 0;
  if (valid) {
    // The stored public half must be the one the seed gives.
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> check{};
    // The first 32 bytes are the seed. Deriving the pair from it again and comparing all 64 bytes
    // rejects a file whose public half was changed.
    crypto_sign_seed_keypair(pk.data(), check.data(), sk->data());
    valid = sodium_memcmp(check.data(), sk->data(), check.size()) == 0;
    sodium_memzero(check.data(), check.size());
  }
  if (!valid) {
    if (sk) sodium_memzero(sk->data(), sk->size());
    return fail(Error("tazu-idserver company-sign: " + f->at("key") +
                      " is not a key made by company-keygen"));
  }
  // Signing takes just the seed, the first 32 of the 64 bytes. The check above has to come first,
  // since it proves that sk holds a value of full length.
  auto file = company::Sign(f->at("tunnel-domain"), f->at("api"),
                            std::span<const uint8_t>(sk->data(), crypto_sign_SEEDBYTES));
  sodium_memzero(sk->data(), sk->size());
  if (!file) return fail(Error("tazu-idserver company-sign: " + file.error().text()));
  return file->Marshal();
}

}  // namespace tazu::idserver
