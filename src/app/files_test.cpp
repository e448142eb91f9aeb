// Files and print jobs through the facade: two application graphs with
// their own settings, signed in to a real ID server, in a real session over
// a real peer link (inside a network namespace of the test's own); the
// host's screen is an Xvfb. Print jobs go through a private cupsd with
// cups-pdf.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <condition_variable>
#include <random>
#include <set>

#include "app/app.h"
#include "base/json.h"
#include "print/print.h"
#include "support/cups.h"
#include "support/idserver.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace tazu::app {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;

const std::string kFixed = "correct horse battery";

// The lines of a command's output, without their line ends.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return lines;
}

// Only these rights (and no others).
session::Rights only(bool files, bool print) {
  session::Rights r = session::Rights::None();
  r.Files = files;
  r.Print = print;
  return r;
}

std::string randomData(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The page of one computer: every event, and the dialogs' answers.
class Page final : public Window {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard g(mu_);
      events_.emplace_back(std::string(name), payload);
    }
    cv_.notify_all();
  }
  Result<std::vector<std::string>> OpenFiles(std::string_view) override {
    std::lock_guard g(mu_);
    return open;
  }
  Result<std::string> SaveFile(std::string_view, std::string_view name) override {
    std::lock_guard g(mu_);
    proposed = std::string(name);
    return saveTo;
  }

  // The first event `name` whose payload passes `pred`, waiting up to `limit`.
  Json wait(std::string_view name, const std::function<bool(const Json&)>& pred, Duration limit = 60s) {
    std::unique_lock l(mu_);
    Json found;
    bool got = cv_.wait_for(l, limit, [&] {
      for (const auto& [n, p] : events_)
        if (n == name && pred(p)) {
          found = p;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(got) << "no event \"" << name << "\"";
    return found;
  }
  std::vector<Json> events(std::string_view name) {
    std::lock_guard g(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

  std::vector<std::string> open;  // guarded by mu_
  std::string saveTo, proposed;   // guarded by mu_

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The final report of the transfer named `name` on one side.
std::function<bool(const Json&)> finished(const std::string& sid, const std::string& name) {
  return [sid, name](const Json& j) {
    const Json& t = j["transfer"];
    return j["sid"] == sid && t["name"] == name && t["state"] != "going";
  };
}

struct Machine {
  session::Rights unattended = session::Rights::Defaults();
  session::ViewerPrefs prefs;
  fs::path spool;  // empty: the computer's own temporary folder
};

// One computer: its settings, Downloads, print-jobs folder, App and page.
class Computer {
 public:
  Computer(const std::string& url, const Machine& s) {
    if (!s.spool.empty()) spool = s.spool;
    auto a = newApp(dir.path(), AppOptions{.signal = url,
                                           .loopback = true,
                                           .printerInstalled = [] { return print::Installed(); },
                                           .printJobs = jobs.path() / "print jobs",
                                           .downloads = downloads.path(),
                                           .spool = spool});
    if (!a) throw std::runtime_error(a.error().text());
    app = std::move(*a);
    EXPECT_TRUE(app->SetViewer(s.prefs));
    // What matters here is the fixed password and its rights.
    (void)app->SetUnattended(kFixed, kFixed, s.unattended);
    page = std::make_shared<Page>();
    app->startup(stop_.get_token(), page);
  }
  ~Computer() {
    app->shutdown();
    stop_.request_stop();
    app.reset();
  }
  std::string id() {
    for (int i = 0; i < 3000 && !app->online(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(app->online()) << "not signed in";
    return app->Status().ID;
  }

  TempDir dir, downloads, jobs, home;
  fs::path spool = home.path() / "spool";
  std::shared_ptr<Page> page;
  std::unique_ptr<App> app;

 private:
  std::stop_source stop_;
};

class AppFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::isolateNetwork();
    xvfb_ = new test::Xvfb(320, 240);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    server_ = new test::IdServer({"--rings-per-minute", "0"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete xvfb_;
  }

  std::unique_ptr<Computer> computer(const Machine& s = {}) {
    return std::make_unique<Computer>(server_->url(), s);
  }
  // Connects with the fixed password and waits until both sides are connected.
  std::string admitted(Computer& viewer, Computer& host) {
    const std::string hostID = host.id();
    viewer.id();
    auto sid = viewer.app->Connect(hostID, kFixed, {"vp8"}, false);
    EXPECT_TRUE(sid) << sid.error().text();
    if (!sid) return "";
    auto connected = [&](const Json& j) { return j["sid"] == *sid && j["state"] == "connected"; };
    viewer.page->wait("session", connected);
    host.page->wait("session", connected);
    return *sid;
  }

  static test::Xvfb* xvfb_;
  static test::IdServer* server_;
};
test::Xvfb* AppFiles::xvfb_ = nullptr;
test::IdServer* AppFiles::server_ = nullptr;

TEST_F(AppFiles, SendListAndFetchBothWays) {
  auto host = computer({.unattended = only(true, false)});
  auto viewer = computer();
  const std::string sid = admitted(*viewer, *host);
  ASSERT_FALSE(sid.empty());

  // The viewer sends what its dialog chose, in order, until the first
  // failure; blank lines are skipped.
  TempDir src;
  const std::string big = randomData(3 * 32768 + 17, 1);
  spit(src / "big.bin", big);
  spit(src / "after.txt", "never offered");
  fs::create_directory(src / "folder");
  viewer->page->open = {"  " + (src / "big.bin").string() + " ", "", (src / "folder").string(),
                        (src / "after.txt").string()};
  auto sent = viewer->app->SendFiles(sid, "Send files");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Only files can be sent.");

  Json in = host->page->wait("transfer", finished(sid, "big.bin"));
  Json out = viewer->page->wait("transfer", finished(sid, "big.bin"));
  EXPECT_EQ(in["transfer"]["state"], "done") << in;
  EXPECT_EQ(in["transfer"]["out"], false);
  EXPECT_EQ(in["transfer"]["size"], big.size());
  EXPECT_EQ(in["transfer"]["path"], (host->downloads / "big.bin").string());
  EXPECT_EQ(out["transfer"]["state"], "done") << out;
  EXPECT_EQ(out["transfer"]["out"], true);
  EXPECT_EQ(out["transfer"]["done"], big.size());
  EXPECT_EQ(slurp(host->downloads / "big.bin"), big);
  EXPECT_FALSE(fs::exists(host->downloads / "after.txt"));
  // The host's page saw it arrive before it finished.
  EXPECT_EQ(host->page->events("transfer").front()["transfer"]["state"], "going");

  // The host's folders: the starting points, then one folder, folders first.
  auto roots = viewer->app->ListFiles(sid, "");
  ASSERT_TRUE(roots) << roots.error().text();
  ASSERT_FALSE(roots->empty());
  EXPECT_EQ(roots->back()["path"], "/");
  TempDir shared;
  spit(shared / "b.txt", "bee");
  spit(shared / "A.txt", "ay");
  fs::create_directory(shared / "z");
  auto listed = viewer->app->ListFiles(sid, shared.path().string());
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["name"], "z");
  EXPECT_EQ((*listed)[0]["dir"], true);
  EXPECT_EQ((*listed)[1]["name"], "A.txt");
  EXPECT_EQ((*listed)[1]["size"], 2);
  EXPECT_EQ((*listed)[2]["path"], (shared / "b.txt").string());
  auto missing = viewer->app->ListFiles(sid, (shared / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "This folder can't be opened.");

  // Fetched from the host: it arrives like any file sent.
  ASSERT_TRUE(viewer->app->GetFile(sid, (shared / "A.txt").string()));
  Json got = viewer->page->wait("transfer", finished(sid, "A.txt"));
  EXPECT_EQ(got["transfer"]["state"], "done") << got;
  EXPECT_EQ(slurp(viewer->downloads / "A.txt"), "ay");

  // The host sends too, and a second file of the same name gets a free one.
  host->page->open = {(shared / "b.txt").string()};
  ASSERT_TRUE(host->app->SendFiles(sid, "Send files"));
  ASSERT_TRUE(host->app->SendFiles(sid, "Send files"));
  viewer->page->wait("transfer", finished(sid, "b (2).txt"));
  EXPECT_EQ(slurp(viewer->downloads / "b.txt"), "bee");
  EXPECT_EQ(slurp(viewer->downloads / "b (2).txt"), "bee");

  // Unknown sessions and transfers.
  EXPECT_EQ(viewer->app->ListFiles("nope", "").error().text(), "This session has ended.");
  EXPECT_EQ(viewer->app->GetFile("nope", "/x").error().text(), "This session has ended.");
  EXPECT_EQ(viewer->app->SendFiles("nope", "t").error().text(), "This session has ended.");
  viewer->app->CancelFile(sid, 12345);
  viewer->app->CancelFile("nope", 2);

  // Nothing else was written in either Downloads (no ".part" left over).
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(viewer->downloads.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"A.txt", "b.txt", "b (2).txt"}));
  names.clear();
  for (auto& e : fs::directory_iterator(host->downloads.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"big.bin"}));

  // The session's end ends the engine with it.
  viewer->app->End(sid);
  host->page->wait("session", [&](const Json& j) { return j["sid"] == sid && j["state"] == "ended"; });
  EXPECT_EQ(viewer->app->ListFiles(sid, "").error().text(), "This session has ended.");
}

// Files half received by a program that was killed are deleted when the
// program starts again; nothing else in those folders is touched.
TEST_F(AppFiles, PartsLeftByAKilledProgramGoAtStart) {
  TempDir dir, downloads, jobs;
  const fs::path jobsDir = jobs.path() / "print jobs";
  fs::create_directories(jobsDir);
  const std::string part = ".big.bin.00112233aabb.part";
  spit(downloads / part, "half");
  spit(jobsDir / ".job.pdf.ffeeddccbbaa.part", "%PDF-half");
  spit(downloads / "big.bin.part", "someone else's");
  spit(downloads / "photo.jpg", "photo");
  auto app = newApp(dir.path(), AppOptions{.signal = server_->url(),
                                           .loopback = true,
                                           .printJobs = jobsDir,
                                           .downloads = downloads.path()});
  ASSERT_TRUE(app) << app.error().text();
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(downloads.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"big.bin.part", "photo.jpg"}));
  EXPECT_TRUE(fs::is_empty(jobsDir));
}

TEST_F(AppFiles, RightsAndPreferencesDecide) {
  {
    // Neither files nor print: no engine at all.
    auto host = computer({.unattended = only(false, false)});
    auto viewer = computer();
    const std::string sid = admitted(*viewer, *host);
    EXPECT_EQ(viewer->app->ListFiles(sid, "").error().text(), "Files are not allowed in this session.");
    EXPECT_EQ(host->app->SendFiles(sid, "t").error().text(), "Files are not allowed in this session.");
    EXPECT_EQ(viewer->app->GetFile(sid, "/etc/hostname").error().text(),
              "Files are not allowed in this session.");
  }
  {
    // Files granted, but this viewer takes none: the host's offer is
    // refused, while the viewer still sends and browses.
    auto host = computer({.unattended = only(true, false)});
    auto viewer = computer({.prefs = {.ShareClipboard = true, .AcceptFiles = false}});
    const std::string sid = admitted(*viewer, *host);
    TempDir src;
    spit(src / "note.txt", "hello");
    host->page->open = {(src / "note.txt").string()};
    ASSERT_TRUE(host->app->SendFiles(sid, "t"));
    // A small file may be all sent (and "done") before the refusal comes back.
    Json refused = host->page->wait("transfer", [&](const Json& j) {
      return finished(sid, "note.txt")(j) && j["transfer"]["state"] == "failed";
    });
    EXPECT_EQ(refused["transfer"]["error"], "Not allowed in this session.");
    EXPECT_TRUE(fs::is_empty(viewer->downloads.path()));
    viewer->page->open = {(src / "note.txt").string()};
    ASSERT_TRUE(viewer->app->SendFiles(sid, "t"));
    Json in = host->page->wait("transfer", [&](const Json& j) {
      return finished(sid, "note.txt")(j) && j["transfer"]["out"] == false;
    });
    EXPECT_EQ(in["transfer"]["state"], "done") << in;
    EXPECT_EQ(slurp(host->downloads / "note.txt"), "hello");
  }
}

// ------------------------------------------------------------------ the command line

// "tazu-remote send|get|ls|watch" with its own settings against the host.
TEST_F(AppFiles, TheCommandLineSendsFetchesListsAndWatches) {
  auto host = computer({.unattended = only(true, false)});
  const std::string hostID = host->id();
  TempDir config, home, src, shared, to;
  auto tazu = [&](std::vector<std::string> args, const std::string& password = kFixed) {
    args.insert(args.begin(), std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote");
    auto p = std::make_unique<test::Process>(test::Process::Options{
        .args = args,
        .env = {{"XDG_CONFIG_HOME", config.path().string()},
                {"HOME", home.path().string()},
                {"TAZU_REMOTE_SIGNAL", server_->url()},
                {"TAZU_REMOTE_LOOPBACK", "1"}},
        .stdinText = password + "\n"});
    EXPECT_NE(p->wait(std::chrono::seconds(120)), -1) << "still running: " << args[1];
    return p;
  };

  spit(src / "one.txt", "first");
  spit(src / "two.bin", randomData(100000, 3));
  auto sent = tazu({"send", hostID, (src / "one.txt").string(), (src / "two.bin").string()});
  EXPECT_EQ(sent->wait(), 0) << sent->err();
  // Files sent together are reported as each is stored, in either order.
  const std::string report = sent->out();
  std::vector<std::string> reported = splitLines(report);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"Sent one.txt (5 bytes)", "Sent two.bin (100000 bytes)"}))
      << report;
  EXPECT_TRUE(report.ends_with("\n")) << report;
  EXPECT_EQ(slurp(host->downloads / "one.txt"), "first");
  EXPECT_EQ(slurp(host->downloads / "two.bin"), slurp(src / "two.bin"));
  auto missing = tazu({"send", hostID, (src / "nothing.txt").string()});
  EXPECT_EQ(missing->wait(), 1);
  EXPECT_EQ(missing->err(), (src / "nothing.txt").string() + ": There is no such file.\n");
  auto folder = tazu({"send", hostID, src.path().string()});
  EXPECT_EQ(folder->wait(), 1);
  EXPECT_EQ(folder->err(), src.path().string() + ": Only files can be sent.\n");

  spit(shared / "A.txt", "ay");
  fs::create_directory(shared / "sub");
  auto listed = tazu({"ls", hostID, shared.path().string()});
  EXPECT_EQ(listed->wait(), 0) << listed->err();
  const std::string listing = listed->out();
  std::vector<std::string> lines = splitLines(listing);
  ASSERT_EQ(lines.size(), 2u) << listed->out();
  EXPECT_TRUE(lines[0].starts_with("d\t")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\t" + (shared / "sub").string())) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("-\t2\t")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\t" + (shared / "A.txt").string())) << lines[1];

  auto got = tazu({"get", hostID, (shared / "A.txt").string(), (shared / "gone.txt").string(), "--to",
                   to.path().string()});
  EXPECT_EQ(got->wait(), 1);
  EXPECT_EQ(got->out(), "Received " + (to / "A.txt").string() + " (2 bytes)\n");
  // The same words as "send" for the same faults.
  EXPECT_EQ(got->err(), "gone.txt: There is no such file.\n");
  auto gotFolder = tazu({"get", hostID, (shared / "sub").string(), "--to", to.path().string()});
  EXPECT_EQ(gotFolder->wait(), 1);
  EXPECT_EQ(gotFolder->err(), "sub: Only files can be sent.\n");
  EXPECT_EQ(slurp(to / "A.txt"), "ay");

  auto watched = tazu({"watch", hostID, "--seconds", "2"});
  EXPECT_EQ(watched->wait(), 0) << watched->err();
  std::vector<Json> figures;
  const std::string shown = watched->out();
  for (std::string_view rest = shown; !rest.empty();) {
    size_t nl = rest.find('\n');
    auto j = parseJson(rest.substr(0, nl));
    ASSERT_TRUE(j) << watched->out();
    figures.push_back(*j);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[1]["seconds"], 2);
  EXPECT_EQ(figures[1]["path"], "direct");
  EXPECT_GE(figures[1]["frames"].get<int>(), 1) << watched->out();
  EXPECT_GE(figures[1]["bytes"].get<int64_t>(), figures[1]["frames"].get<int64_t>());

  auto wrong = tazu({"ls", hostID}, "not the password");
  EXPECT_EQ(wrong->wait(), 1);
  EXPECT_EQ(wrong->err(), "Wrong password\n");
  auto usage = tazu({"get", hostID, "relative.txt"});
  EXPECT_EQ(usage->wait(), 2);
}

