// Facts about this computer.
#pragma once

#include <string>

namespace tazu {

// The computer's host name as the system reports it; empty when that fails.
std::string hostName();

}  // namespace tazu
