// The session bus, for the backends that talk to the desktop through it.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "desktop/desktop.h"

namespace tazu::desktop {

// The longest wait for one answer from the bus or the compositor.
inline constexpr int kBusCallMs = 2000;

// $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when it exists, else
// empty.
std::string sessionBusAddress(const Env& env);

// A private connection of our own to the bus at `address` (null with the
// reason in *error); closing it never ends the program.
GDBusConnection* openBus(const std::string& address, std::string* error);

// NameHasOwner on `c`, without starting anything; false on any error.
bool busNameHasOwner(GDBusConnection* c, std::string_view name);

}  // namespace tazu::desktop
