/*
 * Lower-cases text by binary search in a table of code-point runs. lowerUnicode decodes a code
 * point, maps it with lowerCodePoint and encodes the result again; the search needs kRuns in
 * ascending order of first.
 */
#include "book/lower.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace tazu::book {
namespace {

struct Run {
  char32_t first, last;
  int32_t delta;
  uint32_t stride;  // 1: every code point of the run; 2: every other one
};

constexpr Run kRuns[] = {
#include "book/lower_table.inc"
};

}  // namespace

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last run starting at or before c.
  auto it = std::upper_bound(std::begin(kRuns), std::end(kRuns), c,
                             [](char32_t v, const Run& r) { return v < r.first; });
  if (it == std::begin(kRuns)) return c;
  const Run& r = *std::prev(it);
  // In a stride-2 run from 0x100, 0x102 gets the delta and 0x101 comes back as it is.
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      // Takes one byte only, so decoding resumes at the very next one.
      out.push_back(s[i++]);
      continue;
    }
    appendUtf8(lowerCodePoint(cp), out);
    i += n;
  }
  return out;
}

}  // namespace tazu::book
