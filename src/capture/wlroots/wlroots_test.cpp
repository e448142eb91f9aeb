// Capture on a real wlroots desktop: headless sway (pixman) as nobody, with
// the test client painting known quadrants full-screen.
#include "capture/wlroots/wlroots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "capture/capture.h"
#include "input/wlroots/wlroots.h"
#include "support/sway.h"
#include "support/wlclient.h"

namespace tazu::capture::wlroots {
namespace {

using namespace std::chrono_literals;
using test::Sway;
using test::WlClient;

bool haveSway() { return test::haveProgram("sway") && test::haveProgram("setpriv"); }

// The B, G, R bytes of 0xRRGGBB.
std::array<uint8_t, 3> bgr(uint32_t rgb) { return {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)}; }

bool pixelIs(const Frame& f, int x, int y, uint32_t rgb) {
  const uint8_t* p = f.Pix.data() + size_t(y) * size_t(f.Stride) + size_t(x) * 4;
  auto want = bgr(rgb);
  return p[0] == want[0] && p[1] == want[1] && p[2] == want[2] && p[3] == 255;
}

// Whether `f` shows the client's quadrants (sampled at their centres).
bool showsQuadrants(const Frame& f, int w, int h) {
  if (f.Width != w || f.Height != h) return false;
  return pixelIs(f, w / 4, h / 4, test::kWlQuadrants[0]) && pixelIs(f, 3 * w / 4, h / 4, test::kWlQuadrants[1]) &&
         pixelIs(f, w / 4, 3 * h / 4, test::kWlQuadrants[2]) && pixelIs(f, 3 * w / 4, 3 * h / 4, test::kWlQuadrants[3]);
}

// Pictures from `src` until one satisfies `want` (a copy of it), or none
// within 30 s.
std::optional<Frame> nextUntil(Source& src, const std::function<bool(const Frame&)>& want) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pic = src.Next(500ms);
    if (!pic) {
      if (pic.error().is(kScreenUnchanged)) continue;
      ADD_FAILURE() << pic.error().text();
      return std::nullopt;
    }
    if (want(**pic)) return **pic;
  }
  return std::nullopt;
}

// A whole picture of `id` from a connection of its own, whose first copy
// is always complete.
std::optional<Frame> freshPicture(const Sway& sway, const std::string& id) {
  auto src = open({.ID = id}, {}, sway.display());
  if (!src) {
    ADD_FAILURE() << src.error().text();
    return std::nullopt;
  }
  auto pic = (*src)->Next(10s);
  if (!pic) {
    ADD_FAILURE() << pic.error().text();
    return std::nullopt;
  }
  return **pic;
}

class WlrootsCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveSway()) GTEST_SKIP() << "sway is not installed";
  }
};

TEST_F(WlrootsCaptureTest, MonitorsFromTheOutputsAlsoOneAddedWhileRunning) {
  Sway sway({{640, 480, 320, 0}, {320, 240, 0, 0}});
  auto list = listMonitors(sway.display());
  ASSERT_TRUE(list) << list.error().text();
  // Numbered by position; the first output announced is the primary.
  std::vector<Display> want = {
      {.ID = "HEADLESS-2", .Name = "Screen 1", .X = 0, .Y = 0, .Width = 320, .Height = 240, .Primary = false},
      {.ID = "HEADLESS-1", .Name = "Screen 2", .X = 320, .Y = 0, .Width = 640, .Height = 480, .Primary = true},
  };
  EXPECT_EQ(*list, want);

  // A source opened before the new output keeps working after it came.
  auto src = open({.ID = "HEADLESS-2"}, {}, sway.display());
  ASSERT_TRUE(src) << src.error().text();
  ASSERT_TRUE((*src)->Next(10s));

  const std::string added = sway.addOutput({400, 300, 960, 0});
  list = listMonitors(sway.display());
  ASSERT_TRUE(list) << list.error().text();
  want.push_back({.ID = added, .Name = "Screen 3", .X = 960, .Y = 0, .Width = 400, .Height = 300, .Primary = false});
  EXPECT_EQ(*list, want);

  auto again = (*src)->Next(200ms);
  EXPECT_TRUE(again || again.error().is(kScreenUnchanged)) << again.error().text();
  auto pic = freshPicture(sway, added);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Width, 400);
  EXPECT_EQ(pic->Height, 300);
  EXPECT_EQ(pic->Stride, 1600);

  auto missing = open({.ID = "NOPE-1"}, {}, sway.display());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "capture: no monitor \"NOPE-1\"");
}

