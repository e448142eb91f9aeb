// Capture against a real X server: Xvfb with RandR monitors, and a second
// X client that draws the way applications do (windows with their own
// background, moved and painted).
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "capture/capture.h"
#include "support/painter.h"
#include "support/xvfb.h"

namespace tazu::capture {
namespace {

using test::Painter;
using test::Xvfb;


// Points this process's capture at `x`.
void use(const Xvfb& x) { ::setenv("DISPLAY", x.display().c_str(), 1); }

uint32_t pixel(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + static_cast<size_t>(x) * 4;
  return static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// The pixel value a BGRA picture holds for an RGB colour.
uint32_t opaque(uint32_t rgb) { return rgb | 0xff000000u; }

void expectWellFormed(const Frame& f) {
  ASSERT_GT(f.Width, 0);
  EXPECT_EQ(f.Stride, f.Width * 4);
  ASSERT_EQ(f.Pix.size(), static_cast<size_t>(f.Stride) * f.Height);
  for (size_t i = 3; i < f.Pix.size(); i += 4)
    if (f.Pix[i] != 255) {
      ADD_FAILURE() << "alpha " << int(f.Pix[i]) << " at byte " << i;
      return;
    }
}

// Next until a picture comes (DAMAGE reports arrive some milliseconds after
// the drawing); counts the kScreenUnchanged seen before it.
struct Got {
  const Frame* frame = nullptr;
  int unchanged = 0;
  std::optional<Error> error;
};
Got nextPicture(Source& s, int tries = 20) {
  Got g;
  for (int i = 0; i < tries; ++i) {
    auto r = s.Next(100ms);
    if (r) {
      g.frame = *r;
      return g;
    }
    if (!r.error().is(kScreenUnchanged)) {
      g.error = r.error();
      return g;
    }
    ++g.unchanged;
  }
  return g;
}

const std::vector<Xvfb::Monitor> kTwo = {{"LEFT", 0, 0, 640, 480, false},
                                         {"RIGHT", 640, 0, 640, 480, true}};

Display find(const std::string& id) {
  auto all = Displays();
  EXPECT_TRUE(all) << all.error().text();
  for (auto& d : *all)
    if (d.ID == id) return d;
  ADD_FAILURE() << "no monitor " << id;
  return {};
}

TEST(X11Displays, PrimaryFirstNamedByPosition) {
  Xvfb x(1280, 480);
  x.setMonitors(kTwo);
  use(x);
  auto list = Displays();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<Display> want = {
      {.ID = "RIGHT", .Name = "Screen 2", .X = 640, .Y = 0, .Width = 640, .Height = 480, .Primary = true},
      {.ID = "LEFT", .Name = "Screen 1", .X = 0, .Y = 0, .Width = 640, .Height = 480, .Primary = false},
  };
  EXPECT_EQ(*list, want);
}

TEST(X11Displays, ThreeMonitorsNumberedLeftToRightThenTopToBottom) {
  Xvfb x(1280, 960);
  x.setMonitors({{"TOP", 0, 0, 1280, 480, false},
                 {"LOWRIGHT", 640, 480, 640, 480, true},
                 {"LOWLEFT", 0, 480, 640, 480, false}});
  use(x);
  auto list = Displays();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "LOWRIGHT");
  EXPECT_EQ((*list)[0].Name, "Screen 3");
  EXPECT_EQ((*list)[1].ID, "TOP");
  EXPECT_EQ((*list)[1].Name, "Screen 1");
  EXPECT_EQ((*list)[2].ID, "LOWLEFT");
  EXPECT_EQ((*list)[2].Name, "Screen 2");
}

TEST(X11Displays, WithoutRandRTheWholeScreenIsOneMonitor) {
  Xvfb x(800, 600, {"-extension", "RANDR"});
  use(x);
  auto list = Displays();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<Display> want = {
      {.ID = "screen", .Name = "Screen 1", .X = 0, .Y = 0, .Width = 800, .Height = 600, .Primary = true}};
  EXPECT_EQ(*list, want);
  // And that monitor can be captured.
  auto src = Open(want[0]);
  ASSERT_TRUE(src) << src.error().text();
  auto pic = (*src)->Next(100ms);
  ASSERT_TRUE(pic) << pic.error().text();
  EXPECT_EQ((*pic)->Width, 800);
  EXPECT_EQ((*pic)->Height, 600);
}

TEST(X11Displays, MissingOrUnreachableDisplayIsAClearError) {
  // No desktop at all: the package's own sentence (the desktop's log line
  // says what is missing).
  ::unsetenv("DISPLAY");
  auto r = Displays();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "capture: no display");
  ASSERT_FALSE(Open(Display{.ID = "screen"}));

