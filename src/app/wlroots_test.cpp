// The whole product with a host on a wlroots desktop: tazu-idserver, a
// background host on headless sway (two outputs, a third added while it
// runs) showing a Wayland client's known picture, and "tazu-remote
// snapshot" from another settings directory.
//
// Everything runs inside a network namespace of the test's own with only the
// loopback interface; both instances have TAZU_REMOTE_LOOPBACK=1.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "app/png.h"
#include "capture/capture.h"
#include "session/id.h"
#include "support/idserver.h"
#include "support/netns.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/sway.h"
#include "support/tempdir.h"
#include "support/wlclient.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;
using test::IdServer;
using test::grab;
using test::meanDifference;
using test::near;
using test::Process;
using test::Sway;
using test::TempDir;
using test::WlClient;

std::string program() { return std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote"; }

const std::string kFixed = "correct horse battery";

TEST(WlrootsHost, SnapshotsPerCodecOnEveryOutputAlsoOneAddedWhileRunning) {
  // First: every child starts from the thread that forks the first one.
  test::isolateNetwork();
  if (!test::haveProgram("sway") || !test::haveProgram("setpriv")) GTEST_SKIP() << "sway is not installed";
  IdServer server({"--rings-per-minute", "0"});
  Sway sway({{640, 480, 0, 0}, {320, 240, 640, 0}});
  // This test program captures the desktop too, to compare.
  for (const char* k : {"DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(k);
  ::setenv("WAYLAND_DISPLAY", sway.display().c_str(), 1);
  WlClient client(sway.clientEnv());
  ASSERT_TRUE(client.waitDrawn(640, 480, 60s)) << client.err();

  TempDir hostHome, viewerHome, files;
  auto env = [&](const TempDir& home) {
    auto e = sway.clientEnv();
    e["XDG_CONFIG_HOME"] = home.path().string();
    e["TAZU_REMOTE_SIGNAL"] = server.url();
    e["TAZU_REMOTE_LOOPBACK"] = "1";
    e["XDG_SESSION_TYPE"] = "";
    e["DBUS_SESSION_BUS_ADDRESS"] = "";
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

  auto snapshot = [&](const std::string& codec, const std::string& display, const std::filesystem::path& out) {
    Process p({.args = {program(), "snapshot", id, "--out", out.string(), "--codec", codec, "--display", display},
               .env = env(viewerHome),
               .stdinText = kFixed + "\n"});
    int code = p.wait(90000ms);
    return std::tuple{code, p.out(), p.err()};
  };

  const capture::Frame painted = grab("HEADLESS-1"), desk = grab("HEADLESS-2");
  ASSERT_TRUE(near(painted, 160, 120, test::kWlQuadrants[0]));
  ASSERT_TRUE(near(desk, 10, 10, 0x336699));
  const std::string added = sway.addOutput({400, 300, 960, 0});
  const capture::Frame fresh = grab(added);

  struct Case {
    std::string codec, display;
    const capture::Frame* screen;
    double meanLimit;  // lossy codecs keep flat colours close, not exact
  };
  const std::vector<Case> cases = {
      {"tiles", "HEADLESS-1", &painted, 4},
      {"vp8", "HEADLESS-1", &painted, 6},
      {"h264", "HEADLESS-1", &painted, 6},
      {"tiles", "HEADLESS-2", &desk, 4},
      {"vp8", "Screen 2", &desk, 6},  // by its name
      {"tiles", added, &fresh, 4},    // the output that came while the host ran
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + c.display);
    const auto out = files / (c.codec + c.display + ".png");
    auto [code, stdout_, stderr_] = snapshot(c.codec, c.display, out);
    ASSERT_EQ(code, 0) << stderr_ << "\nhost: " << host.err();
    auto png = readPNG(out);
    ASSERT_TRUE(png) << png.error().text();
    ASSERT_EQ(png->Width, c.screen->Width);
    ASSERT_EQ(png->Height, c.screen->Height);
    EXPECT_LE(meanDifference(*png, *c.screen), c.meanLimit);
    if (c.screen == &painted) {
      const int w = png->Width, h = png->Height;
      EXPECT_TRUE(near(*png, w / 8, h / 8, test::kWlQuadrants[0]));
      EXPECT_TRUE(near(*png, w - w / 8, h / 8, test::kWlQuadrants[1]));
      EXPECT_TRUE(near(*png, w / 8, h - h / 8, test::kWlQuadrants[2]));
      EXPECT_TRUE(near(*png, w - w / 8, h - h / 8, test::kWlQuadrants[3]));
    }
  }

  // The monitor list, as a wrong name shows it: the primary first, the
  // added output too.
  auto [code, stdout_, stderr_] = snapshot("tiles", "NOPE", files / "nope.png");
  EXPECT_NE(code, 0);
  EXPECT_NE(stderr_.find("its monitors are: HEADLESS-1, HEADLESS-2, " + added + "."), std::string::npos)
      << stderr_ << stdout_;

  EXPECT_NE(host.err().find("desktop: wlroots screencopy"), std::string::npos) << host.err();
  EXPECT_EQ(host.stop(SIGINT), 0) << host.err();
}

}  // namespace
}  // namespace tazu::app
