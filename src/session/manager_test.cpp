// Sessions end to end: computers with their own settings folder, device key,
// pins and passwords, each with a signalling client and a session manager,
// talking through a real ID server over real peer links (loopback
// candidates, inside a network namespace of the test's own). The host's
// screen is an Xvfb with two monitors, and the viewer's pictures are decoded
// and compared with what was drawn there.
#include "session/manager.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "capture/x11/connect.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "session/id.h"
#include "support/eventually.h"
#include "support/idserver.h"
#include "support/netns.h"
#include "support/painter.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace tazu::session {
namespace {

using test::IdServer;
using test::TempDir;
using test::Painter;
using test::Xvfb;

Instant after(Duration d) { return std::chrono::steady_clock::now() + d; }

using test::eventually;

// ------------------------------------------------------------------ the screen

constexpr uint32_t kBlue = 0x0000ff, kRed = 0xff0000, kGreen = 0x00ff00;
constexpr int kMonW = 320, kMonH = 240;


bool near(const capture::Frame& f, int x, int y, uint32_t rgb) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + static_cast<size_t>(x) * 4;
  auto close = [](int a, int b) { return std::abs(a - b) <= 60; };
  return close(p[2], (rgb >> 16) & 0xff) && close(p[1], (rgb >> 8) & 0xff) && close(p[0], rgb & 0xff);
}
// The left monitor: blue with a red box at (100, 80), 80 x 60.
bool showsLeft(const capture::Frame& f) {
  return f.Width == kMonW && f.Height == kMonH && near(f, 140, 110, kRed) && near(f, 20, 20, kBlue) &&
         near(f, 300, 220, kBlue) && near(f, 90, 110, kBlue);
}
// The right monitor: green all over.
bool showsRight(const capture::Frame& f) {
  return f.Width == kMonW && f.Height == kMonH && near(f, 10, 10, kGreen) && near(f, 160, 120, kGreen);
}

// ------------------------------------------------------------------ the page

// What a manager tells its page: events and the final snapshots.
class Page {
 public:
  void emit(std::string_view name, const Json& payload) {
    {
      std::lock_guard g(mu_);
      events_.emplace_back(std::string(name), payload);
    }
    cv_.notify_all();
  }
  void ended(const Info& info) {
    {
      std::lock_guard g(mu_);
      ended_.push_back(info);
    }
    cv_.notify_all();
  }

