// Taking turns at the ID server: a background instance against a real
// tazu-idserver, with another process, or a window instance's lock, in
// its way. Polling runs on a FakeClock; sign-ins are real.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/lock.h"
#include "base/files.h"
#include "session/id.h"
#include "support/eventually.h"
#include "support/idserver.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::app {
namespace {

using test::IdServer;
using test::Process;
using test::slurp;
using test::spit;
using test::TempDir;

using test::eventually;

// Lets the fake clock's waiters see the new time.
void settle() { std::this_thread::sleep_for(150ms); }

std::string holderPath() { return std::string(TAZU_BINARY_DIR) + "/src/app/app_lock_holder"; }

class Background {
 public:
  Background(const std::filesystem::path& dir, const std::string& url, FakeClock& clock) {
    auto a = newApp(dir, AppOptions{.signal = url, .clock = &clock});
    if (!a) throw std::runtime_error(a.error().text());
    app = std::move(*a);
    runner_ = std::jthread([this](std::stop_token st) {
      result = app->runOnline(st, true);
      done = true;
    });
  }
  ~Background() {
    runner_.request_stop();
    runner_.join();
  }
  std::unique_ptr<App> app;
  tazu::Status result;
  std::atomic<bool> done{false};

 private:
  std::jthread runner_;
};

TEST(TakingTurns, TheBackgroundInstanceWaitsForTheLock) {
  IdServer server;
  TempDir dir;
  FakeClock clock;

  Process holder({.args = {holderPath(), dir.path().string()}});
  ASSERT_TRUE(eventually([&] { return holder.out() == "locked\n"; })) << holder.out();

  Background bg(dir.path(), server.url(), clock);
  // The settings as a window instance leaves them while it runs.
  spit(dir / "settings.json", R"({"name": "Left by the window"})");
  for (int i = 0; i < 5; ++i) {
    clock.advance(kLockPoll);
    settle();
    ASSERT_FALSE(bg.app->online()) << "signed in while another process held the lock";
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "id.txt"));
  EXPECT_EQ(bg.app->client().ID(), "");

  // Released: signed in at the next look, one poll later, with the settings
  // as they are now on disk.
  holder.stop(SIGKILL);
  clock.advance(kLockPoll);
  ASSERT_TRUE(eventually([&] { return bg.app->online(); }));
  const std::string id = bg.app->client().ID();
  EXPECT_TRUE(session::ParseID(id));
  EXPECT_EQ(session::LoadID(dir.path()), id);
  EXPECT_EQ(bg.app->manager().Name(), "Left by the window");
  // The background instance never keeps the lock while it is signed in.
  EXPECT_TRUE(tryLock(dir / kLockName));
}

TEST(TakingTurns, AWindowInstanceTakesOverAndHandsBack) {
  IdServer server;
  TempDir dir;
  FakeClock clock;
  Background bg(dir.path(), server.url(), clock);
  clock.advance(kLockPoll);
  ASSERT_TRUE(eventually([&] { return bg.app->online(); }));
  const std::string id = bg.app->client().ID();

  {
    // A window instance of the same settings: it takes the lock and signs
    // in with the same key, which closes the background instance's connection.
    FakeClock windowClock;
    auto window = newApp(dir.path(), AppOptions{.signal = server.url(), .clock = &windowClock});
    ASSERT_TRUE(window) << window.error().text();
    std::stop_source windowStop;
    (*window)->startup(windowStop.get_token(), nullptr);
    ASSERT_TRUE(eventually([&] { return (*window)->online(); }));
    EXPECT_EQ((*window)->client().ID(), id);
    ASSERT_TRUE(eventually([&] { return !bg.app->online(); }));
    for (int i = 0; i < 5; ++i) {
      clock.advance(kLockPoll);
      settle();
      ASSERT_FALSE(bg.app->online()) << "signed in while the window instance ran";
    }
    EXPECT_FALSE(bg.done);
    windowStop.request_stop();
  }
  clock.advance(kLockPoll);
  ASSERT_TRUE(eventually([&] { return bg.app->online(); }));
  EXPECT_EQ(bg.app->client().ID(), id);
}

TEST(TakingTurns, AWindowInstanceSignsInWithoutTheLockAfterTwentyTries) {
  IdServer server;
  TempDir dir;
  FakeClock clock;
  Process holder({.args = {holderPath(), dir.path().string()}});
  ASSERT_TRUE(eventually([&] { return holder.out() == "locked\n"; }));

  auto window = newApp(dir.path(), AppOptions{.signal = server.url(), .clock = &clock});
  ASSERT_TRUE(window);
  std::stop_source stop;
  (*window)->startup(stop.get_token(), nullptr);
  // One attempt at once, then one per 100 ms: the 20th comes after 1.9 s.
  for (int i = 0; i < kLockAttempts - 2; ++i) {
    clock.advance(kLockRetry);
    std::this_thread::sleep_for(20ms);
  }
  settle();
  EXPECT_FALSE((*window)->online());
  ASSERT_TRUE(eventually([&] {
    clock.advance(kLockRetry);
    return (*window)->online();
  }));
  stop.request_stop();
}

TEST(TakingTurns, ABlockedIDEndsTheBackgroundInstance) {
  IdServer server;
  TempDir dir;
  FakeClock clock;
  std::string id;
  {
    Background first(dir.path(), server.url(), clock);
    clock.advance(kLockPoll);
    ASSERT_TRUE(eventually([&] { return first.app->online(); }));
    id = first.app->client().ID();
  }
  server.stop();
  server.start({"--block", id});

  Background bg(dir.path(), server.url(), clock);
  clock.advance(kLockPoll);
  ASSERT_TRUE(eventually([&] { return bg.done.load(); }));
  ASSERT_FALSE(bg.result);
  EXPECT_TRUE(bg.result.error().is(peer::kBlocked));
  EXPECT_FALSE(bg.app->online());
}

TEST(TakingTurns, SettingsChangedWhileSignedInTakeEffect) {
  IdServer server;
  TempDir dir;
  FakeClock clock;
  {
    auto setup = newApp(dir.path(), AppOptions{.clock = &clock});
    ASSERT_TRUE(setup);
    ASSERT_TRUE((*setup)->SetUnattended("correct horse", "correct horse", session::Rights::Defaults()));
  }
  Background bg(dir.path(), server.url(), clock);
  clock.advance(kLockPoll);
  ASSERT_TRUE(eventually([&] { return bg.app->online(); }));
  ASSERT_TRUE(bg.app->passwords().HasFixed());

  // Another process of this user turns unattended access off and renames
  // the computer (as "tazu-remote unattended off" and "name" do).
  {
    auto cli = newApp(dir.path(), AppOptions{.clock = &clock});
    ASSERT_TRUE(cli);
    ASSERT_TRUE((*cli)->RemoveUnattended());
    ASSERT_TRUE((*cli)->SetName("Renamed"));
  }
  clock.advance(kLockPoll);
  ASSERT_TRUE(eventually([&] { return !bg.app->passwords().HasFixed(); }));
  EXPECT_TRUE(eventually([&] { return bg.app->manager().Name() == "Renamed"; }));
  EXPECT_TRUE(bg.app->online());  // without signing out
}

}  // namespace
}  // namespace tazu::app
