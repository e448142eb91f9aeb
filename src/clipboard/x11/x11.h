// The X11 clipboard: the CLIPBOARD selection (see board.cpp).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "clipboard/clipboard.h"

namespace tazu::clipboard::x11 {

// A connection of its own to `display`, or to $DISPLAY when it is empty.
Result<std::unique_ptr<Board>> openBoard(const std::string& display);

}  // namespace tazu::clipboard::x11
