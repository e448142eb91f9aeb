// The server settings: which ID server this installation belongs to.
//
// A company file (company/file.h) that was accepted is kept in the settings
// directory as "tunnel.json" (in the file form of Marshal) and its key is
// pinned: a later file beside the program is taken only when it is signed
// with the same key, while the import command may move the installation to
// another server on purpose. The signalling address is derived from the
// kept file's API address.
//
// A ServerSettings is made once per process (tests make several). Current
// and SignalURL take a read lock and may be called from any thread; Keep and
// Start take the write lock, and are serialised with each other so that the
// check of the kept key and the write that follows cannot interleave.
#pragma once

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "company/file.h"

namespace tazu::company {

// Keep's refusal of a file signed with another key than the kept one.
inline constexpr ErrorTag kOtherServer{
    "this app is already set up for another server: install it again from that server's "
    "download page to move it"};

// The kept settings in the settings directory, and the company file beside the program.
inline constexpr const char* kKeptName = "tunnel.json";
inline constexpr const char* kBesideName = "tazu-company.json";

class ServerSettings {
 public:
  ServerSettings() = default;
  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;

  // A copy of the current settings (all empty when there are none).
  File Current() const;
  // The ID server's WebSocket address: the API address with "wss://" for
  // "https://", port and path kept, plus "/remote/signal"; empty without
  // settings.
  std::string SignalURL() const;

  // Verifies `file`, stores it as "tunnel.json" in `dir` and makes it
  // current. Unless `replace` is set, a kept file with a tunnel domain
  // refuses a file signed with another key (kOtherServer); a kept file that
  // cannot be read or verified does not protect itself.
  Status Keep(const std::filesystem::path& dir, bool replace, const File& file);

  // Makes the kept settings current (a damaged "tunnel.json" is an error and
  // leaves them as they were), then adopts the company file of the first of
  // `places` that has one, through Keep without `replace`. A place whose
  // file does not exist is skipped; any other failure there is returned.
  Status Start(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& places);

 private:
  mutable std::shared_mutex mu_;
  File current_;      // guarded by mu_
  std::mutex keepMu_; // held across Keep and Start
};

// Where a company file beside the program is looked for: "tazu-company.json"
// in the folder of the running program (symbolic links resolved); empty when
// the program's own path is unknown.
std::vector<std::filesystem::path> Places();

}  // namespace tazu::company