  ::setenv("DISPLAY", ":64999", 1);
  r = Displays();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "capture: cannot connect to X display \":64999\": connection refused");
  auto s = Open(Display{.ID = "screen"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), r.error().text());
}

TEST(X11Source, UnknownMonitorAndBadRateAreRefused) {
  Xvfb x(320, 240);
  use(x);
  auto s = Open(Display{.ID = "NOPE"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "capture: no monitor \"NOPE\"");
  s = Open(Display{.ID = "screen"}, {.fps = 0});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "capture: the picture rate must be positive");
}

TEST(X11Source, FirstPictureAtOnceThenUnchangedUntilTheTimeOut) {
  Xvfb x(1280, 480);
  x.setMonitors(kTwo);
  use(x);
  auto src = Open(find("LEFT"));
  ASSERT_TRUE(src) << src.error().text();
  auto first = (*src)->Next(0ms);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->Width, 640);
  EXPECT_EQ((*first)->Height, 480);
  expectWellFormed(**first);

  auto start = std::chrono::steady_clock::now();
  auto r = (*src)->Next(150ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kScreenUnchanged)) << r.error().text();
  EXPECT_GE(took, 150ms);  // it waited for a change instead of giving up early
}

TEST(X11Source, DrawingShowsUpOnlyInItsMonitorAtTheRightPlace) {
  Xvfb x(1280, 480);
  x.setMonitors(kTwo);
  use(x);
  auto src = Open(find("RIGHT"));
  ASSERT_TRUE(src) << src.error().text();
  ASSERT_TRUE((*src)->Next(0ms));
  Painter p(x.display());

  // Drawing on the other monitor is no change of this one.
  p.show(100, 100, 50, 50, 0x00ff00);
  auto r = (*src)->Next(300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kScreenUnchanged)) << r.error().text();

  p.show(700, 100, 50, 40, 0x3366cc);
  Got g = nextPicture(**src);
  ASSERT_TRUE(g.frame) << (g.error ? g.error->text() : "no picture");
  const Frame& f = *g.frame;
  expectWellFormed(f);
  // Monitor-relative: root x 700 is x 60 of the right monitor.
  EXPECT_EQ(pixel(f, 60, 100), opaque(0x3366cc));
  EXPECT_EQ(pixel(f, 109, 139), opaque(0x3366cc));
  EXPECT_NE(pixel(f, 59, 100), opaque(0x3366cc));
  EXPECT_NE(pixel(f, 110, 100), opaque(0x3366cc));
  EXPECT_NE(pixel(f, 60, 140), opaque(0x3366cc));
}

