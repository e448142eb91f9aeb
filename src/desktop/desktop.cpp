/*
 * Settles the desktop by testing the session's variables first and asking the probe only where
 * they leave the answer open. Choose holds the rules and reaches outside only through its two
 * arguments; Current gives it the real environment and a new SystemProbe, and LogChoice logs that
 * result. The tests in Choose run in order of precedence, so moving one changes which backend
 * wins.
 */
#include "desktop/desktop.h"

#include <cstdlib>

#include "base/log.h"

namespace tazu::desktop {

std::string_view name(Kind k) {
  switch (k) {
    case Kind::X11: return "X11";
    case Kind::Mutter: return "Mutter remote desktop";
    case Kind::Wlroots: return "wlroots screencopy";
    case Kind::None: break;
  }
  return "none";
}

std::optional<std::string> processEnv(std::string_view name) {
  // The copy supplies the terminating zero that getenv needs and a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// Folds unset and empty into one empty string, so Choose needs a single test for both.
std::string nonEmpty(const Env& env, std::string_view key) {
  auto v = env(key);
  return v ? *v : std::string();
}

bool has(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& s : list)
    if (s == name) return true;
  return false;
}

}  // namespace

Choice Choose(const Env& env, Probe& probe) {
  const std::string type = nonEmpty(env, "XDG_SESSION_TYPE");
  const std::string wayland = nonEmpty(env, "WAYLAND_DISPLAY");
  const std::string x = nonEmpty(env, "DISPLAY");
  if (type == "x11") {
    if (x.empty()) return {Kind::None, "an X11 session without $DISPLAY"};
    return {Kind::X11, "an X11 session on display " + x};
  }
  if (type == "wayland" || !wayland.empty()) {
    const std::string what = type == "wayland" ? "a Wayland session" : "$WAYLAND_DISPLAY is set";
    // Asked before $WAYLAND_DISPLAY is required, because Mutter is chosen on its bus name alone.
    if (probe.nameHasOwner(kMutterName))
      return {Kind::Mutter, what + " and " + std::string(kMutterName) + " is on the session bus"};
    if (wayland.empty())
      return {Kind::None, what + " without $WAYLAND_DISPLAY, and no Mutter on the session bus"};
    auto globals = probe.waylandGlobals();
    std::string missing;
    // Collects the absent globals in this fixed order: with only screencopy offered, the text
    // names the virtual pointer, a comma, then the virtual keyboard.
    for (std::string_view g : {kScreencopy, kVirtualPointer, kVirtualKeyboard})
      if (!has(globals, g)) missing += (missing.empty() ? "" : ", ") + std::string(g);
    if (missing.empty())
      return {Kind::Wlroots, what + " and compositor " + wayland + " offers screencopy and virtual input"};
    // Say exactly what is missing: the person reading the log can then
    // tell a compositor without these protocols from one we cannot reach.
    const std::string compositor =
        globals.empty() ? "compositor " + wayland + " cannot be reached"
                        : "compositor " + wayland + " does not offer " + missing;
    return {Kind::None, what + ", but " + std::string(kMutterName) + " is not on the session bus and " + compositor +
                            (x.empty() ? std::string() : " (Xwayland's display " + x + " shows only X programs)")};
  }
  // Other session types end here too, so "tty" with $DISPLAY ":3" gives X11.
  if (!x.empty()) return {Kind::X11, "display " + x + " and no Wayland session"};
  return {Kind::None, "neither $DISPLAY nor a Wayland session"};
}

Choice Current() {
  SystemProbe probe(processEnv);
  return Choose(processEnv, probe);
}

Choice LogChoice() {
  Choice c = Current();
  logLine("desktop: " + std::string(name(c.kind)) + ": " + c.why);
  return c;
}

}  // namespace tazu::desktop
