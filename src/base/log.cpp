/*
 * Builds the complete line before taking the mutex, then writes and flushes it in one go, so
 * threads' lines do not mix.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/time.h"

namespace tazu {

void logLine(std::string_view message) {
  static std::mutex mu;
  std::string line = formatLogStamp(Clock::real().wall());
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard g(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tazu