TEST(X11Source, PicturesBuiltFromChangesMatchAFreshCopy) {
  // The change-driven source copies only damaged rectangles into the picture
  // it keeps; after moves, paints and removals it must equal a full copy.
  Xvfb x(1280, 480);
  x.setMonitors(kTwo);
  use(x);
  Display right = find("RIGHT");
  auto src = Open(right);
  ASSERT_TRUE(src) << src.error().text();
  ASSERT_TRUE((*src)->Next(0ms));
  Painter p(x.display());
  auto a = p.show(650, 10, 100, 100, 0xff0000);
  auto b = p.show(900, 300, 120, 60, 0x0000ff);
  ASSERT_TRUE(nextPicture(**src).frame);
  p.move(a, 1100, 200);                       // leaves a hole where it was
  p.fill(b, 10, 10, 30, 30, 0xffff00);        // paints inside a window
  auto c = p.show(600, 50, 100, 100, 0x00ffff);  // straddles both monitors
  p.destroy(b);

  // Let every report arrive, then compare with a fresh source's first copy.
  Got g;
  for (;;) {
    auto r = (*src)->Next(250ms);
    if (r) {
      g.frame = *r;
      continue;
    }
    ASSERT_TRUE(r.error().is(kScreenUnchanged)) << r.error().text();
    break;
  }
  ASSERT_TRUE(g.frame);
  auto fresh = Open(right);
  ASSERT_TRUE(fresh);
  auto full = (*fresh)->Next(0ms);
  ASSERT_TRUE(full);
  EXPECT_EQ(pixel(**full, 500, 250), opaque(0xff0000));  // the moved window
  EXPECT_EQ(pixel(**full, 0, 60), opaque(0x00ffff));     // the straddling one
  EXPECT_TRUE(g.frame->Pix == (*full)->Pix) << "incremental picture differs from a full copy";
  (void)c;
}

TEST(X11Source, MonitorPartlyOffTheScreenIsBlackThere) {
  Xvfb x(1280, 480);
  x.setMonitors({{"EDGE", 960, 0, 640, 480, true}});
  use(x);
  Painter p(x.display());
  p.show(1000, 10, 20, 20, 0xabcdef);
  for (bool changeDriven : {true, false}) {
    auto src = Open(find("EDGE"), {.changeDriven = changeDriven});
    ASSERT_TRUE(src) << src.error().text();
    auto r = (*src)->Next(100ms);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->Width, 640);
    EXPECT_EQ((*r)->Height, 480);
    expectWellFormed(**r);
    EXPECT_EQ(pixel(**r, 40, 10), opaque(0xabcdef));
    EXPECT_EQ(pixel(**r, 400, 10), opaque(0x000000));
  }
}

// Next until a picture of `w` x `h` comes; no error allowed on the way.
Got pictureOfSize(Source& s, int w, int h) {
  Got g;
  for (int i = 0; i < 30; ++i) {
    auto r = s.Next(100ms);
    if (r) {
      if ((*r)->Width == w && (*r)->Height == h) {
        g.frame = *r;
        return g;
      }
    } else if (r.error().is(kScreenUnchanged)) {
      ++g.unchanged;
    } else {
      g.error = r.error();
      return g;
    }
  }
  return g;
}

// Adds a 640x480 mode to Xvfb's only output, so the screen can change size.
void addMode(Xvfb& x) {
  ASSERT_EQ(x.runWith({"xrandr", "--newmode", "640x480", "25.175", "640", "656", "752", "800",
                       "480", "490", "492", "525"}),
            0);
  ASSERT_EQ(x.runWith({"xrandr", "--addmode", "screen", "640x480"}), 0);
}

TEST(X11Source, ScreenResizeGivesUnchangedOnceThenTheNewSize) {
  Xvfb x(1280, 480);
  addMode(x);
  use(x);
  for (bool changeDriven : {true, false}) {
    SCOPED_TRACE(changeDriven ? "change-driven" : "paced");
    auto src = Open(find("screen"), {.changeDriven = changeDriven});
    ASSERT_TRUE(src) << src.error().text();
    auto first = (*src)->Next(0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->Width, 1280);
    // Shrink, then grow back: the shared block must grow with it.
    for (auto [mode, w] : {std::pair{"640x480", 640}, {"1280x480", 1280}}) {
      ASSERT_EQ(x.runWith({"xrandr", "--output", "screen", "--mode", mode}), 0);
      Painter p(x.display());
      p.show(w - 20, 10, 10, 10, 0x123456);
      Got g = pictureOfSize(**src, w, 480);
      ASSERT_TRUE(g.frame) << (g.error ? g.error->text() : "no picture of the new size");
      EXPECT_GE(g.unchanged, 1);
      expectWellFormed(*g.frame);
      EXPECT_EQ(pixel(*g.frame, w - 15, 15), opaque(0x123456));
    }
  }
}

