// A scratch folder of one fuzzing process for targets whose parser reads a
// file: each input is written to a file in it before the parser runs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace tazu::fuzz {

inline const std::filesystem::path& scratchDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tazu-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) __builtin_trap();
    std::filesystem::path p = tmpl;
    // Removed when the fuzzing process ends normally.
    static struct Remover {
      std::filesystem::path p;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } remover{p};
    return p;
  }();
  return dir;
}

// Writes the input to `name` in the scratch folder and returns its path.
inline std::filesystem::path writeInput(const char* name, const uint8_t* data, size_t size) {
  std::filesystem::path p = scratchDir() / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) __builtin_trap();
  return p;
}

}  // namespace tazu::fuzz
