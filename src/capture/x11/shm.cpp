// Shared memory between the X server and the change-driven source.
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "capture/x11/x11.h"

namespace tazu::capture::x11 {

namespace {
Error sysFail(const char* what, int err) {
  return Error(std::string("capture: ") + what + ": " + std::strerror(err));
}
}  // namespace

Status ShmImage::reserve(xcb_connection_t* c, size_t bytes) {
  // A shrink from 1280x480 to 640x480 keeps the 2457600-byte block, and growing back reuses it; a
  // larger request drops the old block and its contents first.
  if (bytes <= size_ && mem_) return ok();
  reset();
  c_ = c;
  // mmap() rejects a length of zero, so the block holds at least one pixel.
  bytes = std::max<size_t>(bytes, 4);
  int fd = ::memfd_create("tazu-capture", MFD_CLOEXEC);
  if (fd < 0) return fail(sysFail("memfd_create", errno));
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    // close() may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return fail(sysFail("shared memory", e));
  }
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    return fail(sysFail("shared memory", e));
  }
  mem_ = static_cast<uint8_t*>(mem);
  size_ = bytes;
  seg_ = xcb_generate_id(c);
  // XCB sends the descriptor and closes it; the mapping stays ours.
  auto cookie = xcb_shm_attach_fd_checked(c, seg_, fd, 0);
  // Waiting here bounds the check below; on failure the cookie is discarded so XCB doesn't keep
  // its late result.
  if (auto st = settle(c); !st) {
    xcb_discard_reply(c, cookie.sequence);
    seg_ = 0;
    reset();
    return st;
  }
  auto* err = xcb_request_check(c, cookie);
  if (err) {
    std::free(err);
    // The refused ID names nothing on the server; zero makes reset() unmap without sending a
    // detach.
    seg_ = 0;
    reset();
    return fail("capture: the X server would not share memory");
  }
  return ok();
}

Status ShmImage::get(xcb_connection_t* c, xcb_window_t root, const Rect& r) {
  // The copy starts at offset 0, overwriting the previous one, and needs r.w * r.h * 4 bytes
  // reserved.
  auto cookie = xcb_shm_get_image(c, root, static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                                  static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
  xcb_generic_error_t* err = nullptr;
  auto* reply = awaitReply<xcb_shm_get_image_reply_t>(c, cookie, &err);
  std::free(err);
  if (!reply) {
    if (xcb_connection_has_error(c)) return fail("capture: lost the connection to the X display");
    return fail("capture: the X server would not copy the screen");
  }
  // The reply holds only metadata; the pixels are already in the block.
  std::free(reply);
  return ok();
}

void ShmImage::reset() {
  if (seg_ && c_ && !xcb_connection_has_error(c_)) xcb_shm_detach(c_, seg_);
  // munmap() needs the old size_, so the fields are cleared afterwards, which also makes a second
  // reset() harmless.
  if (mem_) ::munmap(mem_, size_);
  mem_ = nullptr;
  size_ = 0;
  seg_ = 0;
}

}  // namespace tazu::capture::x11
