// X authority files: the cookies an X client shows a display to be let in.
//
// The file is a list of entries: family (16-bit, big-endian), then address,
// display number, authorisation name and data, each as a 16-bit big-endian
// length and that many bytes. A local display ":N" takes an entry of the
// local family whose address is this computer's host name, or one of the
// wild family, whose number is N, with the name MIT-MAGIC-COOKIE-1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tazu::service {

inline constexpr uint16_t kXAuthLocal = 256;
inline constexpr uint16_t kXAuthWild = 65535;
inline constexpr std::string_view kMagicCookie = "MIT-MAGIC-COOKIE-1";
inline constexpr off_t kMaxXAuthFile = 1 << 20;

struct XAuthEntry {
  uint16_t family = 0;
  std::string address, number, name, data;
  bool operator==(const XAuthEntry&) const = default;
};

// The whole entries of `file`; a cut-off entry at the end is left out.
std::vector<XAuthEntry> parseXAuth(std::string_view file);

// The display number of a local display name (":0", ":1.0", "unix:2");
// an error for a display on another host.
Result<std::string> displayNumber(std::string_view display);

// The cookie for local display `number` on the computer named `host`.
std::optional<XAuthEntry> findCookie(const std::vector<XAuthEntry>& entries, std::string_view number,
                                     std::string_view host);

// The cookie for `display` from the X authority file `file`, named by the
// environment of `owner`'s session and read as root. So it is read in a
// process of its own as `owner` (with the user's groups), the path must have
// no link anywhere, and the file must be a regular file of `owner`'s: a
// user can show root nothing that user can't read, and nothing of anyone
// else's. None when `file` is empty.
// The whole of `file` (at most kMaxXAuthFile bytes), read as user `uid` as
// cookieFor describes.
Result<std::string> readAsUser(const std::filesystem::path& file, uid_t uid);

Result<std::optional<XAuthEntry>> cookieFor(const std::filesystem::path& file, std::string_view display,
                                             uid_t owner);

}  // namespace tazu::service
