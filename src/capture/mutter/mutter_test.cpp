// Capture on a real headless GNOME desktop: monitors from Mutter's display
// configuration, pictures through its screen cast and PipeWire.
#include "capture/mutter/mutter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "capture/capture.h"
#include "desktop/desktop.h"
#include "support/gnome.h"
#include "support/wlclient.h"

namespace tazu::capture {
namespace {

using namespace std::chrono_literals;
using test::Gnome;
using test::WlClient;

// The bytes of a pixel lie blue, green, red, alpha; the result is 0xRRGGBB and leaves alpha out.
// Bytes 10 20 30 ff (hex) give 0x302010.
uint32_t rgbAt(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + static_cast<size_t>(x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Whether `f` shows the client's four quadrants (sampled away from the
// edges and the middle, where the pointer may stand).
bool showsQuadrants(const Frame& f) {
  // In a 1280x720 picture the samples stand at (160, 90), (1120, 90), (160, 630) and (1120, 630),
  // in the order of kWlQuadrants.
  const int w = f.Width, h = f.Height;
  return rgbAt(f, w / 8, h / 8) == test::kWlQuadrants[0] && rgbAt(f, w - w / 8, h / 8) == test::kWlQuadrants[1] &&
         rgbAt(f, w / 8, h - h / 8) == test::kWlQuadrants[2] &&
         rgbAt(f, w - w / 8, h - h / 8) == test::kWlQuadrants[3];
}

// Pictures until one satisfies `ok` (true) or `limit` passes (false).
template <class F>
bool until(Source& src, F ok, std::chrono::seconds limit = 30s) {
  // Next is asked in slices of 200 ms so that the deadline is looked at even when no picture
  // comes. A slice without a change is no failure; another error fails the test at once instead of
  // using up the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pic = src.Next(200ms);
    if (pic) {
      EXPECT_EQ((*pic)->Stride, (*pic)->Width * 4);
      if (ok(**pic)) return true;
    } else if (!pic.error().is(kScreenUnchanged)) {
      ADD_FAILURE() << pic.error().text();
      return false;
    }
  }
  return false;
}

TEST(MutterDisplays, TwoMonitorsFromTheDisplayConfiguration) {
  Gnome g({{1280, 720}, {800, 600}});
  g.use();
  EXPECT_EQ(desktop::Current().kind, desktop::Kind::Mutter);
  auto list = Displays();
  ASSERT_TRUE(list) << list.error().text();
  // The second monitor begins where the first one ends, at X = 1280.
  const std::vector<Display> want{
      {.ID = "Meta-0", .Name = "Screen 1", .X = 0, .Y = 0, .Width = 1280, .Height = 720, .Primary = true},
      {.ID = "Meta-1", .Name = "Screen 2", .X = 1280, .Y = 0, .Width = 800, .Height = 600, .Primary = false},
  };
  EXPECT_EQ(*list, want);
}

// Needs no desktop: the answer is written out by hand. The right monitor is listed first among the
// logical ones, so the names come out right only if the list is sorted before it is numbered.
TEST(MutterDisplays, ThePrimaryStandsFirstAndKeepsItsNameByPosition) {
  // GetCurrentState's answer with the primary on the right, turned a quarter.
  GVariant* state = g_variant_new_parsed(
      "(uint32 1,"
      " [(('Meta-0', 'v', 'p', 's'), [('a', 1000, 500, 60.0, 1.0, [1.0], {'is-current': <true>})], @a{sv} {}),"
      "  (('Meta-1', 'v', 'p', 's'), [('b', 640, 480, 60.0, 1.0, [1.0], @a{sv} {}),"
      "                               ('c', 1600, 900, 60.0, 1.0, [1.0], {'is-current': <true>})], @a{sv} {})],"
      " [(1000, 0, 1.0, uint32 1, true, [('Meta-1', 'v', 'p', 's')], @a{sv} {}),"
      "  (0, 0, 1.0, uint32 0, false, [('Meta-0', 'v', 'p', 's')], @a{sv} {})],"
      " @a{sv} {})");
  // The parsed value is floating; sinking it makes the one unref below free it.
  g_variant_ref_sink(state);
  auto list = mutter::monitorsFromState(state);
  g_variant_unref(state);
  ASSERT_TRUE(list) << list.error().text();
  auto first = primaryFirst(*list);
  ASSERT_TRUE(first);
  // Meta-1's current mode is its second, 1600x900, and transform 1 swaps it to 900x1600. At X =
  // 1000 it is numbered second, and moving it to the front leaves that name alone.
  const std::vector<Display> want{
      {.ID = "Meta-1", .Name = "Screen 2", .X = 1000, .Y = 0, .Width = 900, .Height = 1600, .Primary = true},
      {.ID = "Meta-0", .Name = "Screen 1", .X = 0, .Y = 0, .Width = 1000, .Height = 500, .Primary = false},
  };
  EXPECT_EQ(*first, want);

  // An answer of another type must give an error, not be read field by field.
  GVariant* wrong = g_variant_ref_sink(g_variant_new_parsed("(uint32 1,)"));
  EXPECT_FALSE(mutter::monitorsFromState(wrong));
  g_variant_unref(wrong);
}

TEST(MutterSource, ThePaintedPictureThenNothingWhileTheScreenIsStill) {
  Gnome g({{1280, 720}});
  g.use();
  WlClient client(g.env());
  ASSERT_TRUE(client.waitDrawn(1280, 720, 60s)) << client.err() << g.log();
  // The ID is enough: the source takes the size and the node from the session's own stream record.
  auto src = Open(Display{.ID = "Meta-0"});
  ASSERT_TRUE(src) << src.error().text();
  EXPECT_TRUE(until(**src, [](const Frame& f) {
    return f.Width == 1280 && f.Height == 720 && showsQuadrants(f);
  })) << g.log();
  // Nothing moves: the stream settles and sends nothing more.
  bool still = false;
  // Pictures still under way are let through; the first wait that runs out counts as stillness.
  // 200 waits of 300 ms bound this to about a minute.
  for (int i = 0; i < 200 && !still; ++i) {
    auto pic = (*src)->Next(300ms);
    if (!pic) {
      ASSERT_TRUE(pic.error().is(kScreenUnchanged)) << pic.error().text();
      still = true;
    }
  }
  EXPECT_TRUE(still);
  (*src)->Close();
}

TEST(MutterSource, EachMonitorHasItsOwnPictureAndAnUnknownOneIsRefused) {
  Gnome g({{640, 480}, {800, 600}});
  g.use();
  auto right = Open(Display{.ID = "Meta-1"});
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_TRUE(until(**right, [](const Frame& f) { return f.Width == 800 && f.Height == 600; })) << g.log();
  auto left = Open(Display{.ID = "Meta-0"});
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(until(**left, [](const Frame& f) { return f.Width == 640 && f.Height == 480; })) << g.log();
  // The live session lacks this monitor, so a new one is made, which lacks it as well; the refusal
  // comes from the lookup after that.
  auto none = Open(Display{.ID = "Meta-9"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "capture: no monitor \"Meta-9\"");
}

TEST(MutterSource, TheCompositorGoingAwayEndsTheSourceWithoutAHang) {
  Gnome g({{640, 480}});
  g.use();
  auto src = Open(Display{.ID = "Meta-0"});
  ASSERT_TRUE(src) << src.error().text();
  // One picture first, so that what ends below is a running stream and not one still starting.
  ASSERT_TRUE(until(**src, [](const Frame&) { return true; })) << g.log();
  g.stopCompositor();
  bool ended = false;
  // Waits without a change go on, for 30 seconds at most; any other error is the end looked for.
  for (int i = 0; i < 300 && !ended; ++i) {
    auto pic = (*src)->Next(100ms);
    if (!pic && !pic.error().is(kScreenUnchanged)) ended = true;
  }
  EXPECT_TRUE(ended);
  // New requests must fail too, not only the source that was already open.
  EXPECT_FALSE(Displays());
  EXPECT_FALSE(Open(Display{.ID = "Meta-0"}));
}

}  // namespace
}  // namespace tazu::capture
