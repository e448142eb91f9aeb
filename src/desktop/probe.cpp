// The real probe: a short-lived private connection to the session bus (GIO)
// and to the Wayland display (libwayland-client).
#include <gio/gio.h>
#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <filesystem>

#include "desktop/desktop.h"
#include "desktop/bus.h"

namespace tazu::desktop {

// An empty variable counts as unset. With $XDG_RUNTIME_DIR "/run/user/1000" and a "bus" entry in
// it, the result is "unix:path=/run/user/1000/bus".
std::string sessionBusAddress(const Env& env) {
  if (auto a = env("DBUS_SESSION_BUS_ADDRESS"); a && !a->empty()) return *a;
  // A systemd user session keeps its bus at a fixed place without always
  // exporting the variable.
  if (auto rt = env("XDG_RUNTIME_DIR"); rt && !rt->empty()) {
    // With an error code the check does not throw; a folder that cannot be examined counts as
    // having no bus.
    std::error_code ec;
    if (std::filesystem::exists(*rt + "/bus", ec)) return "unix:path=" + *rt + "/bus";
  }
  return {};
}

// The caller owns the returned connection and has to unref it. `error` may be null when the reason
// is not wanted.
GDBusConnection* openBus(const std::string& address, std::string* error) {
  if (address.empty()) {
    if (error) *error = "no session bus";
    return nullptr;
  }
  GError* err = nullptr;
  // The second flag makes GIO send the Hello message that a bus demands before it handles other
  // calls.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) {
    if (error) *error = err ? err->message : "the session bus cannot be reached";
    if (err) g_error_free(err);
    return nullptr;
  }
  // Our own connection: its end must not end the program.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

bool busNameHasOwner(GDBusConnection* c, std::string_view name) {
  GError* err = nullptr;
  // The expected type "(b)" makes GIO turn a reply of another shape into an error, so the
  // unpacking below can rely on it.
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", std::string(name).c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kBusCallMs, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

bool SystemProbe::nameHasOwner(std::string_view name) {
  GDBusConnection* c = openBus(sessionBusAddress(env_), nullptr);
  if (!c) return false;
  bool owned = busNameHasOwner(c, name);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

namespace {

void onGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  // Stores a copy, because the event's text lasts only for the duration of the handler.
  static_cast<std::vector<std::string>*>(data)->emplace_back(interface);
}
// Does nothing, but has to exist: libwayland aborts on an event whose listener entry is null.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{onGlobal, onGlobalRemove};

void onDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSync{onDone};

}  // namespace

std::vector<std::string> SystemProbe::waylandGlobals() {
  std::vector<std::string> out;
  auto name = env_("WAYLAND_DISPLAY");
  if (!name || name->empty()) return out;
  wl_display* d = wl_display_connect(name->c_str());
  if (!d) return out;
  wl_registry* reg = wl_display_get_registry(d);
  wl_registry_add_listener(reg, &kRegistry, &out);
  bool done = false;
  // The compositor handles requests in order, so the answer to this sync arrives after the globals
  // announced for the registry. That is how the end of the list is known.
  wl_callback* cb = wl_display_sync(d);
  wl_callback_add_listener(cb, &kSync, &done);
  // A round trip bounded in time: a compositor that does not answer is
  // taken as one that offers nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusCallMs);
  while (!done) {
    // Preparing a read fails while events are still queued. They are dispatched first, or poll
    // could wait for data that has already been read.
    while (wl_display_prepare_read(d) != 0)
      if (wl_display_dispatch_pending(d) < 0) break;
    // The dispatch above may have run onDone. The prepared read must then be cancelled, as nothing
    // will be read.
    if (done) {
      wl_display_cancel_read(d);
      break;
    }
    // Sends the buffered requests; without this the compositor would not see them and poll would
    // wait in vain.
    wl_display_flush(d);
    // Worked out anew on each turn, so a slow trickle of events cannot stretch the limit: after
    // 500 ms, 1500 remain.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(d);
      // A partial list is dropped, so Choose reports an unreachable compositor and not one lacking
      // protocols.
      out.clear();
      break;
    }
    if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) {
      out.clear();
      break;
    }
  }
  // The proxies belong to the display and go before it is disconnected.
  wl_callback_destroy(cb);
  wl_registry_destroy(reg);
  wl_display_disconnect(d);
  return out;
}

}  // namespace tazu::desktop
