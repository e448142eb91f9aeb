// The Mutter backend of the injector: the remote-desktop session's Notify*
// calls, on the session capture shares (capture/mutter/mutter.h). Pointer
// positions go to the shown monitor's stream in that monitor's pixels; keys
// go by evdev code and the compositor derives the modifiers itself; text is
// typed by keysym. The secure attention sequence is Ctrl+Alt+Delete sent
// through the same session, since the desktop belongs to the compositor.
#pragma once

#include <memory>

#include "base/error.h"
#include "capture/capture.h"
#include "input/input.h"

namespace tazu::input::mutter {

// A backend whose positions are desktop pixels of `d` (which must be one of
// the session's monitors).
Result<std::unique_ptr<Backend>> openBackend(const capture::Display& d);

// Ctrl+Alt+Delete on `b`, which must come from openBackend.
Status secureAttention(Backend& b);

}  // namespace tazu::input::mutter
