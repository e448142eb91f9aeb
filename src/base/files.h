// Files of the settings directory.
//
// Everything the program keeps is replaced atomically: written to the name
// plus ".new" with owner-only permissions (0600), flushed, then renamed over
// the old file, so a crash leaves either the old or the new file whole.
// Folders are made owner-only (0700).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tazu {

namespace fs = std::filesystem;

// The error of readFile for a file that does not exist.
inline constexpr ErrorTag kNotExist{"file does not exist"};

// Reads a whole file. A missing file fails with kNotExist (its text names the
// path); a file larger than `maxBytes` fails with "<path>: file too large".
Result<std::string> readFile(const fs::path& path, size_t maxBytes = 16u << 20);

// Creates `dir` and its missing parents with mode 0700.
Status makeDirs(const fs::path& dir);

// Writes `data` to path + ".new" (mode 0600, flushed to disk), then renames it
// over `path`. The folder is created first (0700).
Status writeFileAtomic(const fs::path& path, std::string_view data);

// Writes `data` to `path` directly with mode 0600 (no ".new" step).
Status writeFileDirect(const fs::path& path, std::string_view data);

// "$XDG_CONFIG_HOME/Tazu Remote", or "~/.config/Tazu Remote", created 0700.
Result<fs::path> settingsDir();

// The running program's own file, symbolic links resolved.
Result<fs::path> programPath();

// Text of the C library error `err` for an operation on `path`:
// "open /x/y: No such file or directory".
std::string sysError(std::string_view op, const fs::path& path, int err);

}  // namespace tazu
