// The clipboard of a wlroots desktop (see board.cpp).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "clipboard/clipboard.h"

namespace tazu::clipboard::wlroots {

// The seat's clipboard on `display` (empty: $WAYLAND_DISPLAY), through a
// connection of its own; fails without a compositor that offers data control.
Result<std::unique_ptr<Board>> openBoard(const std::string& display = {});

}  // namespace tazu::clipboard::wlroots
