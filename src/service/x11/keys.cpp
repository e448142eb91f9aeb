// Ctrl+Alt+Delete on an X display through XTEST, as root on behalf of the
// display's user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/host.h"
#include "service/sas.h"
#include "service/x11/xauth.h"

namespace tazu::service {
namespace {

// Key codes: the evdev codes plus 8, as the X servers of Linux number them.
constexpr uint8_t kControlL = 29 + 8;
constexpr uint8_t kAltL = 56 + 8;
constexpr uint8_t kDelete = 111 + 8;

}  // namespace

Status sendCtrlAltDel(const ActiveSession& s) {
  if (!s.wayland.empty())
    return fail(Error("service: on a Wayland session Ctrl+Alt+Del goes through the session's own input"));
  auto cookie = cookieFor(s.xauthority, s.display, s.uid);
  if (!cookie) return fail(cookie.error());
  xcb_connection_t* c = nullptr;
  if (*cookie) {
    std::string name = (*cookie)->name, data = (*cookie)->data;
    xcb_auth_info_t auth{.namelen = static_cast<int>(name.size()),
                         .name = name.data(),
                         .datalen = static_cast<int>(data.size()),
                         .data = data.data()};
    c = xcb_connect_to_display_with_auth_info(s.display.c_str(), &auth, nullptr);
  } else {
    c = xcb_connect(s.display.c_str(), nullptr);
  }
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return fail(Error("service: no connection to the X display " + s.display));

  auto* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) return fail(Error("service: the X display " + s.display + " has no XTEST"));

  const uint8_t keys[] = {kControlL, kAltL, kDelete};
  for (uint8_t k : keys) xcb_test_fake_input(c, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (int i = 2; i >= 0; --i)
    xcb_test_fake_input(c, XCB_KEY_RELEASE, keys[i], XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // A round trip: the server has taken every event when it answers.
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&free)> reply(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), free);
  if (!reply || xcb_connection_has_error(c))
    return fail(Error("service: the X display " + s.display + " closed the connection"));
  return ok();
}

}  // namespace tazu::service
