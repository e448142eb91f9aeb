// Text helpers: trimming, code points, UTF-8 repair and quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tazu {

// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trimSpace(std::string_view s);
// Trims Unicode white space (ASCII white space, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trimUnicodeSpace(std::string_view s);
// Number of code points of valid UTF-8 text (each invalid byte counts as one).
size_t codePoints(std::string_view s);
// The first `n` code points of `s`.
std::string_view firstCodePoints(std::string_view s, size_t n);
// `s` with every invalid UTF-8 sequence removed.
std::string dropInvalidUtf8(std::string_view s);
bool validUtf8(std::string_view s);
// The text in double quotes with quotes, backslashes and control characters
// escaped by backslash sequences (\", \\, \n, \t, \r, \xNN, \u00NN): the %q form.
std::string quote(std::string_view s);
// Decodes the UTF-8 sequence at s[i] into `cp`; returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong, surrogate, too short).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void appendUtf8(char32_t cp, std::string& out);
// ASCII lower case.
std::string lowerAscii(std::string_view s);

}  // namespace tazu
