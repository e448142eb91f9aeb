// Times as text.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tazu {

// RFC 3339 in the local time zone with fractional seconds (up to nine
// digits, trailing zeros dropped, none when zero) and the local offset:
// "2026-12-15T09:30:00.123+01:00" (or "Z" when the offset is zero).
std::string formatRFC3339(WallTime t);
// Parses RFC 3339 text with or without fractional seconds, offset or "Z".
Result<WallTime> parseRFC3339(std::string_view text);
// The log stamp "2026/12/15 09:30:00" in local time.
std::string formatLogStamp(WallTime t);

}  // namespace tazu
