// Sessions through the real windows: a window views a background host on
// another X display and shows its screen; a host window asks its user
// before a viewer comes in; a changed key is shown before anything else.
#include <gtest/gtest.h>

#include "base/json.h"
#include "peer/crypto.h"
#include "support/painter.h"
#include "support/tempdir.h"
#include "window/e2e.h"

namespace tazu::window {
namespace {

constexpr const char* kFixed = "fixed-pass-42";
constexpr int kHostWidth = 800, kHostHeight = 600;

// True once every [x, y, r, g, b] point of the session canvas has its
// colour (each channel within arguments[3], 40 unless given: the codecs are
// lossy); the pixels read are kept in window.__pixels.
constexpr const char* kPixels = R"(
  const c = document.querySelector('[data-testid="session-canvas"]');
  if (!c || c.width !== arguments[1] || c.height !== arguments[2]) return null;
  const g = c.getContext('2d');
  const within = arguments[3] ?? 40;
  window.__pixels = arguments[0].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  return arguments[0].every(([x, y, ...rgb], i) => rgb.every((v, k) => Math.abs(window.__pixels[i][k] - v) <= within));
)";

// Makes the page report only `arguments[0]` (a list) as the video codecs its
// decoder takes, so the host has to pick from those or tiles.
constexpr const char* kDecodable = R"(
  const only = arguments[0];
  const real = VideoDecoder.isConfigSupported.bind(VideoDecoder);
  VideoDecoder.isConfigSupported = (config) =>
    only.some(c => config.codec.startsWith(c)) ? real(config) : Promise.resolve({supported: false, config});
  return true;
)";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveProgram("WebKitWebDriver") || !test::haveProgram("Xvfb"))
      GTEST_SKIP() << "WebKitWebDriver or Xvfb is missing";
    server = std::make_unique<test::IdServer>();
    viewerX = std::make_unique<test::Xvfb>(1280, 900);
    hostX = std::make_unique<test::Xvfb>(kHostWidth, kHostHeight);
    viewer = std::make_unique<e2e::Computer>(*viewerX, *server);
    host = std::make_unique<e2e::Computer>(*hostX, *server);
  }

  // Waits until the canvas (`width` x `height`) shows `points` ([x, y, r, g,
  // b] each), each channel within `within`.
  void expectPixels(e2e::Window& w, const Json& points, const std::string& what, int width = kHostWidth,
                    int height = kHostHeight, int within = 40) {
    Json shown = w.until(kPixels, what, {points, width, height, within});
    if (shown != true) ADD_FAILURE() << "read " << w.execute("return window.__pixels").dump();
  }

  std::unique_ptr<test::IdServer> server;
  std::unique_ptr<test::Xvfb> viewerX, hostX;
  std::unique_ptr<e2e::Computer> viewer, host;
};

class Viewing : public SessionTest, public ::testing::WithParamInterface<const char*> {};

// The window connects with the host's fixed password and plays its screen:
// what is painted on the host's display shows on the canvas, and so does a
// change made afterwards.
TEST_P(Viewing, TheSessionViewShowsTheHostsScreen) {
  const std::string codec = GetParam();
  test::Painter paint(hostX->display());
  paint.show(0, 0, kHostWidth / 2, kHostHeight, 0xd02020);
  paint.show(kHostWidth / 2, 0, kHostWidth / 2, kHostHeight, 0x2040d0);
  const xcb_window_t square = paint.show(300, 200, 200, 200, 0x20c040);
  const std::string id = host->startBackground(kFixed);
  ASSERT_FALSE(id.empty());

  e2e::Window w(*viewer);
  w.signedIn();
  Json decodable = Json::array();
  if (codec != "tiles") decodable.push_back(codec);
  ASSERT_EQ(w.execute(kDecodable, Json::array({decodable})), true);
  w.connect(id, kFixed);
  w.until("return !!document.querySelector('[data-testid=\"session-view\"]')", "the session view");
  expectPixels(w, Json::parse(R"([[100, 100, 208, 32, 32], [700, 500, 32, 64, 208], [400, 300, 32, 192, 64]])"),
               "the host's screen");
  const Json info = w.session();
  EXPECT_EQ(info["state"], "connected") << info;
  EXPECT_EQ(info["viewer"], true);
  EXPECT_EQ(info["peerId"], id);
  EXPECT_EQ(info["codec"], codec);

  paint.move(square, 100, 100);
  expectPixels(w, Json::parse(R"([[200, 200, 32, 192, 64], [450, 350, 32, 64, 208], [350, 250, 208, 32, 32]])"),
               "the moved square");
}

INSTANTIATE_TEST_SUITE_P(Codecs, Viewing, ::testing::Values("tiles", "vp8"));

// Colours come out as the host had them also on a screen of HD size, for
// which the web view's decoder would take another colour space than the
// host's converter uses (a saturated red then showed 16-17 steps off).
TEST_F(SessionTest, AVp8PictureOfHdSizeKeepsItsColours) {
  constexpr int kW = 1280, kH = 720;
  hostX = std::make_unique<test::Xvfb>(kW, kH);
  host = std::make_unique<e2e::Computer>(*hostX, *server);
  test::Painter paint(hostX->display());
  paint.show(0, 0, kW / 2, kH, 0xe61e1e);
  paint.show(kW / 2, 0, kW / 2, kH, 0x1ee6e6);
  const std::string id = host->startBackground(kFixed);
  ASSERT_FALSE(id.empty());

  e2e::Window w(*viewer);
  w.signedIn();
  ASSERT_EQ(w.execute(kDecodable, Json::array({Json::array({"vp8"})})), true);
  w.connect(id, kFixed);
  w.until("return !!document.querySelector('[data-testid=\"session-view\"]')", "the session view");
  expectPixels(w, Json::parse(R"([[300, 360, 230, 30, 30], [1000, 360, 30, 230, 230]])"), "the host's colours", kW, kH, 8);
  EXPECT_EQ(w.session()["codec"], "vp8");
}

