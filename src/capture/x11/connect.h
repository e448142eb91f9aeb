// Connecting to an X display, for every package that talks to one.
#pragma once

#include <xcb/xcb.h>

namespace tazu::capture::x11 {

// Connects to X display `name` (not null) and sets *screen, when given, to
// its screen number. Like xcb_connect it never returns null: check
// xcb_connection_has_error. The X authority file is read under one lock for
// the whole program, since libXau keeps the file's name in a static buffer
// of its own without a guard and every connect reads it. A local display's
// greeting is waited for at most kReplyLimit (x11.h); a display on another
// host is reached the library's own way, without that limit.
xcb_connection_t* connectDisplay(const char* name, int* screen);

}  // namespace tazu::capture::x11
