// The supervisor with real children. The session source is the in-test one
// (service/test_sessions.h): logind does not run on the test machines.
#include "service/supervisor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include <fstream>
#include <thread>

#include "base/sync.h"
#include "service/systemd/logind.h"
#include "service/test_sessions.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::service {
namespace {

using namespace std::chrono_literals;

// Runs as nobody when the tests run as root, else as the tests' own user.
uid_t childUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

// A session of the user the tests can start processes as, with an authority path made from the
// display: ":7" gives "/run/user/auth-:7". The path is built first because `display` is moved into
// the result afterwards.
ActiveSession session(std::string id, std::string display) {
  const std::string xauthority = "/run/user/auth-" + display;
  return ActiveSession{.id = std::move(id), .uid = childUid(), .user = "someone", .display = std::move(display),
                       .xauthority = xauthority};
}

// Reads to the end of the stream rather than by size, since files in /proc report a size of 0. A
// process that is gone gives an empty string.
std::string procFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool alive(pid_t pid) {
  // Signal 0 delivers nothing and just checks that the process exists. A zombie still passes this
  // check, hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  // A zombie is not alive (and would mean nobody reaped it).
  const std::string stat = procFile(pid, "stat");
  // The state letter follows the command name in parentheses, as in "4711 (sleep) Z 4700".
  return stat.find(") Z ") == std::string::npos;
}

// Member order matters here. keeper_ refers to clock_ and sessions_ and its log hook writes to
// lines_, so those three are declared before it. task_ is last and so destroyed first: its
// destructor requests the stop and joins, so run() has returned before the supervisor goes away,
// even when a failed assertion ends a test early.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest()
      : keeper_(SupervisorOptions{.sessions = sessions_,
                                  .command = {"/bin/sleep", "1000"},
                                  .clock = clock_,
                                  .log = [this](std::string_view line) { lines_.tryPush(std::string(line)); }}) {}

  // The tests set their first session before calling this, so the supervisor's first look finds it
  // without a tick.
  void start() {
    task_ = std::jthread([this](std::stop_token st) { keeper_.run(st); });
  }
  // The next log line that contains `text`; lines before it are dropped.
  std::string expectLine(std::string_view text, std::vector<std::string>* skipped = nullptr) {
    // Real time, because clock_ stands still until a test advances it and a deadline on it would
    // not come.
    const Instant deadline = Clock::real().now() + 20s;
    while (auto line = lines_.pop(deadline)) {
      if (line->find(text) != std::string::npos) return *line;
      if (skipped) skipped->push_back(*line);
    }
    ADD_FAILURE() << "no log line with \"" << text << "\"";
    return {};
  }

  FakeClock clock_;
  TestSessions sessions_;
  Queue<std::string> lines_{256};
  Supervisor keeper_;
  std::jthread task_;
};

TEST_F(SupervisorTest, RunsOneChildAsTheSessionUserWithItsDisplay) {
  ::setenv("TAZU_REMOTE_SIGNAL", "ws://10.1.2.3:1/v1", 1);
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started the background instance for someone on display :7");
  const pid_t pid = keeper_.child();
  ASSERT_GT(pid, 0);

  const std::string status = procFile(pid, "status");
  EXPECT_NE(status.find("Uid:\t" + std::to_string(childUid())), std::string::npos) << status;
  std::string env = procFile(pid, "environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  EXPECT_NE(env.find("\nDISPLAY=:7\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nXAUTHORITY=/run/user/auth-:7\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nXDG_SESSION_ID=2\n"), std::string::npos) << env;
  ::unsetenv("TAZU_REMOTE_SIGNAL");
  // Nothing of the service's own environment but the ID server an
  // administrator gave it.
  EXPECT_EQ(env.find("GTEST"), std::string::npos) << env;
  EXPECT_NE(env.find("\nTAZU_REMOTE_SIGNAL=ws://10.1.2.3:1/v1\n"), std::string::npos) << env;

  // Ticks leave a running child alone.
  for (int i = 0; i < 3; ++i) clock_.advance(kKeepTick);
  sessions_.set(session("2", ":7"));  // a change that changes nothing
  EXPECT_EQ(keeper_.child(), pid);
  EXPECT_TRUE(alive(pid));
}

TEST_F(SupervisorTest, StartsAnotherChildWithinATickAfterOneIsKilled) {
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started");
  const pid_t first = keeper_.child();
  ASSERT_GT(first, 0);
  // Dead (a zombie, not yet reaped) before the next tick looks at it: its
  // pidfd, opened while it is surely there, turns readable when it ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, first, 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&p, 1, 20000);
  ::close(pidfd);
  ASSERT_EQ(ready, 1) << "the killed child did not end";

  clock_.advance(kKeepTick);
  expectLine("was killed by signal 9");
  expectLine("Started the background instance for someone on display :7");
  const pid_t second = keeper_.child();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));  // reaped
  EXPECT_TRUE(alive(second));
}

