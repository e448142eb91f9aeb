// A host on a wlroots desktop through the real window: the viewer's window
// instance on Xvfb, driven through its page, and a background host on
// headless sway showing the Wayland test client, which reports the clicks
// and keys that reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "support/process.h"
#include "support/sway.h"
#include "support/wlclient.h"
#include "window/e2e.h"

namespace tazu::window {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFixed = "fixed-pass-42";
constexpr int kHostWidth = 640, kHostHeight = 480;

// The viewport point that shows the host's pixel (arguments[0],
// arguments[1]) on the session canvas (object-fit: contain).
constexpr const char* kViewportPoint = R"(
  const c = document.querySelector('[data-testid="session-canvas"]');
  const r = c.getBoundingClientRect();
  const scale = Math.min(r.width / c.width, r.height / c.height);
  const left = r.left + (r.width - c.width * scale) / 2, top = r.top + (r.height - c.height * scale) / 2;
  return [Math.round(left + (arguments[0] + 0.5) * scale), Math.round(top + (arguments[1] + 0.5) * scale)];
)";

TEST(WlrootsWindow, ThePictureClicksAndTypingOfASwayHost) {
  if (!test::haveProgram("WebKitWebDriver") || !test::haveProgram("Xvfb") || !test::haveProgram("sway") ||
      !test::haveProgram("setpriv"))
    GTEST_SKIP() << "WebKitWebDriver, Xvfb or sway is missing";
  test::IdServer server;
  test::Xvfb viewerX(1280, 900);
  test::Sway sway({{kHostWidth, kHostHeight, 0, 0}});
  test::WlClient client(sway.clientEnv(), true);
  ASSERT_TRUE(client.waitDrawn(kHostWidth, kHostHeight, 60s)) << client.err();

  // The host's computer: the sway desktop only (its Xvfb is never used).
  auto hostEnv = sway.clientEnv();
  hostEnv["XDG_SESSION_TYPE"] = "";
  hostEnv["DBUS_SESSION_BUS_ADDRESS"] = "";
  hostEnv["XKB_DEFAULT_LAYOUT"] = "us";
  test::Xvfb unused(64, 64);
  e2e::Computer host(unused, server, hostEnv);
  e2e::Computer viewer(viewerX, server);
  const std::string id = host.startBackground(kFixed);
  ASSERT_FALSE(id.empty());

  e2e::Window w(viewer);
  w.signedIn();
  w.connect(id, kFixed);
  w.until(R"(const c = document.querySelector('[data-testid="session-canvas"]');
             return !!c && c.width === arguments[0] && c.height === arguments[1];)",
          "the host's picture", {kHostWidth, kHostHeight});
  ASSERT_EQ(w.session()["rights"]["control"], true) << w.session();

  // Clicking where the picture shows a pixel presses the button there.
  auto pointAt = [&](int x, int y, bool click) {
    const Json at = w.execute(kViewportPoint, {x, y});
    Json steps = Json::array({{{"type", "pointerMove"}, {"origin", "viewport"}, {"x", at[0]}, {"y", at[1]},
                               {"duration", 0}}});
    if (click) {
      steps.push_back({{"type", "pointerDown"}, {"button", 0}});
      steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    w.page().actions(Json::array(
        {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}}));
  };
  // The client binds its pointer once the host's virtual pointer exists,
  // which the first move makes: point until the client sees the pointer.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    pointAt(300, 200, false);
    if (!client.waitFor([](const Json& j) { return j.value("motion", false); }, 300ms).is_null()) break;
    pointAt(310, 210, false);
  }
  const size_t from = client.reports().size();
  pointAt(500, 100, true);
  Json press = client.waitFor([](const Json& j) { return j.contains("button") && j.value("down", false); }, 30s, from);
  ASSERT_FALSE(press.is_null()) << "no click reached the host's client";
  EXPECT_EQ(press["button"], 1);
  EXPECT_NEAR(press.value("x", -100.0), 500, 2);
  EXPECT_NEAR(press.value("y", -100.0), 100, 2);

  // Typing as a person does: Shift toggled for the capitals and "!".
  ASSERT_FALSE(client.waitFor([](const Json& j) { return j.value("focus", false); }, 30s).is_null());
  const size_t typedFrom = client.reports().size();
  w.page().sendKeys(w.page().find("[data-testid=\"session-canvas\"]"),
                    "\uE008h\uE008ello, \uE008t\uE008azu\uE0081\uE008 42");
  const std::string want = "Hello, Tazu! 42";
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    got.clear();
    auto all = client.reports();
    for (size_t i = typedFrom; i < all.size(); ++i)
      if (all[i].contains("key") && all[i].value("down", false)) got += all[i].value("text", "");
    if (got == want) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tazu::window
