// Pinned keys: the public key first seen for each computer ID.
//
// The ID server names the other computer's public key when a session starts;
// the program does not take its word for it alone. Pins remembers, per ID,
// the key seen the first time (trust on first use), so a later session that
// presents another key for the same ID is noticed. What a changed or unknown
// key means for the user is decided by the session code.
//
// "pins.json" is one JSON object mapping IDs to encoded public keys, members
// sorted by ID in byte order, two-space indentation, no final line feed,
// replaced atomically by writePrivate. Keys are compared as exact texts.
//
// One Pins per process, shared by every session; every method may be called
// from any thread. Other processes on the same settings folder change the
// file too, so Keep takes the file's lock (FileLock), reads the file again,
// applies its pin to what it read and writes the result before releasing:
// no process loses another's pin. Check and Known read the file again when
// it was replaced since it was last read. Keep holds the object's lock across
// all of that, so concurrent sessions never interleave writes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace tazu::peer {

// Check's outcome when another key is pinned for the ID.
inline constexpr ErrorTag kKeyChanged{"this computer's key has changed"};

class Pins {
 public:
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  // Fails with kKeyChanged when a key is pinned for `id` and differs from
  // `pub`; no pinned key, or the same key, passes.
  Status Check(std::string_view id, std::string_view pub) const;
  // True only when exactly `pub` is pinned for `id`.
  bool Known(std::string_view id, std::string_view pub) const;
  // Pins `pub` for `id`, replacing any other key, and saves the file when
  // that changed anything. The pin stays in memory even when the write fails
  // (or the file on disk turned unreadable, which is then left as it is),
  // and goes to the file with the next Keep that can write.
  Status Keep(std::string_view id, std::string_view pub);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Pins>> LoadPins(const std::filesystem::path& path);
  using Table = std::map<std::string, std::string, std::less<>>;
  explicit Pins(std::filesystem::path path) : path_(std::move(path)) {}
  // Reads the file again when its stamp changed; keeps the table on failure.
  void refreshLocked() const;
  // Reads the file into keys_ (a missing file is an empty table).
  Status readLocked() const;

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  mutable Table keys_;                          // guarded by mu_; ID order
  mutable std::optional<FileStamp> stamp_;      // guarded by mu_; of the file keys_ was read from
  Table pending_;  // guarded by mu_; pins not in the file yet, laid over every reading
};

// Loads "pins.json" at `path`; a missing file gives an empty table. A file
// that is unreadable or not a JSON object of texts is an error naming it.
Result<std::unique_ptr<Pins>> LoadPins(const std::filesystem::path& path);

// The file's exact bytes for a table.
std::string encodePins(const std::map<std::string, std::string, std::less<>>& keys);

}  // namespace tazu::peer