  // The first event `name` so far (or to come) whose payload passes `pred`.
  Json waitEvent(std::string_view name, const std::function<bool(const Json&)>& pred = {},
                 Duration limit = 15s) {
    std::unique_lock lock(mu_);
    Json found;
    bool got = cv_.wait_until(lock, after(limit), [&] {
      for (const auto& [n, p] : events_)
        if (n == name && (!pred || pred(p))) {
          found = p;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(got) << "no event \"" << name << "\"";
    return found;
  }
  std::vector<Json> events(std::string_view name) const {
    std::lock_guard g(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  // The final snapshot of session `sid`.
  Info waitEnded(const std::string& sid, Duration limit = 15s) {
    std::unique_lock lock(mu_);
    Info found;
    bool got = cv_.wait_until(lock, after(limit), [&] {
      for (const auto& i : ended_)
        if (i.SID == sid) {
          found = i;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(got) << "session " << sid << " did not end";
    return found;
  }
  size_t endedCount(const std::string& sid) const {
    std::lock_guard g(mu_);
    return std::count_if(ended_.begin(), ended_.end(), [&](const Info& i) { return i.SID == sid; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<Info> ended_;
};

// Matches "session" events of one session.
std::function<bool(const Json&)> inState(const std::string& sid, std::string_view state) {
  return [sid, state = std::string(state)](const Json& j) { return j["sid"] == sid && j["state"] == state; };
}
std::function<bool(const Json&)> of(const std::string& sid) {
  return [sid](const Json& j) { return j["sid"] == sid; };
}

// A media sink that keeps every frame.
class Sink final : public MediaSink {
 public:
  void Frame(std::string_view sid, const codec::EncodedFrame& f) override {
    {
      std::lock_guard g(mu_);
      frames_[std::string(sid)].push_back(f);
    }
    cv_.notify_all();
  }
  void Audio(std::string_view sid, std::span<const int16_t> samples) override {
    {
      std::lock_guard g(mu_);
      auto& all = sound_[std::string(sid)];
      all.insert(all.end(), samples.begin(), samples.end());
    }
    cv_.notify_all();
  }
  std::vector<int16_t> sound(const std::string& sid) const {
    std::lock_guard g(mu_);
    auto it = sound_.find(sid);
    return it == sound_.end() ? std::vector<int16_t>{} : it->second;
  }
  void Ended(std::string_view sid) override {
    std::lock_guard g(mu_);
    ended_.insert(std::string(sid));
  }
  std::vector<codec::EncodedFrame> frames(const std::string& sid) const {
    std::lock_guard g(mu_);
    auto it = frames_.find(sid);
    return it == frames_.end() ? std::vector<codec::EncodedFrame>{} : it->second;
  }
  size_t keyFrames(const std::string& sid) const {
    auto all = frames(sid);
    return std::count_if(all.begin(), all.end(), [](const codec::EncodedFrame& f) { return f.Key; });
  }
  // Waits until `sid` has more than `n` frames.
  bool waitMore(const std::string& sid, size_t n, Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, after(limit), [&] { return frames_[sid].size() > n; });
  }
  bool ended(const std::string& sid) const {
    std::lock_guard g(mu_);
    return ended_.contains(sid);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<codec::EncodedFrame>> frames_;
  std::map<std::string, std::vector<int16_t>> sound_;
  std::set<std::string> ended_;
};

// Decodes the frames of one session in order, as the page would.
class Watcher {
 public:
  Watcher(Sink& sink, std::string sid) : sink_(sink), sid_(std::move(sid)) {}
  // Whether a picture that passes `pred` comes within `limit`.
  bool waitPicture(const std::function<bool(const capture::Frame&)>& pred, Duration limit = 15s) {
    const Instant until = after(limit);
    for (;;) {
      auto frames = sink_.frames(sid_);
      for (; next_ < frames.size(); ++next_) {
        const auto& f = frames[next_];
        if (!dec_ || f.codec != codec_) {
          auto d = codec::newDecoder(f.codec);
          if (!d) {
            ADD_FAILURE() << d.error().text();
            return false;
          }
          dec_ = std::move(*d);
          codec_ = f.codec;
        }
        auto pic = dec_->Decode(f);
        if (pic && pred(**pic)) {
          ++next_;
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      sink_.waitMore(sid_, frames.size(), 100ms);
    }
  }

 private:
  Sink& sink_;
  std::string sid_;
  size_t next_ = 0;
  std::unique_ptr<codec::Decoder> dec_;
  codec::Codec codec_{};
};

// ------------------------------------------------------------------ computers

struct ComputerSetup {
  std::string name = "computer";
  std::optional<std::string> fixed;  // the fixed password, when unattended access is on
  Rights unattended = Rights::Defaults();
  ViewerPrefs prefs;
  std::shared_ptr<std::atomic<int>> maxSessions;  // hosted at once; null: the default
  Clock* clock = nullptr;  // the manager's clock; null: the real one
  peer::IceTimeouts ice;
  std::string url;         // empty: the test's ID server
  std::string clipDisplay; // the X display of this computer's clipboard; empty: $DISPLAY
};

// One computer of the test: its own settings, client and manager.
class Computer {
 public:
  Computer(const std::string& url, ComputerSetup s)
      : setup_(std::move(s)), key(peer::Key::generate()), client(key) {
    pins = peer::LoadPins(dir / "pins.json").value();
    std::optional<Fixed> fixed;
    if (setup_.fixed) fixed = HashFixed(*setup_.fixed).value();
    passwords = NewPasswords(fixed);
    client.URL = setup_.url.empty() ? url : setup_.url;
    manager = NewManager(Options{
        .Signal = client,
        .Key = key,
        .Pins = *pins,
        .Passwords = *passwords,
        .Name = setup_.name,
        .Unattended = [this] { return setup_.unattended; },
        .Viewer = [this] { return setup_.prefs; },
        .MaxSessions = [this] { return setup_.maxSessions ? setup_.maxSessions->load() : kDefaultMaxSessions; },
        .Emit = [this](std::string_view n, const Json& p) { page.emit(n, p); },
        .Media = &sink,
        .OnEnded = [this](const Info& i) { page.ended(i); },
        .Loopback = true,
        .clock = setup_.clock ? *setup_.clock : Clock::real(),
        .restart =
            [this] {
              ++restarts;
              return ok();
            },
        .clipboard = [this] { return clipboard::openBoard(setup_.clipDisplay); },
        .downloads = [this] { return dir / "Downloads"; },
        .printJobs = [this]() -> Result<std::filesystem::path> { return dir / "print jobs"; },
        .spool = dir / "spool",
        .ice = setup_.ice,
    });
    client.Handle = [this](const peer::Msg& m) { manager->Handle(m); };
    client.OnID = [this](const std::string& id) {
      std::lock_guard g(idsMu_);
      ids_.push_back(id);
    };
    runner_ = std::jthread([this](std::stop_token st) { (void)client.Run(st); });
  }
  ~Computer() {
    manager->EndAll();
    runner_.request_stop();
    runner_.join();
    manager.reset();
  }

  // This computer's ID, once signed in.
  std::string id() {
    EXPECT_TRUE(eventually([&] { return !client.ID().empty(); })) << "not signed in";
    return client.ID();
  }
  // The IDs of every sign-in so far, in order.
  std::vector<std::string> signIns() {
    std::lock_guard g(idsMu_);
    return ids_;
  }
  // The live session `sid`, or null (a failure of the test).
  std::shared_ptr<Session> session(const std::string& sid) {
    auto s = manager->get(sid);
    EXPECT_TRUE(s) << "no live session " << sid;
    return s ? *s : nullptr;
  }

 private:
  ComputerSetup setup_;

 public:
  TempDir dir;
  peer::Key key;
  std::unique_ptr<peer::Pins> pins;
  std::unique_ptr<Passwords> passwords;
  peer::Client client;
  Page page;
  Sink sink;
  std::atomic<int> restarts{0};
  std::unique_ptr<Manager> manager;

 private:
  std::mutex idsMu_;
  std::vector<std::string> ids_;
  std::jthread runner_;
};

// A computer without a session manager: a signed-in client that records
// what the server sends and, if asked, opens a link as a viewer and speaks
// on "ctl" itself.
class Raw {
 public:
  explicit Raw(const std::string& url) : key(peer::Key::generate()), client(key) {
    client.URL = url;
    client.Handle = [this](const peer::Msg& m) { handle(m); };
    runner_ = std::jthread([this](std::stop_token st) { (void)client.Run(st); });
  }
  ~Raw() {
    runner_.request_stop();
    runner_.join();
    std::lock_guard g(mu_);
    link_.reset();
  }

  std::string id() {
    EXPECT_TRUE(eventually([&] { return !client.ID().empty(); })) << "not signed in";
    return client.ID();
  }
  // The first message so far (or to come) that passes `pred`.
  std::optional<peer::Msg> waitMsg(const std::function<bool(const peer::Msg&)>& pred, Duration limit = 15s) {
    std::unique_lock lock(mu_);
    std::optional<peer::Msg> found;
    cv_.wait_until(lock, after(limit), [&] {
      for (const auto& m : got_)
        if (pred(m)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  // Run on the client's task for every message (set before ringing).
  std::function<void(const peer::Msg&)> onMessage;
  // Open a link as the viewer when "start" comes.
  bool openLink = false;

  // Rings `host` and returns the session ID.
  std::string ring(const std::string& host) {
    id();
    std::string sid;
    EXPECT_TRUE(client.Ring({}, host, "raw", true, [&](const std::string& s) { sid = s; }));
    return sid;
  }
  // The link of the ringing session, once up, with its "ctl" messages queued.
  std::shared_ptr<peer::Link> link() {
    EXPECT_TRUE(opened_.wait(after(15s))) << "no link";
    std::shared_ptr<peer::Link> l;
    {
      std::lock_guard g(mu_);
      l = link_;
    }
    if (!l) return nullptr;
    EXPECT_TRUE(l->Wait({}, after(15s)));
    return l;
  }
  std::optional<ctlMsg> waitCtl(std::string_view type, Duration limit = 15s) {
    const Instant until = after(limit);
    while (auto m = ctl.pop(until)) {
      if (m->T == type) return m;
    }
    return std::nullopt;
  }
  Status send(const ctlMsg& m) {
    std::shared_ptr<peer::Link> l;
    {
      std::lock_guard g(mu_);
      l = link_;
    }
    return l->Channel("ctl")->send(asBytes(encodeCtl(m)), true);
  }

  peer::Key key;
  peer::Client client;
  Queue<ctlMsg> ctl{256};

 private:
  void handle(const peer::Msg& m) {
    {
      std::lock_guard g(mu_);
      got_.push_back(m);
    }
    cv_.notify_all();
    if (onMessage) onMessage(m);
    if (m.T == "start" && openLink) {
      auto l = peer::Link::Open(client, key, peer::kSessionChannels, true, m);
      if (l) {
        (void)(*l)->Channel("ctl")->onMessage([this](std::span<const uint8_t> d, bool) {
          if (auto c = decodeCtl(d)) ctl.tryPush(std::move(*c));
        });
      }
      {
        std::lock_guard g(mu_);
        if (l) link_ = *l;
      }
      opened_.set();
      return;
    }
    std::shared_ptr<peer::Link> l;
    {
      std::lock_guard g(mu_);
      l = link_;
    }
    if (l) l->Signal(m);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<peer::Msg> got_;
  std::shared_ptr<peer::Link> link_;
  Event opened_;
  std::jthread runner_;
};

// ------------------------------------------------------------------ fixture

class Sessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::isolateNetwork();
    xvfb_ = new Xvfb(2 * kMonW, kMonH);
    xvfb_->setMonitors({{"LEFT", 0, 0, kMonW, kMonH, true}, {"RIGHT", kMonW, 0, kMonW, kMonH, false}});
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    painter_ = new Painter(xvfb_->display());
    painter_->show(0, 0, kMonW, kMonH, kBlue);
    painter_->show(100, 80, 80, 60, kRed);
    painter_->show(kMonW, 0, kMonW, kMonH, kGreen);
    server_ = new IdServer({"--ring-timeout", "1", "--rings-per-minute", "0"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete painter_;
    delete xvfb_;
  }

  std::unique_ptr<Computer> computer(ComputerSetup s = {}) {
    return std::make_unique<Computer>(server_->url(), std::move(s));
  }
  // Rings `host` from `viewer` and returns the session ID.
  std::string connect(Computer& viewer, Computer& host, const std::string& password,
                      bool trust = false, std::vector<std::string> codecs = {"vp8", "h264"}) {
    return connectTo(viewer, host.id(), password, trust, std::move(codecs));
  }
  std::string connectTo(Computer& viewer, const std::string& hostID, const std::string& password,
                        bool trust = false, std::vector<std::string> codecs = {"vp8", "h264"}) {
    viewer.id();  // signed in
    auto sid = viewer.manager->Connect({}, hostID, password, codecs, trust);
    EXPECT_TRUE(sid) << sid.error().text();
    return sid.value_or("");
  }
  // Connects with the fixed password and waits until both sides are connected.
  std::string admitted(Computer& viewer, Computer& host, const std::string& password) {
    std::string sid = connect(viewer, host, password);
    viewer.page.waitEvent("session", inState(sid, kConnected));
    host.page.waitEvent("session", inState(sid, kConnected));
    return sid;
  }

  static Xvfb* xvfb_;
  static Painter* painter_;
  static IdServer* server_;
};
Xvfb* Sessions::xvfb_ = nullptr;
Painter* Sessions::painter_ = nullptr;
IdServer* Sessions::server_ = nullptr;

const std::string kFixed = "correct horse battery";

// ------------------------------------------------------------------ tests

// The whole road: ring, request, start, the link with equal safety codes,
// challenge and hello, the host user's Allow with the rights of their
// choice, "granted", and pictures of the host's screen on the viewer.
TEST_F(Sessions, WholeRoadThroughTheAllowPrompt) {
  auto host = computer({.name = "Host Desk"});
  auto viewer = computer({.name = "Viewer Laptop"});
  const std::string hostID = host->id(), viewerID = viewer->id();
  const std::string oneTime = host->passwords->OneTime();

  const std::string sid = connect(*viewer, *host, oneTime, false, {"h264", "nonsense", "vp8"});
  Json ringing = viewer->page.waitEvent("session", of(sid));
  EXPECT_EQ(ringing["state"], "ringing");
  EXPECT_EQ(ringing["viewer"], true);
  EXPECT_EQ(ringing["peerId"], hostID);
  EXPECT_EQ(ringing["sound"], true);
  EXPECT_TRUE(ringing["displays"].is_null());
  EXPECT_EQ(ringing["rights"], toJson(Rights::None()));

  Json prompt = host->page.waitEvent("prompt");
  EXPECT_EQ(prompt["sid"], sid);
  EXPECT_EQ(prompt["viewerId"], viewerID);
  EXPECT_EQ(prompt["viewerName"], "Viewer Laptop");
  EXPECT_EQ(prompt["keyChanged"], false);
  EXPECT_EQ(prompt["rights"], toJson(Rights::Defaults()));
  Json coded = viewer->page.waitEvent("session", [&](const Json& j) {
    return j["sid"] == sid && !j["safetyCode"].get<std::string>().empty();
  });
  EXPECT_EQ(coded["safetyCode"].get<std::string>().size(), 6u);
  EXPECT_EQ(prompt["safetyCode"], coded["safetyCode"]);
  viewer->page.waitEvent("session", inState(sid, kWaiting));
  // Pinned on both sides: the viewer when the link came up, the host when
  // the password was accepted (before anyone allowed anything).
  EXPECT_TRUE(viewer->pins->Known(hostID, host->key.Pub()));
  EXPECT_TRUE(host->pins->Known(viewerID, viewer->key.Pub()));

  const Rights chosen{.Control = true, .Files = false, .Clipboard = true, .Sound = false, .Print = false,
                      .Restart = false};
  ASSERT_TRUE(host->manager->Answer(sid, true, chosen));
  Json v = viewer->page.waitEvent("session", inState(sid, kConnected));
  Json h = host->page.waitEvent("session", inState(sid, kConnected));
  std::vector<codec::Codec> offered = {codec::Codec::H264, codec::Codec::VP8, codec::Codec::Tiles};
  const std::string codecName(codec::String(codec::Pick(host->manager->hostCodecs(), offered)));
  for (const Json* j : {&v, &h}) {
    EXPECT_EQ((*j)["rights"], toJson(chosen));
    ASSERT_EQ((*j)["displays"].size(), 2u);
    EXPECT_EQ((*j)["displays"][0]["id"], "LEFT");
    EXPECT_EQ((*j)["displays"][1]["id"], "RIGHT");
    EXPECT_EQ((*j)["display"], "LEFT");
    EXPECT_EQ((*j)["codec"], codecName);
    EXPECT_EQ((*j)["safetyCode"], coded["safetyCode"]);
    EXPECT_FALSE(j->contains("error"));
  }
  EXPECT_EQ(h["peerName"], "Viewer Laptop");
  EXPECT_EQ(h["peerId"], viewerID);
  EXPECT_EQ(h["viewer"], false);
  EXPECT_EQ(h["sound"], false);
  EXPECT_EQ(v["peerName"], "");

  // The one-time password was used up and a new one shown.
  Json renewed = host->page.waitEvent("password");
  EXPECT_NE(renewed.get<std::string>(), oneTime);
  EXPECT_EQ(renewed.get<std::string>(), host->passwords->OneTime());
  EXPECT_FALSE(host->manager->Answer(sid, true, chosen));  // no prompt is open any more

  Watcher w(viewer->sink, sid);
  EXPECT_TRUE(w.waitPicture(showsLeft)) << "the viewer never saw the host's left monitor";

  auto listed = viewer->manager->Sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].State, kConnected);
  EXPECT_EQ(host->manager->Sessions().size(), 1u);
  EXPECT_EQ(viewer->manager->Transfer(sid).error().text(), kNoFiles);
  EXPECT_TRUE(viewer->manager->Input(sid, Json{{"t", "move"}, {"x", 0.5}, {"y", 0.5}}));
}

TEST_F(Sessions, FixedPasswordAdmitsWithTheUnattendedRightsUnasked) {
  const Rights unattended{.Control = false, .Files = true, .Clipboard = false, .Sound = true, .Print = true,
                          .Restart = true};
  auto host = computer({.fixed = kFixed, .unattended = unattended});
  auto viewer = computer({.prefs = {.ShareClipboard = false, .AcceptFiles = false}});
  const std::string oneTime = host->passwords->OneTime();
  const std::string sid = admitted(*viewer, *host, kFixed);
  auto v = viewer->session(sid), h = host->session(sid);
  ASSERT_TRUE(v && h);
  EXPECT_EQ(v->snapshot().Rights, unattended);
  EXPECT_EQ(h->snapshot().Rights, unattended);
  EXPECT_TRUE(host->page.events("prompt").empty());
  EXPECT_TRUE(host->page.events("password").empty());
  EXPECT_EQ(host->passwords->OneTime(), oneTime);
  // The viewer's preferences narrow what its extras do, whatever was granted.
  EXPECT_TRUE(eventually([&] {
    return v->extras() == Session::Extras{.clipboard = false, .files = true, .print = true, .noIncoming = true};
  }));
  EXPECT_TRUE(eventually([&] {
    return h->extras() == Session::Extras{.clipboard = false, .files = true, .print = true, .noIncoming = false};
  }));

  // Without control nothing is sent and that is no error; sound is muted
  // here only.
  EXPECT_TRUE(viewer->manager->Input(sid, Json{{"t", "move"}, {"x", 0.1}, {"y", 0.1}}));
  ASSERT_TRUE(viewer->manager->SetSound(sid, false));
  viewer->page.waitEvent("session", [&](const Json& j) { return j["sid"] == sid && j["sound"] == false; });
  ASSERT_TRUE(host->manager->SetSound(sid, true));
  EXPECT_FALSE(h->snapshot().Sound);
}

// The host takes no more sessions than its user allows, whatever the ID
// server admits; a refused request leaves nothing behind on the host, and
// the limit is read at each request.
TEST_F(Sessions, AHostRefusesSessionsBeyondItsLimit) {
  auto max = std::make_shared<std::atomic<int>>(1);
  auto host = computer({.fixed = kFixed, .maxSessions = max});
  auto first = computer(), second = computer();
  const std::string kept = admitted(*first, *host, kFixed);

  const std::string refused = connect(*second, *host, kFixed);
  EXPECT_EQ(second->page.waitEnded(refused).Error, kTooManySessions);
  EXPECT_FALSE(host->manager->get(refused));
  EXPECT_EQ(host->manager->Sessions().size(), 1u);
  EXPECT_TRUE(host->page.events("prompt").empty());
  // The viewer's own sessions do not count against what it hosts.
  EXPECT_TRUE(first->manager->get(kept));

  max->store(2);
  const std::string more = admitted(*second, *host, kFixed);
  EXPECT_EQ(host->manager->Sessions().size(), 2u);
  host->manager->End(more);
  host->page.waitEnded(more);
  max->store(1);
  EXPECT_EQ(second->page.waitEnded(connect(*second, *host, kFixed)).Error, kTooManySessions);
  host->manager->End(kept);
  host->page.waitEnded(kept);
  admitted(*second, *host, kFixed);
}

TEST_F(Sessions, TheHostUserRefusesOrNeverAnswers) {
  {
    auto host = computer();
    auto viewer = computer();
    const std::string oneTime = host->passwords->OneTime();
    const std::string sid = connect(*viewer, *host, oneTime);
    host->page.waitEvent("prompt");
    ASSERT_TRUE(host->manager->Answer(sid, false, Rights::Defaults()));
    EXPECT_EQ(viewer->page.waitEnded(sid).Error, kDenied);
    EXPECT_EQ(host->page.waitEnded(sid).Error, kDenied);
    EXPECT_EQ(host->passwords->OneTime(), oneTime);
    EXPECT_TRUE(viewer->sink.ended(sid));
  }
  {
    FakeClock clock;
    auto host = computer({.clock = &clock});
    auto viewer = computer();
    const std::string sid = connect(*viewer, *host, host->passwords->OneTime());
    host->page.waitEvent("prompt");
    clock.advance(kPromptLimit);
    EXPECT_TRUE(eventually(clock, 200ms, [&] { return host->page.endedCount(sid) > 0; }));
    EXPECT_EQ(host->page.waitEnded(sid).Error, kDenied);
    EXPECT_EQ(viewer->page.waitEnded(sid).Error, kDenied);
    EXPECT_FALSE(host->manager->Answer(sid, true, Rights::Defaults()));
  }
  {
    // The viewer gives up while the prompt is open: the prompt goes with the session.
    auto host = computer();
    auto viewer = computer();
    const std::string sid = connect(*viewer, *host, host->passwords->OneTime());
    host->page.waitEvent("prompt");
    viewer->manager->End(sid);
    EXPECT_EQ(host->page.waitEnded(sid, 5s).Error, kEndedByPeer);
    EXPECT_TRUE(eventually([&] { return !host->manager->Answer(sid, true, Rights::Defaults()); }, 5s));
  }
}

TEST_F(Sessions, WrongPasswordsAndTooManyTries) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::string viewerID = viewer->id();

  std::string sid = connect(*viewer, *host, "not the password");
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kWrongPasswordSentence);
  EXPECT_EQ(host->page.waitEnded(sid).Error, kWrongPasswordSentence);

  // Three more failures of this ID are on record; the fifth within the
  // window is refused as too many, and so is the right password after it.
  const std::vector<std::string> none;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(host->passwords->Check(Challenge{}, "", none, viewerID, false));
  sid = connect(*viewer, *host, "still not it");
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kTooManyTriesSentence);
  sid = connect(*viewer, *host, kFixed);
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kTooManyTriesSentence);
  EXPECT_EQ(host->page.waitEnded(sid).Error, kTooManyTriesSentence);
}

TEST_F(Sessions, OthersGuessingLocksOutUnknownKeysButNotPinnedOnes) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::vector<std::string> none;
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(host->passwords->Check(Challenge{}, "", none, std::to_string(500000000 + i), false));

  std::string sid = connect(*viewer, *host, kFixed);
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kTooManyTriesSentence);

  ASSERT_TRUE(host->pins->Keep(viewer->id(), viewer->key.Pub()));
  sid = admitted(*viewer, *host, kFixed);
  auto v = viewer->session(sid);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->snapshot().State, kConnected);
}

TEST_F(Sessions, AChangedHostKeyEndsTheSessionUnlessTrusted) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::string hostID = host->id();
  const std::string old = peer::Key::generate().Pub();
  ASSERT_TRUE(viewer->pins->Keep(hostID, old));

  std::string sid = connect(*viewer, *host, kFixed);
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kKeyChangedSentence);
  // The viewer said why ("end" with "key_changed"), so the host knows too.
  EXPECT_EQ(host->page.waitEnded(sid).Error, kKeyChangedSentence);
  EXPECT_TRUE(viewer->pins->Known(hostID, old));

  sid = connect(*viewer, *host, kFixed, /*trust=*/true);
  viewer->page.waitEvent("session", inState(sid, kConnected));
  EXPECT_TRUE(viewer->pins->Known(hostID, host->key.Pub()));
}

TEST_F(Sessions, AChangedViewerKeyIsShownInThePromptAndPinnedOnlyWhenAllowed) {
  auto host = computer();
  auto viewer = computer();
  const std::string viewerID = viewer->id();
  const std::string old = peer::Key::generate().Pub();
  ASSERT_TRUE(host->pins->Keep(viewerID, old));

  std::string sid = connect(*viewer, *host, host->passwords->OneTime());
  Json prompt = host->page.waitEvent("prompt", of(sid));
  EXPECT_EQ(prompt["keyChanged"], true);
  ASSERT_TRUE(host->manager->Answer(sid, false, Rights::None()));
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kDenied);
  EXPECT_TRUE(host->pins->Known(viewerID, old));

  // The name can change while the program runs; the next ring carries it.
  viewer->manager->SetName("Renamed Laptop");
  sid = connect(*viewer, *host, host->passwords->OneTime());
  prompt = host->page.waitEvent("prompt", of(sid));
  EXPECT_EQ(prompt["keyChanged"], true);
  EXPECT_EQ(prompt["viewerName"], "Renamed Laptop");
  ASSERT_TRUE(host->manager->Answer(sid, true, Rights::None()));
  // Allowed with no right at all: the screen only.
  Json v = viewer->page.waitEvent("session", inState(sid, kConnected));
  EXPECT_EQ(v["rights"], toJson(Rights::None()));
  EXPECT_TRUE(host->pins->Known(viewerID, viewer->key.Pub()));
  Watcher w(viewer->sink, sid);
  EXPECT_TRUE(w.waitPicture(showsLeft));
}

TEST_F(Sessions, ByeFromEitherSide) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  for (bool viewerEnds : {true, false}) {
    SCOPED_TRACE(viewerEnds ? "viewer ends" : "host ends");
    const std::string sid = admitted(*viewer, *host, kFixed);
    Computer& ender = viewerEnds ? *viewer : *host;
    Computer& other = viewerEnds ? *host : *viewer;
    ender.manager->End(sid);
    EXPECT_EQ(ender.page.waitEnded(sid).Error, "");
    Info last = other.page.waitEnded(sid);
    EXPECT_EQ(last.Error, kEndedByPeer);
    EXPECT_EQ(last.State, kEnded);
    EXPECT_TRUE(eventually([&] { return viewer->sink.ended(sid); }));
    // Once ended, a session is gone: later calls find nothing and change nothing.
    for (Computer* c : {viewer.get(), host.get()}) {
      EXPECT_TRUE(c->manager->Sessions().empty());
      EXPECT_EQ(c->manager->get(sid).error().text(), kSessionEnded);
      EXPECT_EQ(c->manager->Chat(sid, "hello").error().text(), kSessionEnded);
      c->manager->End(sid);
      EXPECT_EQ(c->page.endedCount(sid), 1u);
      auto finals = c->page.events("session");
      EXPECT_EQ(std::count_if(finals.begin(), finals.end(), inState(sid, kEnded)), 1);
    }
  }
}

// A network that stops carrying the link: both sides end with "The
// connection was lost" once the link gives up.
TEST_F(Sessions, ALinkCutEndsBothSides) {
  const peer::IceTimeouts quick{1s, 2s, 500ms};
  auto host = computer({.fixed = kFixed, .ice = quick});
  auto viewer = computer({.ice = quick});
  const std::string sid = admitted(*viewer, *host, kFixed);

  // Drop every UDP packet in this test's own network namespace: the link's
  // traffic stops, the ID server's (TCP) goes on.
  auto nft = [](std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    std::string out;
    int rc = test::run(args, &out);
    EXPECT_EQ(rc, 0) << out;
  };
  nft({"add", "table", "inet", "tzcut"});
  nft({"add", "chain", "inet", "tzcut", "out", "{ type filter hook output priority 0 ; policy accept ; }"});
  nft({"add", "rule", "inet", "tzcut", "out", "meta", "l4proto", "udp", "drop"});
  struct Undo {
    ~Undo() { test::run({"nft", "delete", "table", "inet", "tzcut"}); }
  } undo;

  EXPECT_EQ(host->page.waitEnded(sid, 20s).Error, kConnectionLost);
  EXPECT_EQ(viewer->page.waitEnded(sid, 20s).Error, kConnectionLost);
}

// The ID server is killed in the middle of a session and started again: the
// session goes on over its link (chat both ways), both computers sign in
// again with the IDs they had, and a new session between them comes up.
TEST_F(Sessions, AnIDServerRestartLeavesTheSessionAlone) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::string hostID = host->id(), viewerID = viewer->id();
  const std::string sid = admitted(*viewer, *host, kFixed);

  server_->stop(SIGKILL);
  ASSERT_TRUE(viewer->manager->Chat(sid, "while the server is gone"));
  host->page.waitEvent("chat", [](const Json& j) { return j["message"]["text"] == "while the server is gone"; });
  server_->start();

  for (Computer* c : {viewer.get(), host.get()}) {
    const std::string id = c == viewer.get() ? viewerID : hostID;
    ASSERT_TRUE(eventually([&] { return c->signIns().size() >= 2; }, 30s)) << "no second sign-in";
    EXPECT_EQ(c->signIns(), (std::vector<std::string>{id, id}));
  }
  ASSERT_TRUE(host->manager->Chat(sid, "and after it came back"));
  viewer->page.waitEvent("chat", [](const Json& j) { return j["message"]["text"] == "and after it came back"; });
  for (Computer* c : {viewer.get(), host.get()}) {
    auto s = c->manager->get(sid);
    ASSERT_TRUE(s) << "the session ended";
    EXPECT_EQ((*s)->snapshot().State, kConnected);
    EXPECT_EQ(c->page.endedCount(sid), 0u);
  }

  const std::string second = admitted(*viewer, *host, kFixed);
  EXPECT_NE(second, sid);
  EXPECT_EQ(viewer->manager->Sessions().size(), 2u);
}

// Everything the ID server can say about a ringing session, before its link
// exists, and this side's user ending it then.
TEST_F(Sessions, TheServerSpeaksBeforeTheLink) {
  Raw host(server_->url());
  std::atomic<bool> refuse{false};
  host.onMessage = [&](const peer::Msg& m) {
    if (m.T == "request" && refuse) (void)host.client.Send(peer::Msg{.T = "end", .SID = m.SID, .Reason = "user"});
  };
  const std::string hostID = host.id();
  auto viewer = computer();
  auto endedWith = [&](const std::string& sid) { return viewer->page.waitEnded(sid).Error; };

  // An "error" without a session belongs to nobody here.
  std::string sid = connectTo(*viewer, hostID, "pw");
  viewer->manager->Handle(peer::Msg{.T = "error", .Code = "blocked"});
  viewer->manager->Handle(peer::Msg{.T = "end", .SID = "no-such-session", .Reason = "user"});
  ASSERT_EQ(viewer->manager->Sessions().size(), 1u);
  viewer->manager->Handle(peer::Msg{.T = "error", .SID = sid, .Code = "busy"});
  EXPECT_EQ(endedWith(sid), kTooManySessions);

  sid = connectTo(*viewer, hostID, "pw");
  viewer->manager->Handle(peer::Msg{.T = "denied", .SID = sid});
  EXPECT_EQ(endedWith(sid), kDenied);

  // "start" naming another computer, or giving this side the other role,
  // is not this session: it ends, and the host hears "bad_signature".
  for (const auto& [peer, role] : {std::pair{std::string("111 111 111"), "viewer"}, {hostID, "host"}}) {
    sid = connectTo(*viewer, hostID, "pw");
    viewer->manager->Handle(
        peer::Msg{.T = "start", .SID = sid, .Role = role, .Peer = peer, .PeerPub = host.key.Pub()});
    EXPECT_EQ(endedWith(sid), kNotVerifiedSentence);
    auto told = host.waitMsg([&](const peer::Msg& m) { return m.T == "end" && m.SID == sid; });
    ASSERT_TRUE(told);
    EXPECT_EQ(told->Reason, "bad_signature");
  }

  // This user ends a ringing session: the other side hears "user".
  sid = connectTo(*viewer, hostID, "pw");
  viewer->manager->End(sid);
  EXPECT_EQ(endedWith(sid), "");
  auto told = host.waitMsg([&](const peer::Msg& m) { return m.T == "end" && m.SID == sid; });
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Reason, "user");

  refuse = true;
  sid = connectTo(*viewer, hostID, "pw");
  EXPECT_EQ(endedWith(sid), kEndedByPeer);
  refuse = false;

  // Nobody answers: the server gives up on the ring (after 1 s here).
  sid = connectTo(*viewer, hostID, "pw");
  EXPECT_EQ(endedWith(sid), kNoAnswer);
}

// Pins are kept under the nine digits of an ID: a "start" that spells the
// host's ID another way and brings another key is a changed key.
TEST_F(Sessions, PinsFollowTheIDWhateverItsSpelling) {
  Raw host(server_->url());
  const std::string hostID = host.id();
  auto viewer = computer();
  const std::string pinned = peer::Key::generate().Pub();
  ASSERT_TRUE(viewer->pins->Keep(hostID, pinned));
  const std::string spaced = hostID.substr(0, 3) + " " + hostID.substr(3, 3) + "-" + hostID.substr(6);

  std::string sid = connectTo(*viewer, hostID, "pw");
  viewer->manager->Handle(
      peer::Msg{.T = "start", .SID = sid, .Role = "viewer", .Peer = spaced, .PeerPub = host.key.Pub()});
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kKeyChangedSentence);
  auto told = host.waitMsg([&](const peer::Msg& m) { return m.T == "end" && m.SID == sid; });
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Reason, "key_changed");
  EXPECT_TRUE(viewer->pins->Known(hostID, pinned));
  EXPECT_FALSE(viewer->pins->Known(spaced, host.key.Pub()));
}

// A lying ID server sends "start" again for a session that is running: for
// the same computer with its own key or another, or naming another computer,
// to either side. None of them is this session's start: the session goes on
// over the link it has, and no key is pinned or changed.
TEST_F(Sessions, AForgedSecondStartChangesNothing) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host, kFixed);
  const std::string hostID = host->id(), viewerID = viewer->id();
  // Both sides pinned the other's true key when the session came up.
  ASSERT_TRUE(eventually([&] { return host->pins->Known(viewerID, viewer->key.Pub()); }));
  ASSERT_TRUE(viewer->pins->Known(hostID, host->key.Pub()));
  const std::string forged = peer::Key::generate().Pub();
  const std::string stranger = "111111111";

  struct Side {
    const char* name;
    Computer& self;
    Computer& other;
    std::string role;
    std::string otherID;
  };
  for (const Side& side : {Side{"viewer", *viewer, *host, "viewer", hostID},
                           Side{"host", *host, *viewer, "host", viewerID}}) {
    auto s = side.self.session(sid);
    ASSERT_TRUE(s);
    const auto linkBefore = s->link();
    ASSERT_TRUE(linkBefore);
    const std::string otherRole = side.role == "viewer" ? "host" : "viewer";
    const struct {
      const char* name;
      std::string role, peer, pub;
    } starts[] = {
        {"the same peer and key", side.role, side.otherID, side.other.key.Pub()},
        {"the same peer, another key", side.role, side.otherID, forged},
        {"another computer", side.role, stranger, forged},
        {"the other side's role", otherRole, side.otherID, forged},
    };
    for (const auto& f : starts) {
      SCOPED_TRACE(std::string(side.name) + ": " + f.name);
      // Handled at once, on this thread: a refusal would have ended the session by now.
      side.self.manager->Handle(
          peer::Msg{.T = "start", .SID = sid, .Role = f.role, .Peer = f.peer, .PeerPub = f.pub});
      EXPECT_EQ(s->snapshot().State, kConnected);
      EXPECT_FALSE(s->ended());
      EXPECT_EQ(s->link(), linkBefore);
      EXPECT_EQ(s->snapshot().PeerID, side.otherID);
      EXPECT_TRUE(side.self.pins->Known(side.otherID, side.other.key.Pub()));
      EXPECT_FALSE(side.self.pins->Known(side.otherID, forged));
      EXPECT_TRUE(side.self.pins->Check(stranger, forged)) << "a key was pinned for a stranger";
      EXPECT_FALSE(side.self.pins->Known(stranger, forged));
    }
  }
  // The link still carries the session both ways, and neither side ended.
  ASSERT_TRUE(viewer->manager->Chat(sid, "still here"));
  host->page.waitEvent("chat", [](const Json& j) { return j["message"]["text"] == "still here"; });
  ASSERT_TRUE(host->manager->Chat(sid, "and here"));
  viewer->page.waitEvent("chat", [](const Json& j) { return j["message"]["text"] == "and here"; });
  EXPECT_EQ(viewer->page.endedCount(sid), 0u);
  EXPECT_EQ(host->page.endedCount(sid), 0u);
}