// A window whose pin for the host's ID holds another key shows the red
// dialog instead of connecting; "Connect anyway" connects and pins the
// host's real key.
TEST_F(SessionTest, AChangedKeyIsShownAndConnectAnywayConnects) {
  const std::string id = host->startBackground(kFixed);
  ASSERT_FALSE(id.empty());
  const std::string old = peer::Key::generate().Pub();
  test::spit(viewer->settings() / "pins.json", Json{{id, old}}.dump(2));
  std::filesystem::permissions(viewer->settings(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);

  e2e::Window w(*viewer);
  w.connect(id, kFixed);
  const Json dialog = w.until(R"(
      const d = document.querySelector('[data-testid="changed-key-dialog"]');
      return d ? {danger: d.classList.contains('danger'), role: d.getAttribute('role'),
                  title: d.querySelector('h2').textContent} : null;)",
                              "the changed-key dialog");
  EXPECT_EQ(dialog["danger"], true) << dialog;
  EXPECT_EQ(dialog["role"], "alertdialog");
  EXPECT_EQ(dialog["title"], "This computer's key has changed");
  EXPECT_TRUE(w.session().is_null());

  w.click("connect-anyway");
  w.until(R"(return window.webkit.messageHandlers.tazu.postMessage({method: "Sessions", args: []})
               .then(l => l.length > 0 && l[0].state === "connected");)",
          "the session to connect");
  EXPECT_FALSE(w.shows("changed-key-dialog"));
  const auto pins = parseJson(test::slurp(viewer->settings() / "pins.json"));
  ASSERT_TRUE(pins);
  ASSERT_TRUE((*pins).contains(id)) << pins->dump();
  EXPECT_NE((*pins)[id], old);
}

// A host window asks before a viewer with the one-time password comes in:
// the prompt shows the safety code the viewer's window shows, Allow grants
// the rights left ticked, and Deny ends the viewer's attempt with "Denied".
TEST_F(SessionTest, TheHostWindowAsksAndItsAnswerHolds) {
  e2e::Window h(*host);
  const Json hostStatus = h.signedIn();
  const std::string hostID = hostStatus["id"], password = hostStatus["password"];
  ASSERT_EQ(hostID.size(), 9u) << hostStatus;

  e2e::Window v(*viewer);
  v.connect(hostID, password);
  h.until("return !!document.querySelector('[data-testid=\"prompt\"]')", "the prompt");
  const std::string code = h.text("prompt-safety-code");
  EXPECT_FALSE(code.empty());
  v.until("return !!document.querySelector('[data-testid=\"session-safety-code\"]')", "the viewer's code");
  EXPECT_EQ(v.text("session-safety-code"), code);

  // Control is the first right; without it the viewer only watches.
  auto& hp = h.page();
  hp.click(hp.find("[data-testid=\"prompt\"] fieldset input[type=checkbox]"));
  EXPECT_EQ(h.execute(R"(return [...document.querySelectorAll('[data-testid="prompt"] fieldset input')]
                           .map(i => i.checked)[0];)"),
            false);
  h.click("prompt-allow");
  const Json seen = v.until(R"(
      return window.webkit.messageHandlers.tazu.postMessage({method: "Sessions", args: []})
        .then(l => l.length > 0 && l[0].state === "connected" ? l[0] : null);)",
                            "the viewer's session to connect");
  EXPECT_EQ(seen["rights"]["control"], false) << seen;
  EXPECT_EQ(seen["safetyCode"], code);
  const Json hosted = h.session();
  EXPECT_EQ(hosted["viewer"], false) << hosted;
  EXPECT_EQ(hosted["state"], "connected");
  // WebKit hands records over as dictionaries: their keys come in any order.
  EXPECT_EQ(nlohmann::json::parse(hosted["rights"].dump()), nlohmann::json::parse(seen["rights"].dump()));
  v.until("const p = document.querySelector('.session .pill'); return p && p.textContent === 'View only';",
          "the view-only mark");

  // One-time passwords are used once: the next viewer needs the new one.
  ASSERT_TRUE(v.call("End", {seen["sid"]}).contains("ok"));
  v.until("return !document.querySelector('[data-testid=\"session-view\"]') && "
          "!!document.querySelector('[data-testid=\"connect-id\"]');",
          "the viewer's home page");
  const std::string next = h.call("Status")["ok"]["password"];
  EXPECT_NE(next, password);

  v.connect(hostID, next);
  h.until("return !!document.querySelector('[data-testid=\"prompt\"]')", "the second prompt");
  h.click("prompt-deny");
  v.until(R"(return [...document.querySelectorAll('[data-testid="toast"] .toast-text')]
               .some(t => t.textContent === "Denied");)",
          "\"Denied\" on the viewer");
  v.until(R"(return window.webkit.messageHandlers.tazu.postMessage({method: "Sessions", args: []})
               .then(l => l.length === 0);)",
          "the viewer's attempt to end");
  EXPECT_TRUE(h.session().is_null());
}

}  // namespace
}  // namespace tazu::window
