// Another X client for tests: puts coloured rectangles (override-redirect
// windows) on a display, moves, paints into and removes them. Every call
// returns after the X server has carried it out.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tazu::test {

class Painter {
 public:
  // Connects to `display` (":<n>"); throws std::runtime_error when it can't.
  explicit Painter(const std::string& display);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // A mapped window at root position (x, y) filled with `rgb` (0xRRGGBB).
  xcb_window_t show(int x, int y, int w, int h, uint32_t rgb);
  void move(xcb_window_t win, int x, int y);
  // Paints a rectangle inside `win` (window coordinates).
  void fill(xcb_window_t win, int x, int y, int w, int h, uint32_t rgb);
  // Writes one line of Latin-1 text (at most 255 bytes) in a core X font
  // ("fixed" is built into every X server) in `rgb` on `background`; (x, y)
  // is the start of the baseline. Throws std::runtime_error for an unknown font.
  void text(xcb_window_t win, int x, int y, std::string_view line, uint32_t rgb, uint32_t background,
            const std::string& font = "fixed");
  void destroy(xcb_window_t win);
  // Holds the server for this client alone: until ungrab(), the requests of
  // every other client wait (their events still reach them).
  void grab();
  void ungrab();

 private:
  // A round trip, so the server has done everything sent before.
  void sync();

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

}  // namespace tazu::test