TEST_F(Sessions, ConnectRefusals) {
  auto viewer = computer();
  const std::string own = viewer->id();
  auto refused = [&](std::string_view id) {
    auto r = viewer->manager->Connect({}, id, "pw", {}, false);
    return r ? std::string("accepted") : r.error().text();
  };
  EXPECT_EQ(refused("12345"), kBadID);
  EXPECT_EQ(refused(own.substr(0, 3) + " " + own.substr(3, 3) + "-" + own.substr(6)), kOwnID);
  EXPECT_EQ(refused(own == "987654321" ? "987654322" : "987654321"), kOffline);
  EXPECT_TRUE(viewer->manager->Sessions().empty());
  EXPECT_TRUE(viewer->page.events("session").empty());

  auto offline = computer({.url = "ws://127.0.0.1:1/v1/remote/signal"});
  EXPECT_EQ(offline->manager->Connect({}, own, "pw", {}, false).error().text(), kNotConnectedSentence);

  // Operations on sessions that do not exist.
  auto& m = *viewer->manager;
  EXPECT_EQ(m.get("nope").error().text(), kSessionEnded);
  EXPECT_EQ(m.Input("nope", Json::object()).error().text(), kSessionEnded);
  EXPECT_EQ(m.ShowDisplay("nope", "LEFT").error().text(), kSessionEnded);
  EXPECT_EQ(m.SetSound("nope", true).error().text(), kSessionEnded);
  EXPECT_EQ(m.Restart("nope").error().text(), kSessionEnded);
  EXPECT_EQ(m.Transfer("nope").error().text(), kSessionEnded);
  EXPECT_TRUE(m.ChatLog("nope").empty());
  EXPECT_FALSE(m.Answer("nope", true, Rights::Defaults()));
  m.End("nope");
  m.RequestKey("nope");
}

