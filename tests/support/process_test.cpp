#include "support/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace tazu::test {
namespace {

using namespace std::chrono_literals;

std::string parentPath() { return std::string(TAZU_BINARY_DIR) + "/tests/support/support_process_parent"; }

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when there is
// no such process.
char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The command name of /proc/PID/comm, or empty when there is no such process.
std::string procComm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A test program killed by a time-out takes the services it started with it,
// whichever of its threads started them.
TEST(Process, ChildrenDieWithTheProgramThatStartedThem) {
  // Orphans come to this program, which can then see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* how : {"main", "thread"}) {
    SCOPED_TRACE(how);
    Process parent({.args = {parentPath(), how}});
    std::string said;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((said = parent.out()).find('\n') == std::string::npos && parent.running() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::istringstream words(said);
    int pid = 0;
    std::string state;
    ASSERT_TRUE(words >> pid >> state) << "the parent said: " << said << parent.err();
    ASSERT_GT(pid, 0);
    // The child outlived the thread that started it.
    EXPECT_EQ(state, "running");
    const char now = procState(pid);
    EXPECT_TRUE(now != 0 && now != 'Z') << "state " << now;
    // "running" means forked; on a busy machine the child may not have
    // reached its exec yet, and one that finds its parent gone before then
    // exits on its own. Kill the parent once the child is the program it
    // was asked to run, so that its death signal is what ends it.
    const auto execed = std::chrono::steady_clock::now() + 30s;
    while (procComm(pid) != "sleep" && std::chrono::steady_clock::now() < execed)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(procComm(pid), "sleep");

    ASSERT_EQ(::kill(parent.pid(), SIGKILL), 0);
    EXPECT_EQ(parent.wait(30s), 128 + SIGKILL);
    int st = 0;
    pid_t got = 0;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while ((got = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    if (got != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "the child outlived its parent";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
  }
}

}  // namespace
}  // namespace tazu::test
