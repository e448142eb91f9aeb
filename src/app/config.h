// The user's settings: "settings.json" in the settings directory.
//
// One Config per process holds what the user sets once and expects to find
// again: the name this computer introduces itself with, the fixed password
// for unattended access with the rights it grants, and two preferences for
// sessions in which this computer is the viewer.
//
// Invariants:
// - Every field is read and written under one lock. update() holds it for
//   the whole edit-encode-write-rename sequence, so writes of one process
//   never interleave, and each write holds every change made before it.
// - Other processes on the same settings folder (the window and the
//   background instance, the command line) change the file too: update()
//   takes the file's lock (FileLock), reads the file again, applies the
//   change to what it read, writes and releases, so no process loses
//   another's change.
// - The file is replaced atomically (".new", 0600, rename): a crash leaves
//   the old or the new file whole. Loading never creates the file; it first
//   appears at the first update().
// - A Fixed record is never edited after it was made; a new password makes
//   a new record. get() hands it out by shared pointer, so callers may keep it.
//
// Every method may be called from any thread. The change function given to
// update() runs with the lock held and must not call back into the Config.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "session/rights.h"

namespace tazu::app {

// The stored fields, in file order. Also the snapshot that get() returns.
struct ConfigValues {
  std::string Name;                              // "name": shown to the other computer
  std::shared_ptr<const session::Fixed> Fixed;   // "fixed": empty = unattended access off
  session::Rights Rights;                        // "rights": granted with the fixed password
  bool NoClipboard = false;                      // "viewer_no_clipboard"
  bool NoFilesIn = false;                        // "viewer_no_files_in"
  // "max_sessions": sessions this computer hosts at once; a further request
  // is refused with "Too many sessions". Left out of the file at the default.
  int MaxSessions = session::kDefaultMaxSessions;

  // The viewer preferences handed to sessions: the negations of the two flags.
  session::ViewerPrefs Viewer() const { return {!NoClipboard, !NoFilesIn}; }
};

// The file's exact bytes for `v`: keys in the order above, two-space
// indentation, no final line feed; "fixed" left out when empty, the two
// viewer flags left out when false, "max_sessions" left out at its default.
std::string encodeConfig(const ConfigValues& v);

class Config {
 public:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // A snapshot of every field.
  ConfigValues get() const;
  session::ViewerPrefs viewer() const { return get().Viewer(); }

  // Reads the file again, applies `change` to the fields and writes the
  // whole record, all under the file's lock. The edit stays in memory even
  // when the write fails, or when the file could not be read (which is then
  // left as it is and its error returned): such an edit is applied again on
  // top of every later reading until a write takes it along.
  Status update(const std::function<void(ConfigValues&)>& change);

  // Reads the file again. On failure the record is left as it is.
  Status reload();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Config>> loadConfig(const std::filesystem::path& dir);
  explicit Config(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  ConfigValues values_;  // guarded by mu_
  // Edits not in the file yet, in order, as the record before and after
  // each; replayed field by field over what a later reading finds (the
  // caller's change function may not outlive its call). Guarded by mu_.
  struct Edit {
    ConfigValues before, after;
  };
  std::vector<Edit> pending_;
  void replay(ConfigValues& v) const;
};

// Loads "settings.json" of `dir` over the defaults (absent keys, and absent
// members of "rights", keep theirs). A missing file gives the defaults; a
// blank name becomes the computer's host name. Other read errors and a
// damaged file are errors that name the file.
Result<std::unique_ptr<Config>> loadConfig(const std::filesystem::path& dir);

}  // namespace tazu::app