// A link that never comes up: the host gives up after 30 s (on its clock)
// and tells the other side.
TEST_F(Sessions, ALinkThatNeverComesUpEnds) {
  FakeClock clock;
  auto host = computer({.clock = &clock});
  Raw viewer(server_->url());  // rings, and never opens its side of the link
  const std::string sid = viewer.ring(host->id());
  ASSERT_TRUE(viewer.waitMsg([&](const peer::Msg& m) { return m.T == "start" && m.SID == sid; }));
  ASSERT_TRUE(eventually([&] {
    auto s = host->manager->get(sid);
    return s && (*s)->link();
  }));
  EXPECT_TRUE(eventually(clock, 1s, [&] { return host->page.endedCount(sid) > 0; }));
  EXPECT_EQ(host->page.waitEnded(sid).Error, kConnectionLost);
  auto told = viewer.waitMsg([&](const peer::Msg& m) { return m.T == "end" && m.SID == sid; });
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Reason, "user");
}

// The host's wait for "hello" is counted from before its challenge leaves:
// once the viewer holds the challenge, one whole limit later on the host's
// clock the host has given up, however late its own thread began to wait.
TEST_F(Sessions, TheWaitForHelloCountsFromTheChallenge) {
  FakeClock clock;
  auto host = computer({.clock = &clock});
  Raw viewer(server_->url());
  viewer.openLink = true;
  const std::string sid = viewer.ring(host->id());
  ASSERT_TRUE(viewer.link());
  ASSERT_TRUE(viewer.waitCtl("challenge"));
  clock.advance(Limits{}.hello);
  auto denied = viewer.waitCtl("denied");
  ASSERT_TRUE(denied) << "the host still waits";
  EXPECT_EQ(denied->Reason, kNoAnswer);
  // The denial's pause runs on the host's clock too.
  EXPECT_TRUE(eventually(clock, 50ms, [&] { return host->page.endedCount(sid) > 0; }));
  EXPECT_EQ(host->page.waitEnded(sid).Error, kNoAnswer);
}

