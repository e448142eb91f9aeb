// The company file: the signed record that names an organisation's ID server.
//
// The program does not know its server by itself. An organisation hands out
// a small JSON file with the program that names its tunnel domain and API
// address and carries its Ed25519 public key and a signature made with it:
//
//   {
//     "tunnel_domain": "example.net",
//     "api": "https://api.example.com/v1",
//     "key": "<32 bytes, standard Base64 with padding>",
//     "sig": "<64 bytes, standard Base64 with padding>"
//   }
//
// The signature covers "tazu-company 1\n" + tunnel domain + "\n" + API + "\n".
// A file proves only that whoever holds the key made it; which key is
// trusted is decided by the server settings (company/settings.h).
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tazu::company {

// Every way a company file can be unusable: too big, not JSON, a rule broken,
// a bad signature.
inline constexpr ErrorTag kNotSigned{"not a signed company file"};

// Company files are at most this long.
inline constexpr size_t kMaxFileBytes = 4096;

struct File {
  std::string TunnelDomain;  // "tunnel_domain"
  std::string API;           // "api": https://api.<name>[:port]/v1
  std::string Key;           // "key": Ed25519 public key, standard Base64
  std::string Sig;           // "sig": Ed25519 signature, standard Base64

  // Checks, in order: the tunnel domain, the API address (APIOK), the key
  // (32 bytes), the signature (64 bytes) and the signature itself. Every
  // failure is kNotSigned.
  Status Verify() const;
  // Both keys are set and equal as texts.
  bool SameKey(const File& other) const;
  // The file form: the four keys in order, two-space indentation, one final
  // line feed.
  std::string Marshal() const;

  bool operator==(const File&) const = default;
};

// The exact bytes that the signature covers.
std::string Message(std::string_view tunnelDomain, std::string_view api);

// Lower-case labels of letters, digits and inner hyphens, at least two labels,
// the last one two or more letters.
bool DomainOK(std::string_view domain);
// The API domain of an address "https://api.<name>[:port]/v1" (port: one to
// five digits, not starting with 0; name: lower-case letters, digits, dots
// and hyphens); empty when the address has another form.
std::string_view APIDomain(std::string_view api);
// The address has the form above, its API domain is a valid domain, and that
// domain is neither the tunnel domain nor inside it.
bool APIOK(std::string_view api, std::string_view tunnelDomain);

// Decodes and verifies a company file of any JSON layout; more than 4,096
// bytes, anything but a JSON object with the four texts, or a failed Verify
// is kNotSigned.
Result<File> Parse(std::string_view data);
// Reads a file and parses it. Read errors (kNotExist among them) come back
// as they are; a file over 4,096 bytes is kNotSigned.
Result<File> ReadFile(const std::filesystem::path& path);

// Makes a signed file with the organisation's 32-byte Ed25519 seed. Fails
// when the domain or the address breaks a rule (the error says which) or
// when the seed is not 32 bytes.
Result<File> Sign(std::string_view tunnelDomain, std::string_view api,
                  std::span<const uint8_t> seed);

}  // namespace tazu::company