TEST_F(SupervisorTest, FollowsTheActiveSessionWithoutWaitingForATick) {
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started");
  const pid_t first = keeper_.child();

  // A user switch: the clock stands still, the change alone moves the child.
  sessions_.set(session("5", ":9"));
  // The two waits also check the order: skipped lines are dropped, so a start logged before this
  // line would leave the second wait with nothing to find.
  expectLine("no longer the active one");
  expectLine("Started the background instance for someone on display :9");
  const pid_t second = keeper_.child();
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  std::string env = procFile(second, "environ");
  EXPECT_NE(env.find("DISPLAY=:9"), std::string::npos);
  EXPECT_NE(env.find("XDG_SESSION_ID=5"), std::string::npos);
}

// A Wayland session: the child gets the Wayland display and the session's
// type, and no X display (Xwayland's would show only X clients). A switch
// between an X11 and a Wayland session moves the child like any other.
TEST_F(SupervisorTest, FollowsWaylandSessionsWithTheirWaylandDisplay) {
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started the background instance for someone on display :7");
  const pid_t x11 = keeper_.child();
  std::string env = procFile(x11, "environ");
  EXPECT_NE(env.find(std::string("XDG_SESSION_TYPE=x11\0", 21)), std::string::npos);

  sessions_.set(ActiveSession{.id = "6", .uid = childUid(), .user = "someone", .wayland = "wayland-3"});
  expectLine("no longer the active one");
  expectLine("Started the background instance for someone on Wayland display wayland-3");
  const pid_t wayland = keeper_.child();
  EXPECT_NE(wayland, x11);
  EXPECT_FALSE(alive(x11));
  env = procFile(wayland, "environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  env = "\n" + env;
  EXPECT_NE(env.find("\nWAYLAND_DISPLAY=wayland-3\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nXDG_SESSION_TYPE=wayland\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nXDG_SESSION_ID=6\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nDISPLAY="), std::string::npos) << env;
  EXPECT_EQ(env.find("\nXAUTHORITY="), std::string::npos) << env;

  // Another Wayland display of the same session is another session to run in.
  sessions_.set(ActiveSession{.id = "6", .uid = childUid(), .user = "someone", .wayland = "wayland-4"});
  expectLine("Started the background instance for someone on Wayland display wayland-4");
  EXPECT_FALSE(alive(wayland));
}

// The Wayland display is found from the environment of the session's
// processes, and only where it names a socket of the user's in the user's
// runtime folder.
TEST(WaylandDisplay, IsTheSessionsOwnSocketInTheRuntimeFolder) {
  test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0755);
  const std::string tag = std::to_string(::getpid());
  auto makeSocket = [&](const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (runtime / name).c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(::chown((runtime / name).c_str(), childUid(), childUid()), 0);
  };
  const std::string session = "s" + tag, other = "o" + tag;
  const std::string mine = "tazu-wl-mine-" + tag, elsewhere = "tazu-wl-other-" + tag;
  makeSocket(mine);
  makeSocket(elsewhere);
  test::spit(runtime / ("tazu-wl-file-" + tag), "not a socket");
  const std::string id = std::to_string(childUid());
  auto runAs = [&](std::map<std::string, std::string> env) {
    return std::make_unique<test::Process>(test::Process::Options{
        .args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sleep", "1000"},
        .env = std::move(env)});
  };
  // Processes of the user: another session's, one naming a path, one naming
  // a file, and the session's own.
  auto a = runAs({{"WAYLAND_DISPLAY", elsewhere}, {"XDG_SESSION_ID", other}});
  auto b = runAs({{"WAYLAND_DISPLAY", "../" + mine}, {"XDG_SESSION_ID", session}});
  auto c = runAs({{"WAYLAND_DISPLAY", "tazu-wl-file-" + tag}, {"XDG_SESSION_ID", session}});
  auto d = runAs({{"WAYLAND_DISPLAY", mine}, {"XDG_SESSION_ID", session}});
  // Their environments are there once each runs as the user.
  const Instant limit = Clock::real().now() + 20s;
  for (auto* p : {a.get(), b.get(), c.get(), d.get()})
    while (procFile(p->pid(), "status").find("Uid:\t" + id) == std::string::npos && Clock::real().now() < limit)
      std::this_thread::sleep_for(5ms);

  EXPECT_EQ(findWaylandDisplay(childUid(), session, runtime.path()).value_or("none"), mine);
  d.reset();
  // No process of the session names one: the user's other session's is
  // the next best.
  EXPECT_EQ(findWaylandDisplay(childUid(), session, runtime.path()).value_or("none"), elsewhere);
  a.reset();
  EXPECT_EQ(findWaylandDisplay(childUid(), session, runtime.path()).value_or("none"), "none");
  makeSocket("wayland-0");
  EXPECT_EQ(findWaylandDisplay(childUid(), session, runtime.path()).value_or("none"), "wayland-0");
}

