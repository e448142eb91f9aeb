/*
 * Exercises the settings file helpers against a fresh temporary directory per test. The write
 * tests check content, permission bits and the leftover ".new" file, and the read tests tell the
 * error tags apart. The lock tests probe the lock file through a second open file and use a thread
 * with two events to show that a waiting taker proceeds after the release. The last test changes
 * environment variables of the whole process and puts them back at its end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "support/tempdir.h"

namespace tazu {
namespace {

mode_t modeOf(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which matches neither 0600 nor 0700.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteIsOwnerOnlyAndMakesFolders) {
  test::TempDir t;
  fs::path p = t / "a/b/settings.json";
  ASSERT_TRUE(writeFileAtomic(p, "{}"));
  EXPECT_EQ(test::slurp(p), "{}");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(modeOf(t / "a"), 0700u);
  EXPECT_EQ(modeOf(t / "a/b"), 0700u);
  EXPECT_FALSE(fs::exists(t / "a/b/settings.json.new"));
}

TEST(Files, StaleNewFileIsOverwrittenAndOldFileSurvivesACrash) {
  test::TempDir t;
  fs::path p = t / "book.json";
  ASSERT_TRUE(writeFileAtomic(p, "old"));
  // A crash between writing ".new" and the rename leaves this behind.
  test::spit(t / "book.json.new", "half-writ");
  // The half-written text sits beside the file, so a reader of the real name still sees the old
  // content.
  EXPECT_EQ(test::slurp(p), "old");
  ASSERT_TRUE(writeFileAtomic(p, "new"));
  EXPECT_EQ(test::slurp(p), "new");
  EXPECT_FALSE(fs::exists(t / "book.json.new"));
}

TEST(Files, ReadErrors) {
  test::TempDir t;
  auto missing = readFile(t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotExist));
  test::spit(t / "big", std::string(100, 'x'));
  auto big = readFile(t / "big", 99);
  ASSERT_FALSE(big);
  // The limit is inclusive: 100 bytes fail against 99 but pass against 100 below.
  EXPECT_TRUE(big.error().is(kTooLarge));
  EXPECT_EQ(big.error().text(), (t / "big").string() + ": file too large");
  EXPECT_EQ(readFile(t / "big", 100).value().size(), 100u);
  auto dir = readFile(t.path());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().is(kNotExist));
  EXPECT_FALSE(dir.error().is(kTooLarge));
}

// Whether another open file could take the lock on `lockFile` right now.
bool lockFree(const fs::path& lockFile) {
  // Opening again gives a separate open file description, which is what an OFD lock belongs to.
  // Without O_CREAT a missing lock file counts as not free.
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroes matter here: OFD locks need l_pid to be 0, and a start and length of 0 cover the whole
  // file.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  bool free = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);
  return free;
}

TEST(FileLock, ExcludesEveryOtherHolderUntilReleased) {
  test::TempDir t;
  fs::path file = t / "cfg/book.json";
  fs::path lockFile = t / "cfg/book.json.lock";
  {
    auto held = FileLock::take(file);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(modeOf(t / "cfg"), 0700u);
    EXPECT_EQ(modeOf(lockFile), 0600u);
    EXPECT_FALSE(fs::exists(file));
    // Held within this very process, it still excludes another open file.
    EXPECT_FALSE(lockFree(lockFile));

    // A second taker waits until the first lets go, then holds it itself.
    Event waiting, got;
    std::jthread second([&] {
      waiting.set();
      auto l = FileLock::take(file);
      EXPECT_TRUE(l);
      got.set();
      EXPECT_FALSE(lockFree(lockFile));
    });
    ASSERT_TRUE(waiting.wait(Clock::real().now() + std::chrono::seconds(10)));
    // Holds however far the thread has got, because the lock is still held here.
    EXPECT_FALSE(got.isSet());
    // The move hands over the descriptor and leaves -1 behind, so the lock must outlast the move.
    FileLock moved = std::move(*held);
    EXPECT_FALSE(lockFree(lockFile));
    { FileLock gone = std::move(moved); }
    ASSERT_TRUE(got.wait(Clock::real().now() + std::chrono::seconds(10)));
  }
  // The thread was joined at the end of the block, so its own lock is gone too.
  EXPECT_TRUE(lockFree(lockFile));
  EXPECT_TRUE(fs::exists(lockFile));  // stays for the next taker
}

TEST(FileLock, FailsOnAnUnusableFolder) {
  test::TempDir t;
  test::spit(t / "plain", "x");
  auto l = FileLock::take(t / "plain/pins.json");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().text().find("plain"), std::string::npos);
}

TEST(Files, SettingsDirFollowsXdgConfigHome) {
  test::TempDir t;
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  // Copied into strings because setenv may invalidate the pointers getenv returned.
  std::string saved = oldXdg ? oldXdg : "";
  std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", (t / "cfg").c_str(), 1);
  auto d = settingsDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, t / "cfg/Tazu Remote");
  EXPECT_EQ(modeOf(*d), 0700u);
  // A relative value is passed over and the folder under HOME is used instead.
  setenv("XDG_CONFIG_HOME", "relative/path", 1);
  setenv("HOME", t.path().c_str(), 1);
  EXPECT_EQ(settingsDir().value(), t / ".config/Tazu Remote");
  if (oldXdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace tazu
