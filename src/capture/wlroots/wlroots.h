// Capture on wlroots desktops (sway and its kin), through the compositor's
// own protocols: outputs from wl_output and xdg_output, pictures from
// zwlr_screencopy_manager_v1.
//
// Monitors: one per output. ID is the output's name ("HEADLESS-1"), the
// position and size are the output's rectangle in the layout (logical
// pixels: on a scaled output the pictures are larger than Width x Height).
// The first output the compositor announces is the primary: the protocols
// have no notion of one. Names number the outputs by position, as on X11.
//
// Pictures: see sources.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"
#include "capture/wlroots/wayland.h"

namespace tazu::capture::wlroots {

// The outputs of `conn` as monitors, in position order (primary not moved).
std::vector<Display> monitorsOf(const Conn& conn);
// The monitors of `display` (empty: $WAYLAND_DISPLAY), in position order.
Result<std::vector<Display>> listMonitors(const std::string& display = {});

// A change-driven source on the output named `d.ID` of `display`.
Result<std::unique_ptr<Source>> open(const Display& d, const OpenOptions& opts, const std::string& display = {});

// The error for an output that does not exist (any more); the same text as
// on X11.
Error noMonitor(const std::string& id);

}  // namespace tazu::capture::wlroots
