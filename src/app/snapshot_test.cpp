// The whole product on one machine: tazu-idserver, a host that runs
// "tazu-remote --background" on an Xvfb with two monitors and a fixed
// password set with "tazu-remote unattended set", and "tazu-remote snapshot"
// from another settings directory. The PNG must show the host's screen.
//
// Everything runs inside a network namespace of the test's own with only the
// loopback interface; both instances have TAZU_REMOTE_LOOPBACK=1.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/png.h"
#include "app/snapshot.h"
#include "base/json.h"
#include "base/sync.h"
#include "capture/capture.h"
#include "codec/sample_picture.h"
#include "peer/crypto.h"
#include "peer/pins.h"
#include "peer/signal.h"
#include "session/manager.h"
#include "session/id.h"
#include "support/idserver.h"
#include "support/netns.h"
#include "support/painter.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;
using test::IdServer;
using test::Process;
using test::slurp;
using test::TempDir;
using test::Painter;
using test::Xvfb;

std::string program() { return std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote"; }

constexpr uint32_t kBlue = 0x2040c0, kRed = 0xe02020, kGreen = 0x20c040, kYellow = 0xf0e040;
constexpr int kMonW = 320, kMonH = 240;
const std::string kFixed = "correct horse battery";


// The monitor `id` as the host's screen shows it now.
capture::Frame grab(const std::string& id) {
  auto displays = capture::Displays();
  if (!displays) throw std::runtime_error(displays.error().text());
  for (const auto& d : *displays) {
    if (d.ID != id) continue;
    auto src = capture::Open(d);
    if (!src) throw std::runtime_error(src.error().text());
    auto pic = (*src)->Next(std::chrono::seconds(2));
    if (!pic) throw std::runtime_error(pic.error().text());
    capture::Frame copy = **pic;
    (*src)->Close();
    return copy;
  }
  throw std::runtime_error("no monitor " + id);
}

// The mean difference per colour channel, and the largest one.
struct Difference {
  double mean = 0;
  int most = 0;
};
Difference compare(const capture::Frame& a, const capture::Frame& b) {
  Difference d;
  if (a.Width != b.Width || a.Height != b.Height) return {255, 255};
  uint64_t sum = 0;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x)
      for (int c = 0; c < 3; ++c) {
        int v = std::abs(int{a.Pix[static_cast<size_t>(y * a.Stride + x * 4 + c)]} -
                         int{b.Pix[static_cast<size_t>(y * b.Stride + x * 4 + c)]});
        sum += static_cast<uint64_t>(v);
        d.most = std::max(d.most, v);
      }
  d.mean = static_cast<double>(sum) / (3.0 * a.Width * a.Height);
  return d;
}

bool near(const capture::Frame& f, int x, int y, uint32_t rgb) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + static_cast<size_t>(x) * 4;
  auto close = [](int a, int b) { return std::abs(a - b) <= 40; };
  return close(p[2], (rgb >> 16) & 0xff) && close(p[1], (rgb >> 8) & 0xff) && close(p[0], rgb & 0xff);
}

class Snapshot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::isolateNetwork();
    xvfb_ = new Xvfb(2 * kMonW, kMonH);
    xvfb_->setMonitors({{"LEFT", 0, 0, kMonW, kMonH, true}, {"RIGHT", kMonW, 0, kMonW, kMonH, false}});
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    painter_ = new Painter(xvfb_->display());
    // Left: blue with a red box; right: green with a yellow bar.
    painter_->show(0, 0, kMonW, kMonH, kBlue);
    painter_->show(100, 80, 80, 60, kRed);
    painter_->show(kMonW, 0, kMonW, kMonH, kGreen);
    painter_->show(kMonW + 40, 160, 240, 40, kYellow);
    server_ = new IdServer({"--rings-per-minute", "0"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete painter_;
    delete xvfb_;
  }

  std::map<std::string, std::string> env(const TempDir& home) const {
    return {{"XDG_CONFIG_HOME", home.path().string()},
            {"TAZU_REMOTE_SIGNAL", server_->url()},
            {"TAZU_REMOTE_LOOPBACK", "1"},
            {"DISPLAY", xvfb_->display()}};
  }

  // Sets the host's fixed password and starts its background instance;
  // returns the host's ID once it has signed in.
  std::string startHost() {
    Process set({.args = {program(), "unattended", "set", "--no-service"},
                 .env = env(hostHome_),
                 .stdinText = kFixed + "\n" + kFixed + "\n"});
    EXPECT_EQ(set.wait(60000ms), 0) << set.err();
    host_ = std::make_unique<Process>(Process::Options{.args = {program(), "--background"}, .env = env(hostHome_)});
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::string id;
    while (std::chrono::steady_clock::now() < until &&
           (id = session::LoadID(hostHome_.path() / "Tazu Remote")).empty())
      std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(id.empty()) << host_->err();
    return id;
  }

  struct Result {
    int code;
    std::string out, err;
  };
  Result snapshot(const std::vector<std::string>& extra, const std::string& password) {
    std::vector<std::string> args = {program(), "snapshot"};
    args.insert(args.end(), extra.begin(), extra.end());
    Process p({.args = args, .env = env(viewerHome_), .stdinText = password + "\n"});
    int code = p.wait(90000ms);
    return {code, p.out(), p.err()};
  }

  static Xvfb* xvfb_;
  static Painter* painter_;
  static IdServer* server_;
  TempDir hostHome_, viewerHome_, files_;
  std::unique_ptr<Process> host_;
};
Xvfb* Snapshot::xvfb_ = nullptr;
Painter* Snapshot::painter_ = nullptr;
IdServer* Snapshot::server_ = nullptr;

