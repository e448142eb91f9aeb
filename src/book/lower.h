// Lower-casing of names for sorting.
//
// Unicode's simple lower-case mapping (one code point to one code point) for
// every script that has case: Latin, Greek, Cyrillic, Armenian, Georgian,
// Cherokee, Glagolitic, Deseret, full-width Latin and the others. The table
// is generated from the Unicode data by make_lower_table.py. "İ" (U+0130)
// maps to "i"; the final-sigma rule is not applied ("Σ" is always "σ"), so
// a name sorts the same wherever it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tazu::book {

// The lower-case form of one code point (the code point itself when it has none).
char32_t lowerCodePoint(char32_t c);
// `s` with every code point lower-cased; bytes that are not valid UTF-8 are
// copied as they are.
std::string lowerUnicode(std::string_view s);

}  // namespace tazu::book
