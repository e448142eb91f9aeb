// Facts about this computer.
#pragma once

#include <string>

namespace tazu {

// The computer's host name as the system reports it; empty when that fails.
std::string hostName();

// Raises this process's soft limit of open descriptors to its hard limit.
// The program holds many (peer links, captures, the media relay's
// connections); the usual soft limit of 1024 is a default for programs
// that do not, and reaching it makes libraries fail in ways that end the
// process. Returns the soft limit in force afterwards (0 when unknown).
unsigned long raiseFileLimit();

}  // namespace tazu