TEST_F(Sessions, DisplaySwitchIsConfirmedAndShown) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host, kFixed);
  Watcher w(viewer->sink, sid);
  ASSERT_TRUE(w.waitPicture(showsLeft));

  // An ID the host does not have changes nothing; the next request is
  // handled after it, in order.
  ASSERT_TRUE(viewer->manager->ShowDisplay(sid, "NOPE"));
  ASSERT_TRUE(viewer->manager->ShowDisplay(sid, "RIGHT"));
  viewer->page.waitEvent("session", [&](const Json& j) { return j["sid"] == sid && j["display"] == "RIGHT"; });
  for (const Json& j : viewer->page.events("session")) EXPECT_NE(j["display"], "NOPE");
  auto h = host->session(sid);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->snapshot().Display, "RIGHT");
  EXPECT_TRUE(w.waitPicture(showsRight)) << "no picture of the right monitor";

  // The monitor shown now goes away: the host falls back to the first one
  // and says so.
  ASSERT_EQ(xvfb_->runWith({"xrandr", "--delmonitor", "RIGHT"}), 0);
  struct Restore {
    ~Restore() { xvfb_->setMonitors({{"RIGHT", kMonW, 0, kMonW, kMonH, false}}); }
  } restore;
  auto v = viewer->session(sid);
  ASSERT_TRUE(v);
  EXPECT_TRUE(eventually([&] { return v->snapshot().Display == "LEFT"; }));
  EXPECT_TRUE(w.waitPicture(showsLeft)) << "no picture of the left monitor after the right one went";
  EXPECT_EQ(h->snapshot().State, kConnected);
}