TEST_F(WlrootsCaptureTest, PicturesFollowChangesAndAStillScreenGivesNone) {
  constexpr int kW = 640, kH = 480;
  Sway sway({{kW, kH, 0, 0}});
  WlClient client(sway.clientEnv());
  ASSERT_TRUE(client.waitDrawn(kW, kH, 30s)) << client.err();

  auto src = open({.ID = "HEADLESS-1"}, {}, sway.display());
  ASSERT_TRUE(src) << src.error().text();
  auto first = nextUntil(**src, [&](const Frame& f) { return showsQuadrants(f, kW, kH); });
  ASSERT_TRUE(first) << "the quadrants never showed";
  EXPECT_EQ(first->Stride, kW * 4);

  // Once the client is done drawing, nothing more comes.
  const auto settle = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto pic = (*src)->Next(300ms);
    if (!pic && pic.error().is(kScreenUnchanged)) break;
    ASSERT_TRUE(pic) << pic.error().text();
    ASSERT_LT(std::chrono::steady_clock::now(), settle) << "the screen never stood still";
  }
  for (int i = 0; i < 3; ++i) {
    auto pic = (*src)->Next(100ms);
    ASSERT_FALSE(pic) << "a picture of a still screen";
    EXPECT_TRUE(pic.error().is(kScreenUnchanged)) << pic.error().text();
  }

  // A small change: the picture shows it, and what was copied of it (only
  // the damage) leaves the same picture as a complete copy.
  client.fill(0xffffff, 100, 60, 50, 40);
  auto changed = nextUntil(**src, [](const Frame& f) { return pixelIs(f, 120, 80, 0xffffff); });
  ASSERT_TRUE(changed) << "the change never showed";
  EXPECT_TRUE(pixelIs(*changed, 99, 80, test::kWlQuadrants[0]));
  EXPECT_TRUE(pixelIs(*changed, 150, 80, test::kWlQuadrants[0]));
  auto whole = freshPicture(sway, "HEADLESS-1");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->Pix == changed->Pix) << "the damaged copy differs from a whole one";
}

TEST_F(WlrootsCaptureTest, ThePacedSourceCopiesWhetherOrNotAnythingChanged) {
  Sway sway({{320, 240, 0, 0}});
  auto src = open({.ID = "HEADLESS-1"}, {.fps = 20, .changeDriven = false}, sway.display());
  ASSERT_TRUE(src) << src.error().text();
  for (int i = 0; i < 3; ++i) {
    auto pic = (*src)->Next(5s);
    ASSERT_TRUE(pic) << pic.error().text();
    EXPECT_EQ((*pic)->Width, 320);
  }
}

// The pointer is drawn into the pictures, where it is.
TEST_F(WlrootsCaptureTest, ThePointerIsInThePicture) {
  Sway sway({{320, 240, 0, 0}});
  auto src = open({.ID = "HEADLESS-1"}, {}, sway.display());
  ASSERT_TRUE(src) << src.error().text();
  auto bare = nextUntil(**src, [](const Frame& f) { return pixelIs(f, 10, 10, 0x336699); });
  ASSERT_TRUE(bare) << "the background never showed";
  auto pointer = input::wlroots::openBackend(sway.display());
  ASSERT_TRUE(pointer) << pointer.error().text();
  // Somewhere in the box the pointer's image covers from its hot spot, the
  // background is gone; far from it, it stays.
  auto drawnAt = [](const Frame& f, int x0, int y0) {
    for (int y = y0; y < y0 + 12; ++y)
      for (int x = x0; x < x0 + 12; ++x)
        if (!pixelIs(f, x, y, 0x336699)) return true;
    return false;
  };
  for (auto [x, y] : {std::pair{100, 100}, std::pair{200, 50}}) {
    ASSERT_TRUE((*pointer)->move(x, y));
    auto pic = nextUntil(**src, [&](const Frame& f) { return drawnAt(f, x, y); });
    ASSERT_TRUE(pic) << "no pointer at " << x << "," << y;
    EXPECT_FALSE(drawnAt(*pic, 20, 200));
  }
  EXPECT_TRUE((*pointer)->close());
}

// The package's own entry points choose the wlroots backend from the
// session's variables.
TEST_F(WlrootsCaptureTest, DisplaysAndOpenOnAWlrootsSession) {
  Sway sway({{640, 480, 320, 0}, {320, 240, 0, 0}});
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* k : {"WAYLAND_DISPLAY", "DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* v = std::getenv(k);
    saved.push_back({k, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(k);
  }
  ::setenv("WAYLAND_DISPLAY", sway.display().c_str(), 1);
  auto list = Displays();
  auto src = list ? capture::Open(list->front()) : Result<std::unique_ptr<Source>>(fail(list.error()));
  auto pic = src ? (*src)->Next(10s) : Result<const Frame*>(fail(src.error()));
  for (const auto& s : saved) {
    if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
    else ::unsetenv(s.name.c_str());
  }
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().ID, "HEADLESS-1");  // the primary first
  EXPECT_EQ(list->front().Name, "Screen 2");
  ASSERT_TRUE(pic) << pic.error().text();
  EXPECT_EQ((*pic)->Width, 640);
}

}  // namespace
}  // namespace tazu::capture::wlroots