TEST(X11Source, MonitorSetAnewGivesUnchangedOnceThenItsNewGeometry) {
  Xvfb x(1280, 480);
  use(x);
  for (bool changeDriven : {true, false}) {
    SCOPED_TRACE(changeDriven ? "change-driven" : "paced");
    x.setMonitors({{"LEFT", 0, 0, 640, 480, false}});
    auto src = Open(find("LEFT"), {.changeDriven = changeDriven});
    ASSERT_TRUE(src) << src.error().text();
    ASSERT_TRUE((*src)->Next(0ms));
    // The server will not change a monitor in place: remove and add it in one go.
    ASSERT_EQ(x.runWith({"xrandr", "--delmonitor", "LEFT", "--setmonitor", "LEFT",
                         "320/80x240/60+100+40", "none"}),
              0);
    Painter p(x.display());
    p.show(110, 50, 10, 10, 0x123456);
    Got g = pictureOfSize(**src, 320, 240);
    ASSERT_TRUE(g.frame) << (g.error ? g.error->text() : "no picture of the new size");
    EXPECT_GE(g.unchanged, 1);
    expectWellFormed(*g.frame);
    EXPECT_EQ(pixel(*g.frame, 10, 10), opaque(0x123456));  // relative to the new corner
    ASSERT_EQ(x.runWith({"xrandr", "--delmonitor", "LEFT"}), 0);
  }
}

