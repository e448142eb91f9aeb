/*
 * Draws on an X display over its own XCB connection. Requests are only queued by XCB, so each
 * public drawing or grab method ends in sync(), which waits for the server. Apart from opening a
 * font, requests are sent unchecked: a bad window id does not make a method throw.
 */
#include "support/painter.h"

#include <cstdlib>
#include <stdexcept>

#include "capture/x11/connect.h"

namespace tazu::test {

Painter::Painter(const std::string& display) : c_(capture::x11::connectDisplay(display.c_str(), nullptr)) {
  // XCB hands back a connection object even when connecting failed, and it must still be released.
  // The destructor won't do it, since the constructor throws.
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    throw std::runtime_error("painter: no display " + display);
  }
  // The first screen of the display. The data belongs to the connection and must not be freed.
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
}

Painter::~Painter() { xcb_disconnect(c_); }

// rgb is used directly as a pixel value, which fits a root visual with 8 bits each in 0xRRGGBB
// order. Override-redirect keeps a window manager from moving or framing the window.
xcb_window_t Painter::show(int x, int y, int w, int h, uint32_t rgb) {
  xcb_window_t win = xcb_generate_id(c_);
  // Values must follow the order of the mask bits, lowest first: back pixel, then
  // override-redirect.
  uint32_t values[] = {rgb, 1};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c_, win);
  sync();
  return win;
}

void Painter::move(xcb_window_t win, int x, int y) {
  // Negative positions survive the cast: -5 is sent as 0xFFFFFFFB and the server reads it as -5
  // again.
  uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_configure_window(c_, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  sync();
}

// Paints over the window's contents without changing its background, so the server may lose the
// rectangle when that area is covered and exposed again.
void Painter::fill(xcb_window_t win, int x, int y, int w, int h, uint32_t rgb) {
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, win, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                    static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(c_, win, gc, 1, &r);
  xcb_free_gc(c_, gc);
  sync();
}

void Painter::text(xcb_window_t win, int x, int y, std::string_view line, uint32_t rgb,
                   uint32_t background, const std::string& font) {
  // The request carries the length in a single byte.
  if (line.size() > 255) throw std::runtime_error("painter: a text line is at most 255 bytes");
  xcb_font_t f = xcb_generate_id(c_);
  // The checked form waits for the server's verdict, so an unknown font is caught before a
  // graphics context refers to it.
  if (xcb_generic_error_t* e =
          xcb_request_check(c_, xcb_open_font_checked(c_, f, static_cast<uint16_t>(font.size()), font.data()))) {
    std::free(e);
    throw std::runtime_error("painter: no font " + font);
  }
  xcb_gcontext_t gc = xcb_generate_id(c_);
  uint32_t values[] = {rgb, background, f};
  xcb_create_gc(c_, gc, win, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, values);
  // Image text also fills the box behind the characters with the background colour.
  xcb_image_text_8(c_, static_cast<uint8_t>(line.size()), win, gc, static_cast<int16_t>(x),
                   static_cast<int16_t>(y), line.data());
  xcb_free_gc(c_, gc);
  xcb_close_font(c_, f);
  sync();
}

void Painter::destroy(xcb_window_t win) {
  xcb_destroy_window(c_, win);
  sync();
}

void Painter::grab() {
  // The sync that follows makes sure the grab is in force when the caller goes on.
  xcb_grab_server(c_);
  sync();
}

void Painter::ungrab() {
  xcb_ungrab_server(c_);
  sync();
}

// The server handles one client's requests in order, so a reply to this cheap query means the
// earlier ones are done. On a broken connection the reply is null, which free() accepts.
void Painter::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace tazu::test
