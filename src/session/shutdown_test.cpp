// What bounds the end of a program: the manager's wait for its sessions, and
// the command that restarts the computer.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sync.h"

#include "session/manager.h"
#include "support/tempdir.h"

namespace tazu::session {
namespace {

using namespace std::chrono_literals;

// A manager whose sessions have no link (never signed in).
struct Fixture {
  test::TempDir dir;
  const peer::Key key = peer::Key::generate();
  peer::Client client{key};
  std::unique_ptr<peer::Pins> pins = peer::LoadPins(dir.path() / "pins.json").value();
  std::unique_ptr<Passwords> passwords = NewPasswords(std::nullopt);

  std::unique_ptr<Manager> manager(Clock& clock, Duration shutdown) {
    return NewManager(Options{.Signal = client,
                              .Key = key,
                              .Pins = *pins,
                              .Passwords = *passwords,
                              .clock = clock,
                              .limits = {.shutdown = shutdown}});
  }
};

std::shared_ptr<Session> addSession(Manager& m, const std::string& sid) {
  return std::make_shared<Session>(m, Session::Params{.sid = sid, .viewer = true, .peerID = "123456789"});
}

// A fake clock that tells when someone first waits on it.
class WatchedClock final : public Clock {
 public:
  Instant now() const override { return fake.now(); }
  WallTime wall() const override { return fake.wall(); }
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                 std::stop_token stop, const std::function<bool()>& ready) const override {
    waiting.set();
    return fake.waitUntil(cv, lock, deadline, stop, ready);
  }
  FakeClock fake;
  mutable Event waiting;
};

// A session whose last holder lets go some time after the manager began to
// wait (as a task finishing its step would) holds the manager's end until
// then; the limit, counted on the manager's clock, is not reached.
TEST(ManagerShutdown, WaitsForSessionsThatFinishInTime) {
  Fixture f;
  WatchedClock clock;
  auto m = f.manager(clock, 5s);
  std::atomic<bool> released = false;
  std::jthread holder([&, s = addSession(*m, "late")]() mutable {
    ASSERT_TRUE(clock.waiting.wait());
    clock.fake.advance(4s);
    released = true;
    s.reset();
  });
  m.reset();
  EXPECT_TRUE(released);
}

// One that never lets go would hang the program's end for good: the manager
// names the fault and stops the process once the limit has passed.
TEST(ManagerShutdownDeathTest, AbortsWhenASessionOutlivesTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  auto m = f.manager(Clock::real(), 50ms);
  auto stuck = addSession(*m, "stuck");
  EXPECT_DEATH(m.reset(), "session manager: 1 session still running 50 ms after being ended");
  // In this process the death happened elsewhere; the holder lets go here.
  stuck.reset();
}

TEST(RunCommand, ExitStatusesAndTheLimit) {
  struct Case {
    std::vector<std::string> command;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 3"}, "service: sh failed with exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, "service: sh was killed by signal 15"},
      {{"tazu-no-such-program"}, "service: could not run tazu-no-such-program: No such file or directory"},
      {{}, "service: no command to run"},
      // Still running at the limit: killed and reaped, whatever it does.
      {{"sh", "-c", "trap '' TERM; sleep 60"}, "service: sh did not finish within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.empty() ? "(none)" : c.command.back());
    Status st = RunCommand(c.command, 300ms);
    if (*c.error == 0) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// What the command started goes with it: a program at the limit is ended
// with its whole process group, so nothing is left holding what it inherited
// (here a pipe, whose reading end sees its end once every holder is gone).
TEST(RunCommand, TheLimitEndsEverythingTheCommandStarted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited by the command and its children
  Status st = RunCommand({"sh", "-c", "trap '' TERM; sleep 60 & sleep 60"}, 300ms);
  ::close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "service: sh did not finish within 1 s");
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  // Every holder gone: end of file. A child left behind would hold it for 60 s.
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "a child of the command is still running";
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace tazu::session
