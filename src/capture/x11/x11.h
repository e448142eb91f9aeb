// The X11 side of capture, shared by monitor listing and both sources.
//
// Everything here talks XCB: errors come back with the request that caused
// them instead of through Xlib's process-wide error handler, which other
// packages (input, clipboard) may set for their own connections.
//
// A Conn is one connection to $DISPLAY. It is used by one thread at a time:
// Displays() makes a short-lived one, every source owns its own.
//
// No call here waits on the server for longer than kReplyLimit. A server
// that another client has grabbed (a screen locker, a window manager
// dragging a window) serves nobody else, not even a new connection; capture
// then fails like a server that went away, and whoever waits for it (a
// session that is ending) is never held for longer than that.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"

namespace tazu::capture::x11 {

// A rectangle in root-window pixels.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};
Rect intersect(const Rect& a, const Rect& b);
inline Rect rectOf(const Display& d) { return {d.X, d.Y, d.Width, d.Height}; }

// The ID of the one monitor reported when the server has no RandR monitors.
inline constexpr std::string_view kWholeScreenID = "screen";

// The longest wait for the X server: for its greeting and for each reply.
inline constexpr std::chrono::milliseconds kReplyLimit{1000};

// Waits at most kReplyLimit for the reply to request `sequence` (flushing
// what is queued first). Null when the request failed (its error in *err
// when given, else freed), the connection broke, or the time ran out (the
// late reply is then thrown away when it comes).
void* awaitReply(xcb_connection_t* c, unsigned int sequence, xcb_generic_error_t** err);
template <class T, class Cookie>
T* awaitReply(xcb_connection_t* c, Cookie cookie, xcb_generic_error_t** err = nullptr) {
  return static_cast<T*>(awaitReply(c, cookie.sequence, err));
}
// Waits at most kReplyLimit until the server has handled every request sent
// so far, so that xcb_request_check on a checked request returns at once.
Status settle(xcb_connection_t* c);

class Conn {
 public:
  // Connects to $DISPLAY (screen number included). A missing variable or an
  // unreachable server is a clear error. A local display's greeting is
  // waited for at most kReplyLimit; a display on another host is reached the
  // library's own way, without that limit.
  static Result<Conn> open();

  xcb_connection_t* get() const { return c_.get(); }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t& screen() const { return *screen_; }
  // Whether RandR 1.5 monitors are available (asked once per connection).
  bool hasMonitors();
  // Fails once the connection broke (the server went away) or was closed.
  Status alive() const;
  // Disconnects; alive() fails from then on.
  void close() { c_.reset(); }
  // Fails unless root-window pixels are 32-bit little-endian B, G, R, X —
  // the only layout the sources copy without conversion.
  Status checkPixelFormat() const;
  // The root window's current size (the setup data keeps the size at connect).
  Result<Rect> rootRect() const;

 private:
  struct Closer {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  std::unique_ptr<xcb_connection_t, Closer> c_;
  const xcb_screen_t* screen_ = nullptr;  // points into the connection's setup data
  std::optional<bool> monitors_;
};

// The monitors in enumeration order — left to right, then top to bottom —
// named "Screen %d" by that order; the primary is not moved. Without RandR
// 1.5 the whole screen is one primary monitor with the ID kWholeScreenID.
Result<std::vector<Display>> listMonitors(Conn& conn);

// The current state of the monitor `id`, or nothing when it is gone.
Result<std::optional<Display>> findMonitor(Conn& conn, const std::string& id);

// The error for a monitor that does not exist (any more).
Error noMonitor(const std::string& id);

// Opens the change-driven source, or the paced one when the server lacks
// what the first needs (or opts ask for it).
Result<std::unique_ptr<Source>> open(const Display& d, const OpenOptions& opts);

// A shared-memory block the server copies screen areas into: a memfd handed
// over with SHM 1.2, so no System V segment can outlive a crash. Tied to the
// connection given to reserve(), which must outlive it.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { reset(); }

  // Makes room for `bytes`; keeps the block when it is big enough already.
  Status reserve(xcb_connection_t* c, size_t bytes);
  // Copies `r` (root coordinates) of `root` into the block, rows packed.
  Status get(xcb_connection_t* c, xcb_window_t root, const Rect& r);
  const uint8_t* data() const { return mem_; }
  // Detaches and unmaps the block.
  void reset();

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t seg_ = 0;  // the server's name for the block
  uint8_t* mem_ = nullptr;
  size_t size_ = 0;
};

// Copies a packed BGRX block of `r.w` x `r.h` pixels into `f` at (r.x, r.y)
// (picture coordinates), setting alpha to 255.
void blit(Frame& f, const uint8_t* src, const Rect& r);
// Makes `f` a w x h picture; the buffer only grows. With `black` every pixel
// becomes opaque black (for parts of a monitor that lie outside the screen).
void resize(Frame& f, int w, int h, bool black);

}  // namespace tazu::capture::x11