TEST_F(Sessions, AKeyRequestWhileOneIsPendingIsAbsorbed) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host, kFixed);
  Watcher w(viewer->sink, sid);
  ASSERT_TRUE(w.waitPicture(showsLeft));
  // The screen stands still: wait until no frame has come for a while.
  size_t seen = viewer->sink.frames(sid).size();
  while (viewer->sink.waitMore(sid, seen, 400ms)) seen = viewer->sink.frames(sid).size();
  const size_t keys = viewer->sink.keyFrames(sid);

  // Both requests must be pending together. Holding the X server does that:
  // the host's capture wakes on the drawing below and then waits for the
  // server, so the video task cannot take a request until it is let go.
  {
    painter_->grab();
    struct Release {
      ~Release() { painter_->ungrab(); }
    } release;
    const xcb_window_t dot = painter_->show(0, 0, 1, 1, kBlue);  // nothing visible changes
    std::this_thread::sleep_for(300ms);  // time for the capture to wake on it
    viewer->manager->RequestKey(sid);
    viewer->manager->RequestKey(sid);
    // The chat line travels behind the requests on the same channel: once
    // the host shows it, it has read both.
    ASSERT_TRUE(viewer->manager->Chat(sid, "after the keys"));
    host->page.waitEvent("chat");
    painter_->destroy(dot);
  }
  EXPECT_TRUE(eventually([&] { return viewer->sink.keyFrames(sid) > keys; }));
  // Nothing else moves the screen, so a second key frame could only come
  // from a second request.
  viewer->sink.waitMore(sid, viewer->sink.frames(sid).size(), 600ms);
  EXPECT_EQ(viewer->sink.keyFrames(sid), keys + 1) << [&] {
    std::string seqs = "frames (K: key):";
    for (const auto& f : viewer->sink.frames(sid)) seqs += " " + std::to_string(f.Seq) + (f.Key ? "K" : "");
    return seqs;
  }();
  // Asking again later gives another one.
  viewer->manager->RequestKey(sid);
  EXPECT_TRUE(eventually([&] { return viewer->sink.keyFrames(sid) == keys + 2; }));
}

