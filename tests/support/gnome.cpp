/*
 * Brings up a desktop as a chain of child processes sharing one temporary folder: the message bus,
 * PipeWire, WirePlumber, then mutter. The constructor writes the bus configuration, starts each
 * program with the same environment and, except for WirePlumber, waits for a sign of readiness
 * before going on, because the later ones connect to the earlier ones. env() derives its values
 * from that folder and the bus address, so programs started with it, or a process that called
 * use(), reach this desktop.
 */
#include "support/gnome.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tazu::test {

namespace {

using namespace std::chrono_literals;

// Asks over a fresh private connection and closes it again. A bus that refuses the connection or
// does not answer within 2 s counts as "not owned", so a caller can simply ask again.
bool nameOwned(const std::string& bus, const char* name) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!c) return false;
  g_dbus_connection_set_exit_on_close(c, FALSE);
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                                            nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

}  // namespace

Gnome::Gnome(const std::vector<Monitor>& monitors) {
  namespace fs = std::filesystem;
  if (monitors.empty()) throw std::runtime_error("gnome: at least one monitor");
  fs::create_directories(dir_ / "rt");
  // Mode 0700: a runtime folder must be open to its owner alone.
  fs::permissions(dir_ / "rt", fs::perms::owner_all);
  fs::create_directories(dir_ / "home");
  const std::string sock = (dir_ / "rt" / "bus").string();
  bus_ = "unix:path=" + sock;
  spit(dir_ / "bus.conf",
       "<busconfig><type>session</type><listen>unix:path=" + sock +
           "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  auto e = env();
  // The daemons start before the compositor's socket exists, and mutter creates that socket
  // itself, so they are not told of a display to connect to.
  e.erase("WAYLAND_DISPLAY");
  e["NO_AT_BRIDGE"] = "1";
  e["GSETTINGS_BACKEND"] = "memory";
  // One deadline for the whole start, not one per daemon: if the bus took 20 s, 40 s remain for
  // the rest.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto waitUntil = [&](const char* what, Process& p, auto ready) {
    while (!ready()) {
      if (!p.running()) throw std::runtime_error(std::string("gnome: ") + what + " exited:\n" + p.err());
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error(std::string("gnome: ") + what + " not ready after 60 s:\n" + p.err());
      std::this_thread::sleep_for(10ms);
    }
  };
  dbus_ = std::make_unique<Process>(
      Process::Options{.args = {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork"}, .env = e});
  waitUntil("dbus-daemon", *dbus_, [&] { return fs::exists(sock); });
  pipewire_ = std::make_unique<Process>(Process::Options{.args = {"pipewire"}, .env = e});
  waitUntil("pipewire", *pipewire_, [&] { return fs::exists(dir_ / "rt" / "pipewire-0"); });
  wireplumber_ = std::make_unique<Process>(Process::Options{.args = {"wireplumber"}, .env = e});
  std::vector<std::string> args = {"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=wayland-tazu"};
  for (const Monitor& m : monitors)
    args.push_back("--virtual-monitor=" + std::to_string(m.width) + "x" + std::to_string(m.height));
  mutter_ = std::make_unique<Process>(Process::Options{.args = args, .env = e});
  // The bus name and the Wayland socket are separate signs of readiness, and neither implies the
  // other; tests need both.
  waitUntil("mutter", *mutter_, [&] { return nameOwned(bus_, "org.gnome.Mutter.RemoteDesktop"); });
  waitUntil("mutter", *mutter_, [&] { return fs::exists(dir_ / "rt" / "wayland-tazu"); });
}

Gnome::~Gnome() {
  // The compositor first, then what it uses.
  for (auto* p : {&mutter_, &wireplumber_, &pipewire_, &dbus_})
    if (*p) (*p)->stop();
}

std::map<std::string, std::string> Gnome::env() const {
  return {{"XDG_SESSION_TYPE", "wayland"},
          {"WAYLAND_DISPLAY", "wayland-tazu"},
          {"XDG_RUNTIME_DIR", (dir_ / "rt").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"HOME", (dir_ / "home").string()},
          {"DISPLAY", ""}};
}

void Gnome::use() const {
  for (const auto& [k, v] : env()) {
    // An empty value means "must not be set": DISPLAY is removed, so that no X server of the
    // surrounding system is picked up.
    if (v.empty())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
  }
}

void Gnome::stopCompositor() {
  // The stopped process object is kept, so log() can still return what mutter wrote.
  if (mutter_) mutter_->stop();
}

std::string Gnome::log() const { return mutter_ ? mutter_->err() : std::string(); }

}  // namespace tazu::test
