// The window instance: one window per user and settings folder showing the
// page, with the application behind it.
#pragma once

#include "app/cli.h"

namespace tazu::window {

// Runs the window instance for the command `c` (its automation flag) and
// returns the exit status: 0 after the window closed, or when another
// window of this user was brought to the front instead; 1 with the fatal
// line written when the window can't start (and, when the application
// itself refuses to start, the same sentence shown in a message box until
// the user closes it).
int runWindow(const app::Command& c);

}  // namespace tazu::window