// "tazu-remote watch --sound": the host plays a tone on its own PulseAudio;
// the recording is a whole WAV file of that tone even when the command is
// interrupted, and a session without the sound right gives silence and says so.
TEST_F(AppFiles, TheCommandLineRecordsTheSessionsSound) {
  test::Pulse pulse;
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("PULSE_SERVER"); }
  } unset;
  session::Rights withSound = session::Rights::None();
  withSound.Sound = true;
  auto host = computer({.unattended = withSound});
  auto mute = computer({.unattended = only(true, false)});
  const std::string hostID = host->id(), muteID = mute->id();
  TempDir config, home, dir;
  auto tazu = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote");
    return std::make_unique<test::Process>(test::Process::Options{
        .args = args,
        .env = {{"XDG_CONFIG_HOME", config.path().string()},
                {"HOME", home.path().string()},
                {"TAZU_REMOTE_SIGNAL", server_->url()},
                {"TAZU_REMOTE_LOOPBACK", "1"}},
        .stdinText = kFixed + "\n"});
  };
  // The JSON lines printed so far.
  auto figures = [](const test::Process& p) {
    std::vector<Json> lines;
    const std::string out = p.out();
    for (std::string_view rest = out; !rest.empty();) {
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;  // a line still being written
      if (auto j = parseJson(rest.substr(0, nl))) lines.push_back(*j);
      rest.remove_prefix(nl + 1);
    }
    return lines;
  };
  // The left and right samples of a WAV file whose header says 48 kHz,
  // stereo, 16-bit PCM with sizes that match the file.
  auto samples = [](const fs::path& p) {
    const std::string f = slurp(p);
    std::vector<int16_t> s;
    EXPECT_GE(f.size(), 44u) << p;
    if (f.size() < 44) return s;
    auto le32 = [&](size_t at) {
      return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 | uint32_t(uint8_t(f[at + 2])) << 16 |
             uint32_t(uint8_t(f[at + 3])) << 24;
    };
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(4), f.size() - 8);
    EXPECT_EQ(f.substr(8, 36 - 8),
              std::string("WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0", 28));
    EXPECT_EQ(f.substr(36, 4), "data");
    EXPECT_EQ(le32(40), f.size() - 44);
    EXPECT_EQ(f.size() % 4, 0u);
    for (size_t i = 44; i + 1 < f.size(); i += 2)
      s.push_back(static_cast<int16_t>(uint8_t(f[i]) | uint8_t(f[i + 1]) << 8));
    return s;
  };

  const fs::path tone = dir / "tone.wav";
  ASSERT_EQ(test::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", "60", "sine",
                       "440", "vol", "0.5"}),
            0);
  auto player = pulse.start({"paplay", tone.string()});

  // Until interrupted: Ctrl+C once three seconds were recorded.
  const fs::path out = dir / "out.wav";
  auto watched = tazu({"watch", hostID, "--sound", out.string()});
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (figures(*watched).size() < 3 && watched->running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(figures(*watched).size(), 3u) << watched->out() << watched->err();
  EXPECT_EQ(watched->stop(SIGINT, 30s), 0) << watched->err();
  EXPECT_EQ(watched->err(), "");
  const std::vector<Json> lines = figures(*watched);
  EXPECT_GT(lines.back()["sound"].get<int64_t>(), 1000) << watched->out();

  const std::vector<int16_t> s = samples(out);
  const size_t frames = s.size() / 2;
  EXPECT_GE(frames, 48000u * 2) << "at least two of the three seconds";
  EXPECT_LE(frames, 48000u * 30) << "not longer than the command ran";
  // One second of the tone, from where it is loud: its frequency by the
  // left channel's rising zero crossings, its loudness by its RMS on both.
  size_t first = 0;
  while (first < frames && std::abs(s[2 * first]) < 4000) ++first;
  ASSERT_LE(first + 48000, frames) << "no second of loud sound";
  int crossings = 0;
  double sumL = 0, sumR = 0;
  for (size_t i = first; i < first + 48000; ++i) {
    if (i > first && s[2 * (i - 1)] < 0 && s[2 * i] >= 0) ++crossings;
    sumL += double(s[2 * i]) * s[2 * i];
    sumR += double(s[2 * i + 1]) * s[2 * i + 1];
  }
  EXPECT_NEAR(crossings, 440, 5);
  // A sine at half of full scale: 0.5 * 32767 / sqrt(2).
  EXPECT_NEAR(std::sqrt(sumL / 48000), 11585, 2500);
  EXPECT_NEAR(std::sqrt(sumR / 48000), 11585, 2500);
  player->stop();

  // Without the sound right: silence as long as the session, said once.
  const fs::path quiet = dir / "quiet.wav";
  auto silent = tazu({"watch", muteID, "--seconds", "2", "--sound", quiet.string()});
  EXPECT_EQ(silent->wait(120s), 0) << silent->err();
  EXPECT_EQ(silent->err(), "The other computer does not share its sound in this session; " + quiet.string() +
                               " holds silence.\n");
  const std::vector<int16_t> q = samples(quiet);
  EXPECT_GE(q.size() / 2, 48000u * 3 / 2);
  EXPECT_LE(q.size() / 2, 48000u * 10);
  EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](int16_t v) { return v == 0; }));
  const std::vector<Json> silentLines = figures(*silent);
  ASSERT_EQ(silentLines.size(), 2u) << silent->out();
  EXPECT_EQ(silentLines.back()["sound"], 0);

  // A file that can't be written is refused before anything is rung.
  auto sessions = [&] {
    std::set<std::string> sids;
    for (const Json& j : host->page->events("session")) sids.insert(j["sid"].get<std::string>());
    return sids.size();
  };
  const size_t before = sessions();
  auto refused = tazu({"watch", hostID, "--sound", (dir / "no such folder" / "x.wav").string()});
  EXPECT_EQ(refused->wait(60s), 1);
  EXPECT_EQ(refused->err(), "create " + (dir / "no such folder" / "x.wav").string() + ": No such file or directory\n");
  EXPECT_EQ(sessions(), before);
}