TEST_F(Snapshot, ThePictureShowsTheHostsScreen) {
  const std::string id = startHost();
  ASSERT_FALSE(id.empty());
  const capture::Frame left = grab("LEFT"), right = grab("RIGHT");
  ASSERT_TRUE(near(left, 140, 110, kRed) && near(left, 20, 20, kBlue));
  ASSERT_TRUE(near(right, 10, 10, kGreen) && near(right, 160, 180, kYellow));

  struct Case {
    std::string codec;
    std::string display;
    const capture::Frame* screen;
    double meanLimit;  // lossy codecs keep flat colours close, not exact
  };
  const std::vector<Case> cases = {
      {"tiles", "", &left, 4},
      {"vp8", "", &left, 6},
      {"h264", "", &left, 6},
      {"tiles", "RIGHT", &right, 4},
      {"vp8", "Screen 2", &right, 6},  // a monitor chosen by its name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + c.display);
    const auto out = files_ / (c.codec + c.display + ".png");
    std::vector<std::string> args = {id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6),
                                     "--out", out.string(), "--codec", c.codec};
    if (!c.display.empty()) args.insert(args.end(), {"--display", c.display});
    Result r = snapshot(args, kFixed);
    ASSERT_EQ(r.code, 0) << r.err << "\nhost: " << host_->err();
    EXPECT_NE(r.out.find("codec " + c.codec), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.display.empty() || c.screen == &left ? "monitor LEFT" : "monitor RIGHT"),
              std::string::npos)
        << r.out;
    auto png = readPNG(out);
    ASSERT_TRUE(png) << png.error().text();
    ASSERT_EQ(png->Width, kMonW);
    ASSERT_EQ(png->Height, kMonH);
    const Difference d = compare(*png, *c.screen);
    EXPECT_LE(d.mean, c.meanLimit) << "largest difference " << d.most;
    if (c.screen == &left) {
      EXPECT_TRUE(near(*png, 140, 110, kRed));
      EXPECT_TRUE(near(*png, 20, 20, kBlue));
      EXPECT_TRUE(near(*png, 300, 220, kBlue));
    } else {
      EXPECT_TRUE(near(*png, 10, 10, kGreen));
      EXPECT_TRUE(near(*png, 160, 180, kYellow));
    }
  }

  // The viewer pinned the host's key and keeps the sessions as recent ones.
  auto pins = parseJson(slurp(viewerHome_ / "Tazu Remote" / "pins.json"));
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->contains(id));
  auto book = parseJson(slurp(viewerHome_ / "Tazu Remote" / "book.json"));
  ASSERT_TRUE(book);
  ASSERT_EQ((*book)["recent"].size(), cases.size());
  EXPECT_EQ((*book)["recent"][0]["id"], id);
  EXPECT_EQ((*book)["recent"][0]["viewer"], true);
  // The host recorded them too, as the shown side.
  auto hostBook = parseJson(slurp(hostHome_ / "Tazu Remote" / "book.json"));
  ASSERT_TRUE(hostBook);
  EXPECT_EQ((*hostBook)["recent"].size(), cases.size());

  // Interrupted, the host ends cleanly.
  EXPECT_EQ(host_->stop(SIGINT), 0) << host_->err();
}

