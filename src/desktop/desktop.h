// Which desktop this instance runs on, and so which backends capture, input
// and the clipboard use.
//
// The choice is made from the session's own variables and what its services
// offer, never from what happens to be reachable: in a Wayland session
// Xwayland's $DISPLAY shows only X programs, so it is never used there.
//
//   XDG_SESSION_TYPE "x11", or no Wayland session and $DISPLAY set  -> X11
//   XDG_SESSION_TYPE "wayland", or $WAYLAND_DISPLAY set (not x11)   -> Wayland:
//     the session bus name org.gnome.Mutter.RemoteDesktop has an owner -> Mutter
//     the compositor offers wlroots' screencopy and virtual input      -> wlroots
//     otherwise                                                        -> none
//   anything else                                                      -> none
//
// A bus name is only asked about (NameHasOwner), never called: calling an
// unowned name would start a service through D-Bus activation.
//
// Choose is pure: the environment and the probe are passed in. Current()
// chooses for this process with the real environment; it is cheap enough to
// ask on every open (no bus is asked in an X11 session). An instance that
// shows its desktop calls LogChoice() once at start: one log line naming the
// backend and why.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu::desktop {

enum class Kind { None, X11, Mutter, Wlroots };

std::string_view name(Kind k);

struct Choice {
  Kind kind = Kind::None;
  std::string why;  // for the log line: what the choice rests on
  bool operator==(const Choice&) const = default;
};

// Reads one environment variable; nothing when unset.
using Env = std::function<std::optional<std::string>(std::string_view)>;

// What the session offers, asked only when needed.
class Probe {
 public:
  virtual ~Probe() = default;
  // Whether `name` has an owner on the session bus (false without a bus).
  virtual bool nameHasOwner(std::string_view name) = 0;
  // The interface names of the Wayland display's globals (empty when it
  // cannot be reached).
  virtual std::vector<std::string> waylandGlobals() = 0;
};

// The bus name whose owner offers Mutter's remote desktop.
inline constexpr std::string_view kMutterName = "org.gnome.Mutter.RemoteDesktop";
// The globals that make a wlroots desktop usable.
inline constexpr std::string_view kScreencopy = "zwlr_screencopy_manager_v1";
inline constexpr std::string_view kVirtualPointer = "zwlr_virtual_pointer_manager_v1";
inline constexpr std::string_view kVirtualKeyboard = "zwp_virtual_keyboard_manager_v1";

Choice Choose(const Env& env, Probe& probe);

// The process's environment and session (see the header).
Choice Current();
// Current(), logged as "desktop: <backend>: <why>".
Choice LogChoice();

// The environment of this process.
std::optional<std::string> processEnv(std::string_view name);

// The real probe: the session bus at $DBUS_SESSION_BUS_ADDRESS and the
// display at $WAYLAND_DISPLAY, each through a connection of its own that is
// closed again before returning.
class SystemProbe : public Probe {
 public:
  explicit SystemProbe(Env env) : env_(std::move(env)) {}
  bool nameHasOwner(std::string_view name) override;
  std::vector<std::string> waylandGlobals() override;

 private:
  Env env_;
};

}  // namespace tazu::desktop
