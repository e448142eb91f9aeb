// The clipboard of GNOME on Wayland (see board.cpp).
#pragma once

#include <memory>

#include "base/error.h"
#include "clipboard/clipboard.h"

namespace tazu::clipboard::mutter {

// The clipboard through the remote-desktop session capture and input share.
Result<std::unique_ptr<Board>> openBoard();

}  // namespace tazu::clipboard::mutter