// A still page of text: with --settle the snapshot holds the sharp copy the
// host sends once nothing moves, close to the host's real pixels. The text
// is dark grey and black: VP8 and H.264 carry colour at half resolution, and
// one-pixel strokes in a strong colour lose to that alone (blue text on
// white: 32 dB before any encoding). The host sends the copy 300 ms after
// the first picture; 2 s leaves room for a loaded machine.
TEST_F(Snapshot, AStillPageOfTextSettlesSharp) {
  const std::string id = startHost();
  ASSERT_FALSE(id.empty());
  static const char* const kLines[] = {
      "The quick brown fox jumps over the lazy dog.",
      "Invoice 2026-117: 14 x 3.50 EUR = 49.00 EUR",
      "if (width > 1920 && rate < 1500) div = 2;",
      "Grosse Freude, kleine Schritte; {[(<>)]} #@%&",
  };
  const xcb_window_t page = painter_->show(0, 0, kMonW, kMonH, 0xffffff);
  for (int line = 0; 15 * line + 14 < kMonH; ++line)
    painter_->text(page, 4, 13 + 15 * line, kLines[line % 4], line % 4 == 3 ? 0x505050 : 0x101010, 0xffffff);
  const capture::Frame screen = grab("LEFT");

  // The picture as the viewer has it after `settle` seconds.
  auto shot = [&](const std::string& codec, const std::string& settle) {
    const auto out = files_ / (codec + "-" + settle + ".png");
    Result r = snapshot({id, "--out", out.string(), "--codec", codec, "--settle", settle}, kFixed);
    EXPECT_EQ(r.code, 0) << r.err << "\nhost: " << host_->err();
    auto png = readPNG(out);
    if (!png) {
      ADD_FAILURE() << png.error().text();
      return 0.0;
    }
    EXPECT_EQ(png->Width, kMonW);
    EXPECT_EQ(png->Height, kMonH);
    if (png->Width != kMonW || png->Height != kMonH) return 0.0;
    return codec::sample::psnr(screen, *png);
  };
  struct Case {
    std::string codec;
    double least;     // dB, settled
    bool refines;     // the first picture is softer than that
  };
  // Measured: tiles 45.9 (first picture 25.8), VP8 48 to 52 (its first
  // picture is about as sharp at this size), H.264 46.0 (first picture 34.9).
  // H.264's first picture is soft only when the snapshot's stream opens in
  // time for the encoder's first key frame: one that opens later asks for a
  // key frame, which a busy computer then makes from the already refined
  // picture (seen: 46.0 dB at once). Only the settled picture counts there.
  for (const Case& c : {Case{"tiles", 45, true}, Case{"vp8", 40, false}, Case{"h264", 40, false}}) {
    SCOPED_TRACE(c.codec);
    const double settled = shot(c.codec, "2");
    EXPECT_GE(settled, c.least);
    RecordProperty(c.codec + "_psnr", std::to_string(settled));
    if (c.refines) {
      const double first = shot(c.codec, "0");
      EXPECT_LT(first, settled - 3);
      RecordProperty(c.codec + "_first_psnr", std::to_string(first));
    }
  }
  painter_->destroy(page);
  EXPECT_EQ(host_->stop(SIGINT), 0) << host_->err();
}

// A snapshot of a still screen gets one key frame: the host's first one
// when it reaches the stream, else the one asked for because it had passed
// before the stream opened (after a switch of monitor it always has).
// Asking at once as well brings a second one within 200 ms. The frames are
// counted for 250 ms after the first picture: H.264 sends the sharp copy of
// a still screen, 300 ms after it, as a key frame of its own.
TEST_F(Snapshot, OneKeyFramePerSnapshot) {
  const std::string id = startHost();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string codec, display;
  };
  const std::vector<Case> cases = {{"tiles", ""},  {"vp8", ""},       {"h264", ""},  {"tiles", ""},
                                   {"vp8", ""},    {"h264", ""},      {"tiles", ""}, {"tiles", "RIGHT"},
                                   {"h264", "RIGHT"}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec + " " + c.display + " run " + std::to_string(run));
    const auto dir = viewerHome_.path() / ("viewer" + std::to_string(run++)) / "Tazu Remote";
    std::filesystem::create_directories(dir);
    auto app = newApp(dir, AppOptions{.signal = server_->url(), .loopback = true});
    ASSERT_TRUE(app) << app.error().text();
    int keys = 0;
    std::string frames;  // "key +12ms, delta +40ms, ...": from the start of the snapshot
    const auto began = std::chrono::steady_clock::now();
    SnapshotRequest req{.id = id,
                        .password = kFixed,
                        .out = files_ / "keys.png",
                        .display = c.display,
                        .codec = c.codec,
                        .settle = 250ms,
                        .onFrame =
                            [&](const codec::EncodedFrame& f) {
                              keys += f.Key ? 1 : 0;
                              const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - began);
                              frames += std::string(frames.empty() ? "" : ", ") + (f.Key ? "key +" : "delta +") +
                                        std::to_string(ms.count()) + "ms";
                            }};
    auto res = takeSnapshot(**app, req, {});
    ASSERT_TRUE(res) << res.error().text() << "\nhost: " << host_->err();
    EXPECT_EQ(res->display, c.display.empty() ? "LEFT" : c.display);
    EXPECT_EQ(keys, 1) << frames;
  }
  EXPECT_EQ(host_->stop(SIGINT), 0) << host_->err();
}

