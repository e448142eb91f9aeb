/*
 * Asks the system for the host name and raises the descriptor limit, reporting failure as an empty
 * string or 0 rather than an Error.
 */
#include "base/host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>

namespace tazu {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so the text is terminated even when the name fills the buffer.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

unsigned long raiseFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    // If the raise is refused, l keeps the old limit, which is then returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return static_cast<unsigned long>(l.rlim_cur);
}

}  // namespace tazu
