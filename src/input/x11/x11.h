// The X11 backend of the injector: XTEST fake input on a connection of its
// own. Key codes are the key table's evdev codes + 8; the wheel is buttons
// 4/5 (up/down) and 6/7 (left/right); text is typed by mapping characters
// onto spare key codes for the time of the injector (see backend.cpp).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "input/input.h"

namespace tazu::input::x11 {

// Connects to `display` (":<n>"), or to $DISPLAY when it is empty; fails when
// there is no X server or it lacks XTEST.
Result<std::unique_ptr<Backend>> openBackend(const std::string& display = {});

// The keysym that types code point `cp` (Latin-1 directly, control keys for
// line feed, tab and backspace, the Unicode keysym range for the rest), or 0
// for a control character that types nothing.
uint32_t keysymFor(char32_t cp);

}  // namespace tazu::input::x11