TEST_F(Sessions, RestartOnlyWithTheRight) {
  {
    auto host = computer({.fixed = kFixed});  // the default rights: no restart
    auto viewer = computer();
    const std::string sid = admitted(*viewer, *host, kFixed);
    EXPECT_EQ(viewer->manager->Restart(sid).error().text(), kNoRestart);
    // A viewer that asks anyway is not obeyed; the chat line after it shows
    // the host has read past the request.
    auto v = viewer->session(sid), h = host->session(sid);
    ASSERT_TRUE(v && h);
    ASSERT_TRUE(v->send(ctlMsg{.T = "restart"}));
    ASSERT_TRUE(viewer->manager->Chat(sid, "after"));
    host->page.waitEvent("chat");
    EXPECT_EQ(host->restarts, 0);
    EXPECT_EQ(h->snapshot().State, kConnected);
  }
  {
    Rights withRestart = Rights::Defaults();
    withRestart.Restart = true;
    auto host = computer({.fixed = kFixed, .unattended = withRestart});
    auto viewer = computer();
    const std::string sid = admitted(*viewer, *host, kFixed);
    ASSERT_TRUE(viewer->manager->Restart(sid));
    EXPECT_EQ(viewer->page.waitEnded(sid).Error, "");
    EXPECT_EQ(host->page.waitEnded(sid).Error, "");
    EXPECT_TRUE(eventually([&] { return host->restarts == 1; }));
  }
}

TEST_F(Sessions, ChatLinesBothWaysAreCleaned) {
  auto host = computer({.fixed = kFixed});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host, kFixed);

  auto sent = viewer->manager->Chat(sid, "  hello there \n");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->Text, "hello there");
  EXPECT_TRUE(sent->Mine);
  Json got = host->page.waitEvent("chat");
  EXPECT_EQ(got["sid"], sid);
  EXPECT_EQ(got["message"]["text"], "hello there");
  EXPECT_EQ(got["message"]["mine"], false);
  EXPECT_EQ(viewer->page.waitEvent("chat")["message"]["mine"], true);

  EXPECT_EQ(viewer->manager->Chat(sid, " \t\n ").error().text(), chat::kEmptyMessage);
  EXPECT_EQ(viewer->manager->Chat(sid, std::string(4001, 'x')).error().text(), chat::kTooLong);
  ASSERT_TRUE(viewer->manager->Chat(sid, "a\xff" "b"));
  host->page.waitEvent("chat", [](const Json& j) { return j["message"]["text"] == "ab"; });
  ASSERT_TRUE(host->manager->Chat(sid, "from the host"));
  viewer->page.waitEvent("chat", [](const Json& j) { return j["message"]["text"] == "from the host"; });
  // Lines the sender did not clean are cleaned again, or dropped.
  auto v = viewer->session(sid);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->send(ctlMsg{.T = "chat", .Text = "   "}));
  ASSERT_TRUE(v->send(ctlMsg{.T = "chat", .Text = std::string(4001, 'y')}));
  ASSERT_TRUE(v->send(ctlMsg{.T = "chat", .Text = "  last  "}));
  host->page.waitEvent("chat", [](const Json& j) { return j["message"]["text"] == "last"; });

  std::vector<std::pair<std::string, bool>> log;
  for (const auto& m : host->manager->ChatLog(sid)) log.emplace_back(m.Text, m.Mine);
  EXPECT_EQ(log, (std::vector<std::pair<std::string, bool>>{
                     {"hello there", false}, {"ab", false}, {"from the host", true}, {"last", false}}));
  EXPECT_EQ(viewer->manager->ChatLog(sid).size(), 3u);

  // Notices from the host are cleaned the same way; an empty one is dropped.
  auto h = host->session(sid);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->send(ctlMsg{.T = "notice", .Text = " \n "}));
  ASSERT_TRUE(h->send(ctlMsg{.T = "notice", .Text = "  Ctrl+Alt+Del could not be sent.\n"}));
  Json notice = viewer->page.waitEvent("notice");
  EXPECT_EQ(notice, (Json{{"sid", sid}, {"text", "Ctrl+Alt+Del could not be sent."}}));
  // A "denied" after admission without a reason ends the viewer's session
  // without an error.
  ASSERT_TRUE(h->send(ctlMsg{.T = "denied"}));
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, "");
}

// Proofs are good for one challenge on one link only.
// A picture that cannot be sent while the link is up (here the viewer closed
// the "video" channel) ends the session rather than freezing the viewer's
// screen; the viewer is told why.
TEST_F(Sessions, AVideoChannelThatRefusesEndsTheSession) {
  auto host = computer({.fixed = kFixed});
  Raw viewer(server_->url());
  viewer.openLink = true;
  const std::string sid = viewer.ring(host->id());
  auto link = viewer.link();
  ASSERT_TRUE(link);
  auto challenge = viewer.waitCtl("challenge");
  ASSERT_TRUE(challenge && challenge->Challenge);
  auto [local, remote] = link->Fingerprints();
  ASSERT_TRUE(viewer.send(ctlMsg{.T = "hello",
                                 .Name = "raw",
                                 .Proofs = Proofs(kFixed, *challenge->Challenge, Binding(sid, local, remote))}));
  ASSERT_TRUE(viewer.waitCtl("granted"));

  link->Channel("video")->closeForTesting();
  auto hostSide = host->session(sid);
  ASSERT_TRUE(hostSide);
  ASSERT_TRUE(eventually([&] { return !hostSide->link()->Channel("video")->isOpen(); }));
  ASSERT_TRUE(viewer.send(ctlMsg{.T = "key"}));  // something to send
  EXPECT_EQ(host->page.waitEnded(sid).Error, kConnectionLost);
  auto denied = viewer.waitCtl("denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->Reason, kConnectionLost);
}

TEST_F(Sessions, ProofsMadeForAnotherSessionNeverAdmit) {
  auto host = computer({.fixed = kFixed});
  const std::string hostID = host->id();
  struct Attempt {
    std::unique_ptr<Raw> raw;
    std::string sid;
    std::shared_ptr<peer::Link> link;
    Challenge challenge;
    std::string local, remote;  // fingerprints: the raw viewer's, the host's
  };
  auto begin = [&] {
    Attempt a;
    a.raw = std::make_unique<Raw>(server_->url());
    a.raw->openLink = true;
    a.sid = a.raw->ring(hostID);
    a.link = a.raw->link();
    EXPECT_TRUE(a.link);
    auto ch = a.raw->waitCtl("challenge");
    EXPECT_TRUE(ch && ch->Challenge);
    if (ch && ch->Challenge) a.challenge = *ch->Challenge;
    if (a.link) std::tie(a.local, a.remote) = a.link->Fingerprints();
    return a;
  };
  auto answer = [&](Attempt& a, std::vector<std::string> proofs, std::string name = "raw") -> ctlMsg {
    EXPECT_TRUE(a.raw->send(ctlMsg{.T = "hello", .Name = std::move(name), .Proofs = std::move(proofs)}));
    const Instant until = after(15s);
    while (auto m = a.raw->ctl.pop(until))
      if (m->T == "granted" || m->T == "denied") return *m;
    ADD_FAILURE() << "no answer to hello";
    return {};
  };

  // Made right: admitted. A name of 65 characters does not replace the one
  // from the ring, and a viewer that offers no codec gets tiles.
  Attempt first = begin();
  const auto good = Proofs(kFixed, first.challenge, Binding(first.sid, first.local, first.remote));
  ctlMsg r = answer(first, good, std::string(65, 'n'));
  EXPECT_EQ(r.T, "granted");
  EXPECT_EQ(r.Codec, "tiles");
  EXPECT_EQ(host->session(first.sid)->snapshot().PeerName, "raw");

  Attempt replay = begin();
  r = answer(replay, good, std::string(64, 'n'));
  EXPECT_EQ(r.T, "denied");
  EXPECT_EQ(r.Reason, kWrongPasswordSentence);
  EXPECT_EQ(host->page.waitEnded(replay.sid).PeerName, std::string(64, 'n'));

  Attempt oldNonce = begin();
  Challenge stale = oldNonce.challenge;
  stale.Nonce = first.challenge.Nonce;
  r = answer(oldNonce, Proofs(kFixed, stale, Binding(oldNonce.sid, oldNonce.local, oldNonce.remote)));
  EXPECT_EQ(r.Reason, kWrongPasswordSentence);

  Attempt otherSID = begin();
  r = answer(otherSID, Proofs(kFixed, otherSID.challenge, Binding(first.sid, otherSID.local, otherSID.remote)));
  EXPECT_EQ(r.Reason, kWrongPasswordSentence);

  // A machine in the middle has a certificate of its own.
  Attempt otherCert = begin();
  r = answer(otherCert, Proofs(kFixed, otherCert.challenge, Binding(otherCert.sid, first.local, otherCert.remote)));
  EXPECT_EQ(r.Reason, kWrongPasswordSentence);
  EXPECT_EQ(host->page.waitEnded(otherCert.sid).Error, kWrongPasswordSentence);
}

// A screen that can't be captured any more: three retries, then the viewer
// is told.
TEST_F(Sessions, TheFourthCaptureFailureEndsTheSession) {
  auto own = std::make_unique<Xvfb>(kMonW, kMonH);
  ::setenv("DISPLAY", own->display().c_str(), 1);
  struct Back {
    ~Back() { ::setenv("DISPLAY", xvfb_->display().c_str(), 1); }
  } back;
  FakeClock clock;  // the waits between the retries (0.5 s, 1 s, 1.5 s)
  auto host = computer({.fixed = kFixed, .clock = &clock});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host, kFixed);
  ASSERT_TRUE(viewer->sink.waitMore(sid, 0, 15s));
  own.reset();  // the X server goes away under the capture
  EXPECT_TRUE(eventually(clock, 50ms, [&] { return host->page.endedCount(sid) > 0; }));
  EXPECT_EQ(host->page.waitEnded(sid).Error, kScreenNotShared);
  EXPECT_EQ(viewer->page.waitEnded(sid).Error, kScreenNotShared);
}


