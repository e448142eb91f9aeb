/*
 * Reads the host name into a zeroed buffer that stays null-terminated.
 */
#include "base/host.h"

#include <unistd.h>

#include <climits>

namespace tazu {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace tazu