TEST_F(SupervisorTest, WithoutASessionItStopsTheChildAndSaysSoOnce) {
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started");
  const pid_t pid = keeper_.child();

  sessions_.set(std::nullopt);  // logged out
  expectLine("No graphical session is active on seat0; waiting for one.");
  EXPECT_EQ(keeper_.child(), 0);
  EXPECT_FALSE(alive(pid));
  for (int i = 0; i < 4; ++i) {
    clock_.advance(kKeepTick);
    sessions_.set(std::nullopt);
  }
  // The next session gets its child; the wait in between was said once.
  sessions_.set(session("3", ":8"));
  // Collects what was logged before the new start, so a notice repeated during the four ticks and
  // four empty reports above would show up here.
  std::vector<std::string> between;
  expectLine("Started the background instance for someone on display :8", &between);
  for (const auto& line : between) EXPECT_EQ(line.find("No graphical session"), std::string::npos) << line;
}

// logind restarting (or its bus gone for a moment) is no reason to end the
// user's instance: it runs on, and once logind answers again with the same
// session it is still the one.
TEST_F(SupervisorTest, ASourceThatCannotBeAskedLeavesTheChildRunning) {
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started");
  const pid_t pid = keeper_.child();
  sessions_.setError("service: logind: Connection refused");
  expectLine("The active session could not be found: service: logind: Connection refused");
  for (int i = 0; i < 3; ++i) {
    clock_.advance(kKeepTick);
    sessions_.setError("service: logind: Connection refused");
  }
  sessions_.setError("");
  sessions_.set(session("2", ":7"));
  // The next look finds the same session: nothing is started or stopped.
  sessions_.set(session("3", ":8"));
  std::vector<std::string> between;
  expectLine("Started the background instance for someone on display :8", &between);
  for (const auto& line : between) {
    EXPECT_EQ(line.find("Started"), std::string::npos) << line;
    EXPECT_EQ(line.find("ended"), std::string::npos) << line;
  }
  EXPECT_FALSE(alive(pid));
}

