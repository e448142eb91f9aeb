/*
 * Converts between BGRA frames in memory and PNG files through libpng's simplified png_image
 * interface. Writing packs the pixels, encodes them to a temporary file, then flushes, syncs,
 * closes and renames it, in that order. Reading takes the header first, because its size
 * determines the pixel buffer that the second libpng call fills.
 */
#include "app/png.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"

namespace tazu::app {
namespace {

Error fileError(const std::filesystem::path& path, std::string_view reason) {
  return Error(path.string() + ": " + std::string(reason));
}

}  // namespace

Status writePNG(const std::filesystem::path& path, const capture::Frame& pic) {
  // Rows may be padded, so Stride can exceed Width * 4, and Pix must hold the padding of the last
  // row too: 2x3 pixels with a stride of 12 need 36 bytes.
  if (pic.Width <= 0 || pic.Height <= 0 || pic.Stride < pic.Width * 4 ||
      pic.Pix.size() < static_cast<size_t>(pic.Stride) * static_cast<size_t>(pic.Height))
    return fail(fileError(path, "no picture to write"));

  // Rows of B, G, R without the alpha byte, which is always opaque.
  const size_t w = static_cast<size_t>(pic.Width), h = static_cast<size_t>(pic.Height);
  std::vector<uint8_t> bgr(w * h * 3);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = pic.Pix.data() + y * static_cast<size_t>(pic.Stride);
    uint8_t* dst = bgr.data() + y * w * 3;
    for (size_t x = 0; x < w; ++x) {
      dst[x * 3 + 0] = src[x * 4 + 0];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }

  // A fresh name beside the target; mode 0666 less the umask, as for any
  // file a user asks a program to write.
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + randomHex(6);
  // O_EXCL fails on a name already taken, so no other file is overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error(sysError("create", path, errno)));
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // Saved first, since close and unlink can change errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error(sysError("write", path, err)));
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_BGR;
  const bool written = png_image_write_to_stdio(&image, f, 0, bgr.data(), 0, nullptr) != 0;
  std::string pngError = written ? "" : image.message;
  png_image_free(&image);
  int err = 0;
  // fflush must come before fsync, which sees only what has left the stdio buffer.
  if (written && (std::fflush(f) != 0 || ::fsync(fileno(f)) != 0)) err = errno;
  // Closes on failure too, but an earlier error is the one reported.
  if (std::fclose(f) != 0 && written && err == 0) err = errno;
  if (!written || err != 0) {
    ::unlink(tmp.c_str());
    if (!written) return fail(fileError(path, pngError.empty() ? "could not write the picture" : pngError));
    return fail(Error(sysError("write", path, err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(Error(sysError("write", path, err)));
  }
  return ok();
}

Result<capture::Frame> readPNG(const std::filesystem::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return fail(fileError(path, image.message));
  // Must be set before PNG_IMAGE_SIZE, which depends on it: 10x5 pixels at four bytes each give
  // 200. Files without alpha come out opaque.
  image.format = PNG_FORMAT_BGRA;
  capture::Frame out;
  out.Width = static_cast<int>(image.width);
  out.Height = static_cast<int>(image.height);
  out.Stride = out.Width * 4;
  out.Pix.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.Pix.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail(fileError(path, msg));
  }
  return out;
}

}  // namespace tazu::app
