/*
 * Finds and opens a shared library by trying candidate names in two places, and looks up its
 * exports. openLib walks the program's folder first and the system search second, and the first
 * handle that opens passes to a Library, which closes it on destruction.
 */
#include "codec/lib.h"

#include <dlfcn.h>
#include <fnmatch.h>

#include <algorithm>
#include <vector>

#include "base/files.h"

namespace tazu::codec {

namespace fs = std::filesystem;

Library::~Library() {
  if (h_) dlclose(h_);
}

Result<void*> Library::sym(const char* name) const {
  dlerror();  // clear a stale message
  void* p = dlsym(h_, name);
  if (p) return p;
  // dlerror gives null when the symbol exists but its address is null, hence the fallback text.
  const char* why = dlerror();
  return fail(Error("codec: " + std::string(name) + " is missing: " +
                    (why ? std::string(why) : std::string("null address"))));
}

fs::path programDir() {
  auto p = programPath();
  if (!p) return {};
  return p->parent_path();
}

LibPlaces defaultPlaces() { return {programDir(), true}; }

namespace {

// RTLD_NOW resolves symbols at once, so a library with unmet dependencies fails here and openLib
// moves on to the next candidate.
void* tryOpen(const char* what) { return dlopen(what, RTLD_NOW | RTLD_LOCAL); }

// The regular files of `dir` whose names match `pattern`, in name order.
std::vector<fs::path> matching(const fs::path& dir, std::string_view pattern) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  std::string pat(pattern);
  // A missing or unreadable folder sets ec, so the result is simply empty.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (fnmatch(pat.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    if (!it->is_regular_file(ec)) continue;
    found.push_back(it->path());
  }
  // Directory order is unspecified. Names compare as text, so "x-10.so" comes before "x-9.so".
  std::ranges::sort(found, [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return found;
}

bool isPattern(std::string_view name) { return name.find_first_of("*?[") != name.npos; }

}  // namespace

Result<std::unique_ptr<Library>> openLib(std::span<const std::string_view> names,
                                         const LibPlaces& places) {
  if (!places.dir.empty()) {
    for (auto name : names) {
      for (const auto& path : matching(places.dir, name)) {
        if (void* h = tryOpen(path.c_str())) return std::make_unique<Library>(h, path);
      }
    }
  }
  if (places.system) {
    // A plain name (no slash) makes dlopen search the system's library folders.
    for (auto name : names) {
      if (isPattern(name)) continue;
      std::string n(name);
      if (void* h = tryOpen(n.c_str())) return std::make_unique<Library>(h, n);
    }
  }
  return fail(Error(std::string(kNotAvailable)));
}

}  // namespace tazu::codec