// An instance that ends while the source can't be asked is accounted for,
// and started again once the source answers.
TEST_F(SupervisorTest, AChildThatEndsWhileTheSourceIsAwayComesBackAfter) {
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started");
  const pid_t first = keeper_.child();
  sessions_.setError("service: logind: Connection refused");
  expectLine("could not be found");
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Dead (a zombie, or already reaped by a look the error's change caused).
  const Instant limit = Clock::real().now() + 20s;
  while (alive(first) && Clock::real().now() < limit) std::this_thread::sleep_for(5ms);
  clock_.advance(kKeepTick);
  expectLine("was killed by signal 9");
  EXPECT_EQ(keeper_.child(), 0);
  sessions_.setError("");
  expectLine("Started the background instance for someone on display :7");
  EXPECT_NE(keeper_.child(), first);
}

TEST_F(SupervisorTest, AProgramThatCannotStartIsReportedOnceAndRetried) {
  // A supervisor of its own, because the fixture's runs a command that does start; that one stays
  // idle here. The locals follow the fixture's order, so the thread is joined before the things it
  // uses are destroyed.
  TestSessions sessions(session("2", ":7"));
  Queue<std::string> lines(64);
  Supervisor keeper(SupervisorOptions{.sessions = sessions,
                                      .command = {"/nonexistent/tazu-remote", "--background"},
                                      .clock = clock_,
                                      .log = [&](std::string_view l) { lines.tryPush(std::string(l)); }});
  std::jthread task([&](std::stop_token st) { keeper.run(st); });
  // Taken straight from the queue, not through expectLine, so the failure has to be the first line
  // logged.
  auto line = lines.pop(Clock::real().now() + 20s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("could not be started"), std::string::npos) << *line;
  EXPECT_NE(line->find("No such file or directory"), std::string::npos) << *line;
  for (int i = 0; i < 3; ++i) clock_.advance(kKeepTick);
  // Waits 200 ms of real time for a line that must not come; running into the deadline is the
  // passing case.
  EXPECT_FALSE(lines.pop(Clock::real().now() + 200ms));
  EXPECT_EQ(keeper.child(), 0);
}

TEST_F(SupervisorTest, StoppingEndsTheChild) {
  sessions_.set(session("2", ":7"));
  start();
  expectLine("Started");
  const pid_t pid = keeper_.child();
  task_.request_stop();
  // join() returns once run() has, so the checks below need no waiting. The stop line stays in the
  // queue and can be read after the thread has ended.
  task_.join();
  EXPECT_EQ(keeper_.child(), 0);
  EXPECT_FALSE(alive(pid));
  expectLine("Stopped the background instance of someone.");
}

// The way the service runs: a process that supervises until SIGTERM.
TEST(SupervisorProcess, SigtermStopsTheServiceAndItsChild) {
  // Needs a separate process, since a SIGTERM sent to this one would hit the test runner. The
  // helper sets no log hook, and its lines are looked for on its standard error.
  test::Process helper({.args = {std::string(TAZU_BINARY_DIR) + "/src/service/service_test_helper", "keep",
                                 std::to_string(childUid()), ":7", "/bin/sleep", "1000"}});
  pid_t child = 0;
  const Instant deadline = Clock::real().now() + 20s;
  while (child == 0 && Clock::real().now() < deadline) {
    const std::string err = helper.err();
    // The child's ID is known here just from the log. "(pid " has five characters, so in "(pid
    // 4711)" the parsing begins at "4711" and std::stol stops at the parenthesis.
    if (auto at = err.find("(pid "); at != std::string::npos) {
      child = static_cast<pid_t>(std::stol(err.substr(at + 5)));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_GT(child, 0) << helper.err();
  ASSERT_TRUE(alive(child));
  EXPECT_EQ(helper.stop(SIGTERM, 10000ms), 0) << helper.err();
  EXPECT_FALSE(alive(child));
  EXPECT_NE(helper.err().find("Stopped the background instance"), std::string::npos) << helper.err();
}

}  // namespace
}  // namespace tazu::service
