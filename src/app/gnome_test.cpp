// The whole product with a host on GNOME's Wayland desktop: tazu-idserver, a
// background host in a headless GNOME session (its own bus, PipeWire,
// WirePlumber, mutter with two monitors) showing a Wayland client's known
// picture, and "tazu-remote snapshot" from another settings directory.
//
// Everything runs inside a network namespace of the test's own with only the
// loopback interface; both instances have TAZU_REMOTE_LOOPBACK=1.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "app/png.h"
#include "capture/capture.h"
#include "session/id.h"
#include "support/gnome.h"
#include "support/idserver.h"
#include "support/netns.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wlclient.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;
using test::Gnome;
using test::IdServer;
using test::grab;
using test::meanDifference;
using test::near;
using test::Process;
using test::TempDir;
using test::WlClient;

std::string program() { return std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote"; }

const std::string kFixed = "correct horse battery";

TEST(GnomeHost, SnapshotsPerCodecShowThePaintedPictureOnEitherMonitor) {
  test::isolateNetwork();
  IdServer server({"--rings-per-minute", "0"});
  Gnome g({{640, 480}, {800, 600}});
  g.use();
  WlClient client(g.env());
  Json ready = client.waitFor([](const Json& j) { return j.contains("ready"); }, 60s);
  ASSERT_FALSE(ready.is_null()) << client.err();
  // The client covers one of the two monitors; the other shows the desktop.
  const bool onLeft = ready.value("width", 0) == 640;
  const std::string painted = onLeft ? "Meta-0" : "Meta-1", other = onLeft ? "Meta-1" : "Meta-0";
  const int pw = onLeft ? 640 : 800, ph = onLeft ? 480 : 600;

  TempDir hostHome, viewerHome, files;
  auto env = [&](const TempDir& home) {
    auto e = g.env();
    e["XDG_CONFIG_HOME"] = home.path().string();
    e["TAZU_REMOTE_SIGNAL"] = server.url();
    e["TAZU_REMOTE_LOOPBACK"] = "1";
    return e;
  };
  Process set({.args = {program(), "unattended", "set", "--no-service"},
               .env = env(hostHome),
               .stdinText = kFixed + "\n" + kFixed + "\n"});
  ASSERT_EQ(set.wait(60000ms), 0) << set.err();
  Process host({.args = {program(), "--background"}, .env = env(hostHome)});
  std::string id;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && (id = session::LoadID(hostHome.path() / "Tazu Remote")).empty();)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(id.empty()) << host.err();

  const capture::Frame paintedNow = grab(painted), otherNow = grab(other);
  ASSERT_TRUE(near(paintedNow, pw / 4, ph / 4, test::kWlQuadrants[0]));

  struct Case {
    std::string codec, display;
    const capture::Frame* screen;
    double meanLimit;  // lossy codecs keep flat colours close, not exact
  };
  const std::vector<Case> cases = {
      {"tiles", painted, &paintedNow, 4},
      {"vp8", painted, &paintedNow, 6},
      {"h264", painted, &paintedNow, 6},
      {"tiles", other, &otherNow, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + c.display);
    const auto out = files / (c.codec + c.display + ".png");
    Process p({.args = {program(), "snapshot", id, "--out", out.string(), "--codec", c.codec, "--display", c.display},
               .env = env(viewerHome),
               .stdinText = kFixed + "\n"});
    ASSERT_EQ(p.wait(90000ms), 0) << p.err() << "\nhost: " << host.err();
    EXPECT_NE(p.out().find("monitor " + c.display), std::string::npos) << p.out();
    auto png = readPNG(out);
    ASSERT_TRUE(png) << png.error().text();
    ASSERT_EQ(png->Width, c.screen->Width);
    ASSERT_EQ(png->Height, c.screen->Height);
    EXPECT_LE(meanDifference(*png, *c.screen), c.meanLimit);
    if (c.screen == &paintedNow) {
      const int w = png->Width, h = png->Height;
      EXPECT_TRUE(near(*png, w / 8, h / 8, test::kWlQuadrants[0]));
      EXPECT_TRUE(near(*png, w - w / 8, h / 8, test::kWlQuadrants[1]));
      EXPECT_TRUE(near(*png, w / 8, h - h / 8, test::kWlQuadrants[2]));
      EXPECT_TRUE(near(*png, w - w / 8, h - h / 8, test::kWlQuadrants[3]));
    }
  }
  EXPECT_NE(host.err().find("desktop: Mutter remote desktop"), std::string::npos) << host.err();
  EXPECT_EQ(host.stop(SIGINT), 0) << host.err();
}

}  // namespace
}  // namespace tazu::app
