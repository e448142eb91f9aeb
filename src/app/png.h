// Pictures written as PNG files (8-bit RGB, no alpha).
#pragma once

#include <filesystem>

#include "base/error.h"
#include "capture/capture.h"

namespace tazu::app {

// Writes the BGRA picture `pic` to `path` as a PNG. The file is first written
// under a temporary name beside it and then renamed, so an existing file is
// replaced only by a whole picture and a failure leaves it as it was.
// Errors name the file: "<path>: <reason>".
Status writePNG(const std::filesystem::path& path, const capture::Frame& pic);

// Reads a PNG written by writePNG (or any 8-bit RGB or RGBA PNG) as BGRA.
Result<capture::Frame> readPNG(const std::filesystem::path& path);

}  // namespace tazu::app