// ------------------------------------------------------------------ printing

class AppPrint : public AppFiles {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    AppFiles::SetUpTestSuite();
    cups_ = new test::CupsServer();
    spool_ = new TempDir();
  }
  static void TearDownTestSuite() {
    if (spool_) (void)print::removePrinterHere(setup());
    delete cups_;
    delete spool_;
    cups_ = nullptr;
    spool_ = nullptr;
    if (server_) AppFiles::TearDownTestSuite();
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "cupsd and cups-pdf need root";
    ASSERT_EQ(cups_->error(), "");
  }
  static print::Setup setup() {
    print::Setup s;
    s.spool = spool_->path() / "spool";
    s.backendName = "Tazu_Remote_apptest_" + std::to_string(::getpid());
    return s;
  }
  static void printText(const std::string& title, const std::string& text) {
    TempDir d;
    spit(d / "doc.txt", text);
    std::string out;
    ASSERT_EQ(test::run({"lp", "-d", print::kQueue, "-t", title, (d / "doc.txt").string()}, &out), 0) << out;
  }

  static test::CupsServer* cups_;
  static TempDir* spool_;
};
test::CupsServer* AppPrint::cups_ = nullptr;
TempDir* AppPrint::spool_ = nullptr;

TEST_F(AppPrint, AJobPrintedOnTheHostArrivesAsAPdfOnlyWhereAllowed) {
  const print::Setup s = setup();
  // The host follows the folder of the user it runs as.
  const fs::path mine = print::userSpool(s.spool);
  auto host = computer({.unattended = only(false, true), .spool = mine});
  // The facade adds the printer (here into the test's own scheduler and folder).
  auto added = print::addPrinterHere(s);
  ASSERT_TRUE(added) << added.error().text() << cups_->log();
  EXPECT_TRUE(host->app->Settings().Printer);

  // Two viewers: one session with the print right, one without it.
  auto viewer = computer();
  auto other = computer();
  auto otherHost = std::make_unique<Computer>(server_->url(), Machine{.unattended = only(true, false), .spool = mine});
  const std::string sid = admitted(*viewer, *host);
  const std::string otherSid = admitted(*other, *otherHost);

  printText("reports/Q3 summary", "Dear viewer,\nthis came out of a printer.\n");
  Json job = viewer->page->wait("printjob", [&](const Json& j) { return j["sid"] == sid; }, 120s);
  const fs::path path = job["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), viewer->jobs / "print jobs");
  EXPECT_EQ(job["name"], path.filename().string());
  EXPECT_TRUE(path.filename().string().ends_with(".pdf")) << path;
  EXPECT_TRUE(print::isWholePdf(path)) << path;
  Json done = viewer->page->wait("transfer", finished(sid, job["name"].get<std::string>()));
  EXPECT_EQ(done["transfer"]["print"], true);
  // The host's spool file goes once the job has been sent.
  host->page->wait("transfer", [&](const Json& j) { return j["sid"] == sid && j["transfer"]["state"] == "done"; });
  for (int i = 0; i < 500 && !fs::is_empty(mine); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(mine));
  EXPECT_TRUE(other->page->events("printjob").empty());
  EXPECT_TRUE(other->page->events("transfer").empty());

  // The page saves and prints only jobs from the print-jobs folder.
  viewer->page->saveTo = (viewer->downloads / "kept.pdf").string();
  ASSERT_TRUE(viewer->app->SaveJob(path.string(), "Save"));
  EXPECT_EQ(viewer->page->proposed, path.filename().string());
  EXPECT_EQ(slurp(viewer->downloads / "kept.pdf"), slurp(path));
  EXPECT_EQ(viewer->app->PrintJob((viewer->downloads / "kept.pdf").string()).error().text(), "not a print job");
}

}  // namespace
}  // namespace tazu::app
