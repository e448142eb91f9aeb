// Files of the settings directory.
//
// Everything the program keeps is replaced atomically: written to the name
// plus ".new" with owner-only permissions (0600), flushed, then renamed over
// the old file, so a crash leaves either the old or the new file whole.
// Folders are made owner-only (0700).
//
// A file that more than one process changes (the window and the background
// instance, the command line) is changed under a FileLock: take the lock,
// read the file again, apply the change to what was read, write it, release.
// The lock sits on a separate file beside it (name + ".lock") because the
// file itself is replaced by rename: a lock on it would stay on the old copy
// while the next writer locks the new one. The lock files stay in place;
// removing one while another process waits on it would split the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <utility>

#include "base/error.h"

namespace tazu {

namespace fs = std::filesystem;

// The errors of readFile for a file that does not exist or is too large.
inline constexpr ErrorTag kNotExist{"file does not exist"};
inline constexpr ErrorTag kTooLarge{"file too large"};
// Reads a whole file. A missing file fails with kNotExist, a file larger than
// `maxBytes` with kTooLarge; both texts name the path ("<path>: file too large").
Result<std::string> readFile(const fs::path& path, size_t maxBytes = 16u << 20);

// Creates `dir` and its missing parents with mode 0700.
Status makeDirs(const fs::path& dir);

// Writes `data` to path + ".new" (mode 0600, flushed to disk), then renames it
// over `path`. The folder is created first (0700).
Status writeFileAtomic(const fs::path& path, std::string_view data);

// Writes `data` to `path` directly with mode 0600 (no ".new" step).
Status writeFileDirect(const fs::path& path, std::string_view data);

// An exclusive lock on `file` + ".lock" (made 0600, with the folder, when
// missing). It is an open-file-description lock: two FileLocks exclude each
// other whether they are in one process or two, and the system releases it
// when the process ends however it ends.
class FileLock {
 public:
  // Waits until the lock is free and takes it.
  static Result<FileLock> take(const fs::path& file);

  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What tells one version of a file from the next: every atomic replacement
// makes a new file, so its inode, size or change time differ.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path` now; nothing when it is missing or cannot be examined.
std::optional<FileStamp> fileStamp(const fs::path& path);

// "$XDG_CONFIG_HOME/Tazu Remote", or "~/.config/Tazu Remote", created 0700.
Result<fs::path> settingsDir();

// The running program's own file, symbolic links resolved.
Result<fs::path> programPath();

// Text of the C library error `err` for an operation on `path`:
// "open /x/y: No such file or directory".
std::string sysError(std::string_view op, const fs::path& path, int err);

}  // namespace tazu
