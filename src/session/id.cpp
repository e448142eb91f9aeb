/*
 * Reduces an ID to its bare digits with one parser, which comparing and loading also go through,
 * so they agree on what is valid.
 */
#include "session/id.h"

#include "base/files.h"
#include "base/text.h"

namespace tazu::session {

Result<std::string> ParseID(std::string_view text) {
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '-') continue;
    // U+00A0 NO-BREAK SPACE is C2 A0 in UTF-8.
    if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      // Steps onto A0; the loop's own increment then moves past it.
      ++i;
      continue;
    }
    digits.push_back(c);
  }
  // The size is in bytes, so nine digits of another script, at two or more bytes each, already
  // fail here.
  if (digits.size() != 9 || digits[0] < '1' || digits[0] > '9') return fail(Error(std::string(kBadID)));
  for (char c : digits)
    if (c < '0' || c > '9') return fail(Error(std::string(kBadID)));
  return digits;
}

bool sameID(std::string_view a, std::string_view b) {
  auto x = ParseID(a);
  auto y = ParseID(b);
  return x && y && *x == *y;
}

std::string LoadID(const std::filesystem::path& dir) {
  auto data = readFile(dir / "id.txt", 4096);
  if (!data) return {};
  auto id = ParseID(trimSpace(*data));
  return id ? *id : std::string();
}

Status SaveID(const std::filesystem::path& dir, std::string_view id) {
  if (LoadID(dir) == id) return ok();
  std::string data(id);
  data += '\n';
  return writeFileDirect(dir / "id.txt", data);
}

}  // namespace tazu::session
