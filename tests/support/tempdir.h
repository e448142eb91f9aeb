// A temporary folder removed with everything in it when the fixture dies.
#pragma once

#include <filesystem>
#include <string>

namespace tazu::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file (empty when missing); for assertions.
std::string slurp(const std::filesystem::path& p);
// Writes a whole file, creating folders; for fixtures.
void spit(const std::filesystem::path& p, const std::string& data);

}  // namespace tazu::test