TEST(X11Source, RemovedMonitorIsAnError) {
  Xvfb x(1280, 480);
  use(x);
  for (bool changeDriven : {true, false}) {
    SCOPED_TRACE(changeDriven ? "change-driven" : "paced");
    x.setMonitors({{"LEFT", 0, 0, 640, 480, false}});
    auto src = Open(find("LEFT"), {.changeDriven = changeDriven});
    ASSERT_TRUE(src) << src.error().text();
    ASSERT_TRUE((*src)->Next(0ms));
    ASSERT_EQ(x.runWith({"xrandr", "--delmonitor", "LEFT"}), 0);
    Got g = nextPicture(**src);
    ASSERT_TRUE(g.error);
    EXPECT_EQ(g.error->text(), "capture: no monitor \"LEFT\"");
    // Re-opening fails the same way; the caller picks from Displays instead.
    auto again = Open(Display{.ID = "LEFT"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "capture: no monitor \"LEFT\"");
  }
}

TEST(X11Source, LostServerAndClosedSourceAreErrors) {
  auto x = std::make_unique<Xvfb>(320, 240);
  use(*x);
  auto src = Open(find("screen"));
  ASSERT_TRUE(src) << src.error().text();
  auto paced = Open(find("screen"), {.changeDriven = false});
  ASSERT_TRUE(paced) << paced.error().text();
  ASSERT_TRUE((*src)->Next(0ms));
  x.reset();
  for (auto* s : {src->get(), paced->get()}) {
    Got g = nextPicture(*s);
    ASSERT_TRUE(g.error);
    EXPECT_EQ(g.error->text(), "capture: lost the connection to the X display");
  }
  (*src)->Close();
  auto r = (*src)->Next(0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "capture: source closed");
}

// Runs Next on another thread, so the test can move the fake clock.
std::future<Result<const Frame*>> nextLater(Source& s, Duration timeout) {
  return std::async(std::launch::async, [&s, timeout] { return s.Next(timeout); });
}
bool stillWaiting(std::future<Result<const Frame*>>& f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

// A server that another client has grabbed answers nobody else. Listing
// monitors, opening a source and taking pictures then fail after a bounded
// wait instead of holding their caller (a session that is ending) until the
// grab ends; once it ends, capture works again.
TEST(X11Grab, AGrabbedServerNeverHoldsCaptureForLong) {
  Xvfb x(320, 240);
  use(x);
  auto src = Open(Display{.ID = "screen"});
  ASSERT_TRUE(src) << src.error().text();
  ASSERT_TRUE((*src)->Next(0ms));
  // A change the source has been told of but must still fetch from the
  // server (drawn and reported before the grab begins).
  Painter painter(x.display());
  painter.show(0, 0, 50, 50, 0xff0000);

  xcb_connection_t* grabber = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(grabber), 0);
  struct Ungrab {
    xcb_connection_t* c;
    ~Ungrab() { xcb_disconnect(c); }  // ends the grab, so that a stuck call can return
  } ungrab{grabber};

  auto grab = [&](bool on) {
    if (on)
      xcb_grab_server(grabber);
    else
      xcb_ungrab_server(grabber);
    std::free(xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr));
  };
  auto within = [&](const char* what, std::function<bool()> call) {
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << what << " is held by the grab";
      grab(false);  // lets the call return
      done.wait();
      grab(true);
      return;
    }
    EXPECT_FALSE(done.get()) << what << " succeeded while the server was grabbed";
  };
  grab(true);
  within("a picture", [&] {
    for (int i = 0; i < 20; ++i)
      if (auto r = (*src)->Next(100ms); !r && !r.error().is(kScreenUnchanged)) return false;
    return true;
  });
  within("the monitor list", [] { return bool(Displays()); });
  within("a new source", [] { return bool(Open(Display{.ID = "screen"})); });

  grab(false);
  auto again = Open(Display{.ID = "screen"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE((*again)->Next(0ms));
}

TEST(X11Paced, WithoutShmOrDamageTheSourceIsPacedAndStillCorrect) {
  for (const char* missing : {"MIT-SHM", "DAMAGE"}) {
    SCOPED_TRACE(missing);
    Xvfb x(320, 240, {"-extension", missing});
    use(x);
    Painter p(x.display());
    p.show(30, 40, 10, 10, 0x804020);
    FakeClock clock;
    auto src = Open(find("screen"), {.clock = &clock});
    ASSERT_TRUE(src) << src.error().text();
    auto first = (*src)->Next(100ms);
    ASSERT_TRUE(first) << first.error().text();
    expectWellFormed(**first);
    EXPECT_EQ(pixel(**first, 35, 45), opaque(0x804020));
    EXPECT_EQ((*first)->Time, clock.now());
    // Nothing changed, yet a paced source gives a picture once its period is up.
    clock.advance(34ms);
    auto second = (*src)->Next(0ms);
    ASSERT_TRUE(second) << second.error().text();
  }
}

TEST(X11Paced, WaitsOutThePeriodOrTheTimeOutOnTheClock) {
  Xvfb x(320, 240);
  use(x);
  FakeClock clock;
  auto src = Open(find("screen"), {.changeDriven = false, .clock = &clock});
  ASSERT_TRUE(src) << src.error().text();
  const Instant t0 = clock.now();
  ASSERT_TRUE((*src)->Next(100ms));

  // 10 ms after a picture with a 10 ms time-out: sleeps the time-out, nothing new.
  clock.advance(10ms);
  auto shortWait = nextLater(**src, 10ms);
  EXPECT_TRUE(stillWaiting(shortWait));
  clock.advance(10ms);
  auto r = shortWait.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kScreenUnchanged)) << r.error().text();

  // 20 ms after it with a 100 ms time-out: sleeps until 1/30 s has passed, then copies.
  auto longWait = nextLater(**src, 100ms);
  clock.advance(13ms);
  EXPECT_TRUE(stillWaiting(longWait));
  clock.advance(1ms);
  auto pic = longWait.get();
  ASSERT_TRUE(pic) << pic.error().text();
  EXPECT_EQ((*pic)->Time, t0 + 34ms);
  expectWellFormed(**pic);
}

TEST(X11Paced, RateFollowsTheOption) {
  Xvfb x(160, 120);
  use(x);
  FakeClock clock;
  auto src = Open(find("screen"), {.fps = 10, .changeDriven = false, .clock = &clock});
  ASSERT_TRUE(src) << src.error().text();
  ASSERT_TRUE((*src)->Next(0ms));
  clock.advance(99ms);
  auto r = (*src)->Next(0ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kScreenUnchanged));
  clock.advance(1ms);
  EXPECT_TRUE((*src)->Next(0ms));
}

}  // namespace
}  // namespace tazu::capture
