// The organisation's tools: a key pair for signing company files, and the
// signed company file that points the program at this server.
//
// The company file names the organisation's API address and tunnel domain,
// its Ed25519 public key (standard Base64) and a signature over
// "tazu-company 1\n" + tunnel domain + "\n" + API address + "\n". The program
// derives the ID server's address from the API address ("wss://" + the
// address without "https://" + "/remote/signal"), so the server's --path is
// the API address's path + "/remote/signal".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tazu::idserver {

// "company-keygen [--key FILE]": writes the secret key (64 bytes: the seed
// and the public key, standard Base64, mode 0600) to FILE and the public key
// (as the company file carries it) to FILE + ".pub";
// refuses to replace an existing key. Returns what to print.
Result<std::string> companyKeygen(const std::vector<std::string>& args);

// "company-sign --key FILE --api URL --tunnel-domain DOMAIN": the company
// file's text (two-space indentation, final line feed).
Result<std::string> companySign(const std::vector<std::string>& args);

}  // namespace tazu::idserver
