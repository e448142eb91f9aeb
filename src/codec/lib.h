// Libraries loaded at run time.
//
// libvpx and OpenH264 are optional: the program does not link them but looks
// for them the first time an encoder of their kind is wanted. openLib tries
// the candidate names first as file-name patterns in the program's own
// folder (matches in name order, so "libvpx-1.so" is tried before
// "libvpx-8.so"), then, when allowed, as plain names through the system's
// library search (Debian installs libvpx.so.7 and libopenh264.so.7). The first
// file that loads is the library, even when it later turns out to lack an
// export: a library placed beside the program is never silently swapped for
// another one.
//
// A Library unloads its module when destroyed. The process-wide libraries of
// vpx.h and h264.h are made once and kept for the run.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tazu::codec {

// The loaders' error when no candidate loads.
inline constexpr std::string_view kNotAvailable = "codec: not available here";

class Library {
 public:
  explicit Library(void* handle, std::filesystem::path path)
      : h_(handle), path_(std::move(path)) {}
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The file that was loaded (for a system library, the name it was asked by).
  const std::filesystem::path& path() const { return path_; }

  // Looks up one export: "codec: <name> is missing: <reason>".
  Result<void*> sym(const char* name) const;

  // Fills every destination with its export's address, in the given order;
  // the first missing one fails as sym does and leaves the rest untouched.
  template <class... F>
  Status funcs(std::pair<const char*, F*>... wanted) const {
    Status st = ok();
    (void)((st = fill(wanted.first, wanted.second), st.has_value()) && ...);
    return st;
  }

 private:
  template <class F>
  Status fill(const char* name, F* dst) const {
    auto p = sym(name);
    if (!p) return fail(p.error());
    *dst = reinterpret_cast<F>(*p);
    return ok();
  }
  void* h_;
  std::filesystem::path path_;
};

// Where openLib looks.
struct LibPlaces {
  std::filesystem::path dir;  // the program's folder; empty: none
  bool system = true;         // then the system's library search
};

// The folder of the running program (empty when unknown).
std::filesystem::path programDir();

// The program's folder, then the system.
LibPlaces defaultPlaces();

// Loads the first candidate that loads (see above); fails with
// "codec: not available here".
Result<std::unique_ptr<Library>> openLib(std::span<const std::string_view> names,
                                         const LibPlaces& places);

}  // namespace tazu::codec
