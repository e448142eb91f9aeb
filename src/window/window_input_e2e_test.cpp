// Remote control through the real window: what a person does with the mouse
// and the keyboard on the session view reaches the host's display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "window/e2e.h"

namespace tazu::window {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFixed = "fixed-pass-42";
constexpr int kHostWidth = 800, kHostHeight = 600;

// The point of the viewport that shows the host's pixel (arguments[0],
// arguments[1]) on the session canvas, which keeps the picture's shape
// inside its box (object-fit: contain).
constexpr const char* kViewportPoint = R"(
  const c = document.querySelector('[data-testid="session-canvas"]');
  const r = c.getBoundingClientRect();
  const scale = Math.min(r.width / c.width, r.height / c.height);
  const left = r.left + (r.width - c.width * scale) / 2, top = r.top + (r.height - c.height * scale) / 2;
  return [Math.round(left + (arguments[0] + 0.5) * scale), Math.round(top + (arguments[1] + 0.5) * scale)];
)";

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveProgram("WebKitWebDriver") || !test::haveProgram("Xvfb") ||
        !test::haveProgram("xterm") || !test::haveProgram("xdotool"))
      GTEST_SKIP() << "WebKitWebDriver, Xvfb, xterm or xdotool is missing";
    server = std::make_unique<test::IdServer>();
    viewerX = std::make_unique<test::Xvfb>(1280, 900);
    hostX = std::make_unique<test::Xvfb>(kHostWidth, kHostHeight);
    viewer = std::make_unique<e2e::Computer>(*viewerX, *server);
    host = std::make_unique<e2e::Computer>(*hostX, *server);
  }

  // The host's only window: a terminal whose program writes what is typed
  // into `typed`. With no window manager the keyboard follows the pointer.
  std::unique_ptr<test::Process> startTerminal(const std::filesystem::path& typed) {
    test::Process::Options term;
    term.args = {"xterm", "-geometry", "80x20+0+0", "-e", "sh", "-c", "cat > '" + typed.string() + "'"};
    term.env = {{"DISPLAY", hostX->display()}};
    return std::make_unique<test::Process>(std::move(term));
  }

  // Connects `w` to the host with the fixed password and waits for its picture.
  void viewHost(e2e::Window& w, const std::string& id) {
    w.signedIn();
    w.connect(id, kFixed);
    w.until(R"(const c = document.querySelector('[data-testid="session-canvas"]');
               return !!c && c.width === arguments[0];)",
            "the host's picture", {kHostWidth});
  }

  // The host's pointer, from its X server.
  std::pair<int, int> hostPointer() {
    std::string out;
    hostX->runWith({"xdotool", "getmouselocation", "--shell"}, &out);
    auto value = [&](const std::string& key) {
      auto at = out.find(key + "=");
      return at == std::string::npos ? -1 : std::stoi(out.substr(at + key.size() + 1));
    };
    return {value("X"), value("Y")};
  }

  // Moves the viewer's mouse to the host's pixel (x, y) over the canvas,
  // and clicks there when `click`.
  void pointAt(e2e::Window& w, int x, int y, bool click) {
    const Json at = w.execute(kViewportPoint, {x, y});
    Json steps = Json::array({{{"type", "pointerMove"}, {"origin", "viewport"}, {"x", at[0]}, {"y", at[1]},
                               {"duration", 0}}});
    if (click) {
      steps.push_back({{"type", "pointerDown"}, {"button", 0}});
      steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    w.page().actions(Json::array(
        {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}}));
  }

  std::unique_ptr<test::IdServer> server;
  std::unique_ptr<test::Xvfb> viewerX, hostX;
  std::unique_ptr<e2e::Computer> viewer, host;
  test::TempDir dir;
};

// The viewer moves the host's pointer where it points on the picture,
// clicks into a terminal on the host and types a line into it; the line
// arrives whole, capitals and punctuation included.
TEST_F(ControlTest, MouseAndKeysReachTheHost) {
  const auto typed = dir / "typed.txt";
  auto terminal = startTerminal(typed);

  const std::string id = host->startBackground(kFixed);
  ASSERT_FALSE(id.empty());
  e2e::Window w(*viewer);
  viewHost(w, id);
  ASSERT_EQ(w.session()["rights"]["control"], true) << w.session();

  // Pointing: the host's pointer follows, without a click.
  for (auto [x, y] : {std::pair{700, 500}, std::pair{40, 550}}) {
    pointAt(w, x, y, false);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::pair<int, int> at;
    auto near = [&](std::pair<int, int> p) { return std::abs(p.first - x) <= 2 && std::abs(p.second - y) <= 2; };
    while (!near(at = hostPointer()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_NEAR(at.first, x, 2) << "pointing at " << x << "," << y;
    EXPECT_NEAR(at.second, y, 2) << "pointing at " << x << "," << y;
  }

  // Typing into the terminal under the pointer.
  pointAt(w, 100, 60, true);
  // As a person types it: Shift pressed for the capitals and "!" and let
  // go again (each U+E008 toggles it); U+E007 is Enter.
  w.page().sendKeys(w.page().find("[data-testid=\"session-canvas\"]"),
                    "\uE008h\uE008ello, \uE008t\uE008azu\uE0081\uE008 42\uE007");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string got;
  while ((got = test::slurp(typed)) != "Hello, Tazu! 42\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got, "Hello, Tazu! 42\n");
}

// Without the control right the view says "View only", and nothing the
// viewer does over the picture reaches the host: the pointer stays, the
// terminal stays empty.
TEST_F(ControlTest, ViewOnlySendsNothing) {
  const auto typed = dir / "typed.txt";
  auto terminal = startTerminal(typed);
  ASSERT_EQ(hostX->runWith({"xdotool", "mousemove", "700", "500"}), 0);

  // The fixed password grants only sound; starting the host keeps those rights.
  std::string out;
  ASSERT_EQ(host->run({"unattended", "set", "--no-service", "--rights", "sound"}, &out,
                      std::string(kFixed) + "\n" + kFixed + "\n"),
            0)
      << out;
  const std::string id = host->startBackground(kFixed);
  ASSERT_FALSE(id.empty());
  e2e::Window w(*viewer);
  viewHost(w, id);
  EXPECT_EQ(w.session()["rights"]["control"], false) << w.session();
  EXPECT_EQ(w.execute(R"(return [...document.querySelectorAll('.session .pill')].map(p => p.textContent).join();)"),
            "View only");

  pointAt(w, 100, 60, true);
  w.page().sendKeys(w.page().find("[data-testid=\"session-canvas\"]"), "nothing\uE007");
  // Input would arrive within the round trips of these calls and the
  // second session event; a generous settle of real time on top.
  w.call("Sessions");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hostPointer(), (std::pair{700, 500}));
  EXPECT_EQ(test::slurp(typed), "");
}

}  // namespace
}  // namespace tazu::window
