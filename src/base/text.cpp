/*
 * Walks byte strings as UTF-8 and trims, counts, cuts, repairs or quotes them. decodeUtf8 is the
 * one place that judges validity: the code point loops call it at each position and treat a length
 * of 0 as a bad byte, to be counted, dropped, escaped or stopped at. The functions that return a
 * view point into the caller's text, so that text must outlive the result.
 */
#include "base/text.h"

#include <cstdint>

namespace tazu {

// The lead byte gives the length and the first bits; each following byte adds six more. E2 82 AC
// starts with 2, becomes 0x82 and ends as U+20AC. i must be below s.size(), since the first byte
// is read unchecked, and cp may hold a partial value when 0 is returned.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  // From the front: skip whole space code points.
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = decodeUtf8(s, start, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the back: find the start of the last code point each time.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    // A stray continuation byte after a space ends the trim: in 20 80 the space decodes with
    // length 1, but two bytes remain.
    if (n == 0 || i + n != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

size_t codePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    // A bad byte still moves on by one, or the loop would not end.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp;
    size_t len = decodeUtf8(s, i, cp);
    i += len ? len : 1;
  }
  return s.substr(0, i);
}

std::string dropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      // Only one byte goes, so what follows gets its own chance: E2 82 41 loses the first two and
      // keeps the A.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      // Two hex digits, high half first: byte FF becomes \xff.
      uint8_t b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short form, such as 1B, which becomes \x1b.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out.push_back(digits[cp >> 4]);
          out.push_back(digits[cp & 15]);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tazu
