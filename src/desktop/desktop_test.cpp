/*
 * Checks the choice of desktop against made-up sessions, then the real bus and compositor lookups
 * against places that do not exist. The Choose tests pass a map as the environment and a FakeProbe
 * as the session, so they need no running desktop. FakeProbe also records what it was asked, which
 * lets tests check the questions as well as the answer. The last two tests run the code of the
 * real probe, still with a map for its variables.
 */
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/bus.h"

namespace tazu::desktop {
namespace {

// A session as the choice sees it: its variables and what it offers.
struct FakeProbe : Probe {
  bool mutter = false;
  std::vector<std::string> globals;
  // Filled on each call, so a test can prove both that a name was asked about and that nothing
  // else was.
  std::vector<std::string> asked;  // bus names asked about
  bool waylandAsked = false;
  bool nameHasOwner(std::string_view name) override {
    asked.emplace_back(name);
    // Another name gets false even with mutter set, so asking for the wrong one shows up as a
    // wrong choice.
    return mutter && name == kMutterName;
  }
  std::vector<std::string> waylandGlobals() override {
    waylandAsked = true;
    return globals;
  }
};

Env envOf(std::map<std::string, std::string> vars) {
  // The map is captured by value because the returned function outlives the argument.
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A compositor with all three needed globals, plus an ordinary one that the choice has to pass
// over.
const std::vector<std::string> kWlroots{"wl_compositor", std::string(kScreencopy), std::string(kVirtualPointer),
                                        std::string(kVirtualKeyboard)};

TEST(Choose, FromTheSessionAndWhatItOffers) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool mutter;
    std::vector<std::string> globals;
    Kind want;
  };
  // Several rows offer more than the session should use. The X11 session without a display has
  // Mutter on offer and must still give None, which shows that the session type is settled first.
  // The last row offers everything, but its empty variables lead to neither the X11 nor the
  // Wayland branch.
  const std::vector<Case> cases{
      {"X11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":3"}}, false, {}, Kind::X11},
      {"X11 session wins over a nested Wayland display",
       {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":3"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, {}, Kind::X11},
      {"X11 session without a display", {{"XDG_SESSION_TYPE", "x11"}}, true, {}, Kind::None},
      {"only $DISPLAY", {{"DISPLAY", ":3"}}, false, {}, Kind::X11},
      {"tty session with $DISPLAY", {{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":3"}}, false, {}, Kind::X11},
      {"GNOME on Wayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true, {}, Kind::Mutter},
      {"Wayland display without a session type", {{"WAYLAND_DISPLAY", "wayland-0"}}, true, {}, Kind::Mutter},
      {"Wayland session type with Mutter but no display variable", {{"XDG_SESSION_TYPE", "wayland"}}, true, {},
       Kind::Mutter},
      {"wlroots compositor", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-1"}}, false, kWlroots,
       Kind::Wlroots},
      {"Mutter is preferred where both are offered", {{"WAYLAND_DISPLAY", "wayland-1"}}, true, kWlroots,
       Kind::Mutter},
      {"a compositor with screencopy but no virtual keyboard",
       {{"WAYLAND_DISPLAY", "wayland-1"}},
       false,
       {std::string(kScreencopy), std::string(kVirtualPointer)},
       Kind::None},
      {"Xwayland's display is never used in a Wayland session",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, false, {}, Kind::None},
      {"nothing at all", {}, false, {}, Kind::None},
      {"empty variables count as unset", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, kWlroots, Kind::None},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.mutter = c.mutter;
    probe.globals = c.globals;
    Choice got = Choose(envOf(c.env), probe);
    EXPECT_EQ(got.kind, c.want) << c.what << ": " << got.why;
    // Holds for None as well, since the reason is what the log line shows.
    EXPECT_FALSE(got.why.empty()) << c.what;
  }
}

TEST(Choose, AnX11SessionAsksNoBusAndNoCompositor) {
  FakeProbe probe;
  // Mutter is on offer here, yet $DISPLAY alone must settle the choice before the probe is
  // touched.
  probe.mutter = true;
  Choose(envOf({{"DISPLAY", ":3"}}), probe);
  EXPECT_TRUE(probe.asked.empty());
  EXPECT_FALSE(probe.waylandAsked);
}

TEST(Choose, MutterFoundAsksOnlyForItsName) {
  FakeProbe probe;
  probe.mutter = true;
  Choose(envOf({{"WAYLAND_DISPLAY", "wayland-0"}}), probe);
  // Comparing the whole list also catches a second question or a repeated one.
  EXPECT_EQ(probe.asked, std::vector<std::string>{std::string(kMutterName)});
  EXPECT_FALSE(probe.waylandAsked);
}

TEST(Choose, TheReasonNamesXwaylandWhenItIsPassedOver) {
  FakeProbe probe;
  // The probe offers nothing, so the choice ends in the None branch, which adds the X display to
  // its reason.
  Choice c = Choose(envOf({{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":7"}}), probe);
  EXPECT_NE(c.why.find(":7"), std::string::npos) << c.why;
}

// With neither Mutter nor a usable wlroots compositor, the reason (the
// log line) says what is missing.
TEST(Choose, TheReasonNamesWhatTheCompositorLacks) {
  struct Case {
    std::vector<std::string> globals;
    // Texts the reason must contain, and texts it must not, such as a global that the compositor
    // does offer.
    std::vector<std::string> named, notNamed;
  };
  // The last row has no globals at all: that reads as an unreachable compositor, so the reason
  // must not list protocols as missing.
  const std::vector<Case> cases{
      {{"wl_compositor", std::string(kScreencopy), std::string(kVirtualPointer)},
       {std::string(kVirtualKeyboard), std::string(kMutterName)},
       {std::string(kScreencopy), std::string(kVirtualPointer)}},
      {{"wl_compositor", "wl_seat"},
       {std::string(kScreencopy), std::string(kVirtualPointer), std::string(kVirtualKeyboard)},
       {}},
      {{}, {"cannot be reached"}, {std::string(kScreencopy)}},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.globals = c.globals;
    Choice got = Choose(envOf({{"WAYLAND_DISPLAY", "wayland-5"}}), probe);
    EXPECT_EQ(got.kind, Kind::None) << got.why;
    for (const auto& n : c.named) EXPECT_NE(got.why.find(n), std::string::npos) << got.why << " lacks " << n;
    for (const auto& n : c.notNamed) EXPECT_EQ(got.why.find(n), std::string::npos) << got.why << " names " << n;
  }
}

TEST(SessionBusAddress, VariableThenRuntimeFolder) {
  EXPECT_EQ(sessionBusAddress(envOf({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}, {"XDG_RUNTIME_DIR", "/tmp"}})),
            "unix:path=/x");
  // The folder does not exist, so neither does a bus socket in it, and the address stays empty.
  EXPECT_EQ(sessionBusAddress(envOf({{"XDG_RUNTIME_DIR", "/nonexistent-tazu-dir"}})), "");
  EXPECT_EQ(sessionBusAddress(envOf({})), "");
}

TEST(SystemProbe, NoBusAndNoCompositorOfferNothing) {
  // Both variables hold absolute paths that lead nowhere. libwayland takes an absolute display
  // name as the socket path itself, so the runtime folder of the machine running the test plays no
  // part.
  SystemProbe probe(envOf({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-tazu-bus"},
                           {"WAYLAND_DISPLAY", "/nonexistent-tazu-wayland"}}));
  EXPECT_FALSE(probe.nameHasOwner(kMutterName));
  EXPECT_TRUE(probe.waylandGlobals().empty());
}

}  // namespace
}  // namespace tazu::desktop