// ------------------------------------------------------------------ extras

// The host's X server as another client sees it: pointer and keyboard state.
class XState {
 public:
  explicit XState(const std::string& display) : c_(capture::x11::connectDisplay(display.c_str(), nullptr)) {}
  ~XState() { xcb_disconnect(c_); }
  std::pair<int, int> pointer() {
    auto r = reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr));
    return {r->root_x, r->root_y};
  }
  uint16_t buttons() {
    auto r = reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr));
    return r->mask & (XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3);
  }
  bool keyDown(int keycode) {
    auto r = reply(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    return r->keys[keycode / 8] & (1 << (keycode % 8));
  }

 private:
  template <class T>
  static std::unique_ptr<T, decltype(&std::free)> reply(T* p) {
    return {p, &std::free};
  }
  xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
  xcb_connection_t* c_;
};

TEST_F(Sessions, ControlInjectsOnTheShownMonitorAndNothingStaysHeld) {
  auto host = computer({.fixed = kFixed, .unattended = Rights::Defaults()});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host, kFixed);
  XState x(xvfb_->display());
  const int shiftLeft = 42 + 8;

  // The shown monitor is the primary one, LEFT at (0, 0).
  ASSERT_TRUE(viewer->manager->Input(sid, Json{{"t", "move"}, {"x", 0.5}, {"y", 1}}));
  EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair{(kMonW - 1) / 2, kMonH - 1}; }));
  ASSERT_TRUE(viewer->manager->Input(sid, Json{{"t", "key"}, {"code", "ShiftLeft"}, {"down", true}}));
  ASSERT_TRUE(viewer->manager->Input(sid, Json{{"t", "down"}, {"x", 0.25}, {"y", 0.25}, {"b", 2}}));
  EXPECT_TRUE(eventually([&] { return x.keyDown(shiftLeft) && x.buttons() == XCB_KEY_BUT_MASK_BUTTON_3; }));

  // A malformed event is refused at the viewer; the session goes on.
  EXPECT_FALSE(viewer->manager->Input(sid, Json{{"t", "move"}, {"x", "left"}}));

  // Switching to RIGHT lets go of what was held on LEFT, and positions then
  // land on RIGHT.
  ASSERT_TRUE(viewer->manager->ShowDisplay(sid, "RIGHT"));
  EXPECT_TRUE(eventually([&] { return !x.keyDown(shiftLeft) && x.buttons() == 0; }));
  ASSERT_TRUE(viewer->manager->Input(sid, Json{{"t", "move"}, {"x", 0}, {"y", 0}}));
  EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair{kMonW, 0}; }));

  // Held at the end of the session: released.
  ASSERT_TRUE(viewer->manager->Input(sid, Json{{"t", "key"}, {"code", "ShiftLeft"}, {"down", true}}));
  EXPECT_TRUE(eventually([&] { return x.keyDown(shiftLeft); }));
  viewer->manager->End(sid);
  host->page.waitEnded(sid);
  EXPECT_TRUE(eventually([&] { return !x.keyDown(shiftLeft); }));

  // Ctrl+Alt+Del without the service: the viewer hears why.
  const std::string sid2 = admitted(*viewer, *host, kFixed);
  ASSERT_TRUE(viewer->manager->Input(sid2, Json{{"t", "sas"}}));
  viewer->page.waitEvent("notice", [&](const Json& j) {
    return j["sid"] == sid2 && j["text"] == "Ctrl+Alt+Del needs unattended access on the remote computer.";
  });
}

TEST_F(Sessions, ClipboardTextsTravelBetweenTheTwoComputers) {
  Xvfb viewerDisplay(320, 240);
  auto host = computer({.fixed = kFixed, .unattended = Rights::Defaults()});
  auto viewer = computer({.prefs = {.ShareClipboard = true, .AcceptFiles = true},
                          .clipDisplay = viewerDisplay.display()});
  const std::string sid = admitted(*viewer, *host, kFixed);
  auto copy = [](const std::string& display, const std::string& text) {
    test::TempDir dir;
    std::ofstream(dir / "clip", std::ios::binary) << text;
    ASSERT_EQ(test::run({"xclip", "-display", display, "-selection", "clipboard", "-i", (dir / "clip").string()}), 0);
  };
  auto paste = [](const std::string& display) {
    std::string out;
    (void)test::run({"xclip", "-display", display, "-selection", "clipboard", "-o"}, &out);
    return out;
  };
  // Give both watchers a moment to take what is there now as their start.
  ASSERT_TRUE(eventually([&] { return host->session(sid) && viewer->session(sid); }));
  copy(xvfb_->display(), "vom Host: Grüße ✓");
  EXPECT_TRUE(eventually([&] { return paste(viewerDisplay.display()) == "vom Host: Grüße ✓"; }));
  // Larger than one control message: it comes in pieces and arrives whole.
  std::string big;
  while (big.size() < 600 * 1024) big += "東京 line of text\n";
  copy(viewerDisplay.display(), big);
  EXPECT_TRUE(eventually([&] { return paste(xvfb_->display()) == big; }));
  viewer->manager->End(sid);
  host->page.waitEnded(sid);
  (void)test::run({"pkill", "-f", "xclip -display"});
}

TEST_F(Sessions, TheHostsSoundReachesTheViewersSink) {
  test::Pulse pulse;
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  auto host = computer({.fixed = kFixed, .unattended = Rights::Defaults()});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host, kFixed);
  test::TempDir dir;
  const auto tone = (dir / "tone.wav").string();
  ASSERT_EQ(test::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "6", "sine", "440", "vol",
                       "0.5"}),
            0);
  auto player = pulse.start({"paplay", tone});
  // Loud samples at the tone's frequency (zero crossings of the left channel).
  auto heard = [&] {
    auto s = viewer->sink.sound(sid);
    std::vector<int16_t> loud;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      if (std::abs(s[i]) > 4000 || (!loud.empty() && loud.size() < 48000 * 2)) loud.push_back(s[i]);
    if (loud.size() < 48000) return false;  // half a second of the tone
    int crossings = 0;
    for (size_t i = 1; i < loud.size(); ++i)
      if (loud[i - 1] < 0 && loud[i] >= 0) ++crossings;
    double hz = crossings * 48000.0 / double(loud.size());
    return hz > 420 && hz < 460;
  };
  EXPECT_TRUE(eventually(heard, 20s));
  player->stop();
  viewer->manager->End(sid);
  host->page.waitEnded(sid);
  ::unsetenv("PULSE_SERVER");
}
}  // namespace
}  // namespace tazu::session