TEST_F(Snapshot, FailuresSayWhy) {
  const std::string id = startHost();
  ASSERT_FALSE(id.empty());
  const auto out = files_ / "shot.png";

  Result r = snapshot({id, "--out", out.string()}, "not the password");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Wrong password\n");
  EXPECT_FALSE(std::filesystem::exists(out));

  r = snapshot({id, "--out", out.string(), "--display", "MIDDLE"}, kFixed);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The other computer has no monitor \"MIDDLE\"; its monitors are: LEFT, RIGHT.\n");
  EXPECT_FALSE(std::filesystem::exists(out));

  r = snapshot({"12345678", "--out", out.string()}, kFixed);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "An ID is 9 digits\n");

  r = snapshot({id, "--out", (files_ / "no" / "such" / "shot.png").string()}, kFixed);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("there is no folder"), std::string::npos) << r.err;

  // The host gone: its ID is offline.
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  r = snapshot({id, "--out", out.string()}, kFixed);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Offline\n");

  // Its own ID.
  Process set({.args = {program(), "snapshot", id, "--out", out.string()},
               .env = env(hostHome_),
               .stdinText = kFixed + "\n"});
  EXPECT_EQ(set.wait(60000ms), 1);
  EXPECT_EQ(set.err(), "That's your own ID\n");
}

// A viewer inside the test process: its own key, pins and manager, signed
// in to the test's ID server, with the "session" events it raised.
class Viewer {
 public:
  explicit Viewer(const std::string& url) : key_(peer::Key::generate()), client_(key_) {
    pins_ = peer::LoadPins(dir_.path() / "pins.json").value();
    passwords_ = session::NewPasswords(std::nullopt);
    client_.URL = url;
    manager_ = session::NewManager(session::Options{
        .Signal = client_,
        .Key = key_,
        .Pins = *pins_,
        .Passwords = *passwords_,
        .Name = "viewer",
        .Emit =
            [this](std::string_view name, const Json& p) {
              if (name == "session") (void)sessions_.tryPush(p);
            },
        .Loopback = true,
    });
    client_.Handle = [this](const peer::Msg& m) { manager_->Handle(m); };
    client_.OnID = [this](const std::string&) { signedIn_.set(); };
    runner_ = std::jthread([this](std::stop_token st) { (void)client_.Run(st); });
  }
  ~Viewer() {
    manager_->EndAll();
    runner_.request_stop();
    runner_.join();
    manager_.reset();
  }

  Result<std::string> connect(const std::string& id, const std::string& password) {
    if (!signedIn_.wait(std::chrono::steady_clock::now() + 20s)) return fail(Error("not signed in"));
    return manager_->Connect({}, id, password, {"vp8"}, false);
  }
  // The first "session" event of `sid` in `state`, within `limit`.
  std::optional<Json> waitState(const std::string& sid, std::string_view state, Duration limit = 30s) {
    const Instant until = std::chrono::steady_clock::now() + limit;
    while (auto e = sessions_.pop(until)) {
      if ((*e)["sid"] == sid && (*e)["state"] == std::string(state)) return e;
    }
    return std::nullopt;
  }

 private:
  TempDir dir_;
  peer::Key key_;
  std::unique_ptr<peer::Pins> pins_;
  std::unique_ptr<session::Passwords> passwords_;
  peer::Client client_;
  Queue<Json> sessions_{4096};
  Event signedIn_;
  std::unique_ptr<session::Manager> manager_;
  std::jthread runner_;
};

// The host's program dies in the middle of a session (killed, no goodbye):
// the viewer's session ends with "The connection was lost".
TEST_F(Snapshot, AKilledHostEndsTheViewersSession) {
  const std::string id = startHost();
  ASSERT_FALSE(id.empty());
  Viewer viewer(server_->url());
  auto sid = viewer.connect(id, kFixed);
  ASSERT_TRUE(sid) << sid.error().text();
  ASSERT_TRUE(viewer.waitState(*sid, session::kConnected)) << host_->err();

  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  auto ended = viewer.waitState(*sid, session::kEnded);
  ASSERT_TRUE(ended) << "the session did not end";
  EXPECT_EQ((*ended)["error"].get<std::string>(), session::kConnectionLost);
}

}  // namespace
}  // namespace tazu::app
