// The instance lock between processes and within one.
#include "app/lock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::TempDir;

std::string holderPath() { return std::string(TAZU_BINARY_DIR) + "/src/app/app_lock_holder"; }

// Waits until the holder has said what it got.
std::string holderSays(Process& p) {
  for (int i = 0; i < 500; ++i) {
    std::string out = p.out();
    if (!out.empty() && out.back() == '\n') return out;
    std::this_thread::sleep_for(10ms);
  }
  return p.out();
}

TEST(InstanceLock, OneHolderAtATime) {
  TempDir dir;
  const auto path = dir / kLockName;
  auto first = tryLock(path);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another open of the file in this process does not get it either.
  EXPECT_FALSE(tryLock(path));

  // Nor does another process; once the first lets go, it does.
  {
    Process other({.args = {holderPath(), dir.path().string()}});
    EXPECT_EQ(holderSays(other), "busy\n");
    EXPECT_EQ(other.wait(5000ms), 3);
  }
  first->close();
  EXPECT_FALSE(first->held());
  Process holder({.args = {holderPath(), dir.path().string()}});
  ASSERT_EQ(holderSays(holder), "locked\n");
  EXPECT_FALSE(tryLock(path));

  // The operating system releases the lock of a process that ends.
  holder.stop(SIGKILL);
  EXPECT_TRUE(tryLock(path));
}

TEST(InstanceLock, AMissingFolderIsNoLock) {
  TempDir dir;
  EXPECT_FALSE(tryLock(dir / "gone" / kLockName));
}

}  // namespace
}  // namespace tazu::app
