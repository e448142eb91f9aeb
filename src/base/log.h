// The program's only log: one line to standard error, stamped with the local
// date and time ("2026/12/15 09:30:00 message"). Used for fatal start-up
// failures and the one start-up warning; never for secrets.
#pragma once

#include <string_view>

namespace tazu {

void logLine(std::string_view message);

}  // namespace tazu
