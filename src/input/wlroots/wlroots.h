// The wlroots backend of the injector: a virtual pointer
// (zwlr_virtual_pointer_v1) and a virtual keyboard (zwp_virtual_keyboard_v1)
// on a Wayland connection of their own.
//
// Positions are layout pixels: the pointer moves with motion_absolute over
// the box around every output. The keyboard carries a keymap we upload —
// the seat's own when a real keyboard gives one, else the one xkbcommon
// builds from the XKB_DEFAULT_* variables (US English without them) — and
// the modifiers we work out ourselves with an xkb_state, since the
// compositor does not derive them from the keys. Text is typed with the
// keymap's keys and exact modifiers; characters it lacks go through a
// temporary keymap with spare key codes added, uploaded for the text and
// replaced by the usual one after it (the events of one connection reach
// clients in order, so no client reads a key with the wrong map).
//
// The devices are shared: every backend open on the same display uses the
// same pair, and they go when the last backend closes. The seat has its
// pointer and keyboard only while a device exists, so a host that replaces
// its injector (another monitor shown) opens the new one before closing the
// old, and the devices live as long as the session.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "input/input.h"

namespace tazu::input::wlroots {

// Connects to `display` (empty: $WAYLAND_DISPLAY); fails when there is no
// compositor or it lacks the virtual pointer or keyboard.
Result<std::unique_ptr<Backend>> openBackend(const std::string& display = {});

}  // namespace tazu::input::wlroots
