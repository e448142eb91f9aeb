/*
 * Keeps the accepted company file both on disk and in memory. Start and Keep hold keepMu_
 * throughout and meet in keepLocked, which verifies, compares keys, writes the disk and then
 * replaces the copy in memory. Readers take only mu_, so they do not wait for file access.
 */
#include "company/settings.h"

#include "base/files.h"

namespace tazu::company {
namespace {

// The kept file; a missing one is empty settings.
Result<File> loadKept(const std::filesystem::path& dir) {
  auto f = ReadFile(dir / kKeptName);
  if (!f && f.error().is(kNotExist)) return File{};
  return f;
}

// The caller must hold keepMu_. Start calls this rather than Keep because that mutex cannot be
// locked twice by one thread.
Status keepLocked(std::shared_mutex& mu, File& current, const std::filesystem::path& dir,
                  bool replace, const File& file) {
  if (auto st = file.Verify(); !st) return st;
  auto kept = loadKept(dir);
  if (kept && !kept->TunnelDomain.empty() && !replace && !kept->SameKey(file))
    return fail(kOtherServer);
  // Disk comes before memory: if the write fails, the current settings stay unchanged.
  if (auto st = writeFileAtomic(dir / kKeptName, file.Marshal()); !st) return st;
  std::unique_lock lock(mu);
  current = file;
  return ok();
}

}  // namespace

File ServerSettings::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::string ServerSettings::SignalURL() const {
  constexpr std::string_view kHttps = "https://";
  std::string api = Current().API;
  if (!api.starts_with(kHttps)) return {};
  return "wss://" + api.substr(kHttps.size()) + "/remote/signal";
}

Status ServerSettings::Keep(const std::filesystem::path& dir, bool replace, const File& file) {
  std::lock_guard serial(keepMu_);
  return keepLocked(mu_, current_, dir, replace, file);
}

Status ServerSettings::Start(const std::filesystem::path& dir,
                             const std::vector<std::filesystem::path>& places) {
  std::lock_guard serial(keepMu_);
  auto kept = loadKept(dir);
  if (!kept) return fail(kept.error());
  {
    // The inner scope releases mu_ before keepLocked locks it again.
    std::unique_lock lock(mu_);
    current_ = std::move(*kept);
  }
  for (const auto& place : places) {
    auto f = ReadFile(place);
    if (!f) {
      if (f.error().is(kNotExist)) continue;
      return fail(f.error());
    }
    // The first file found ends the search, even when it is refused; the kept settings then remain
    // current.
    return keepLocked(mu_, current_, dir, false, *f);
  }
  return ok();
}

std::vector<std::filesystem::path> Places() {
  auto self = programPath();
  if (!self) return {};
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*self, ec);
  if (ec) resolved = *self;
  return {resolved.parent_path() / kBesideName};
}

}  // namespace tazu::company
