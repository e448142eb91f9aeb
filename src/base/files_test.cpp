#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/tempdir.h"

namespace tazu {
namespace {

mode_t modeOf(const fs::path& p) {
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
  EXPECT_FALSE(readFile(t / "big", 99).has_value());
  EXPECT_EQ(readFile(t / "big", 100).value().size(), 100u);
  auto dir = readFile(t.path());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().is(kNotExist));
}

TEST(Files, SettingsDirFollowsXdgConfigHome) {
  test::TempDir t;
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  std::string saved = oldXdg ? oldXdg : "";
  std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", (t / "cfg").c_str(), 1);
  auto d = settingsDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, t / "cfg/Tazu Remote");
  EXPECT_EQ(modeOf(*d), 0700u);
  setenv("XDG_CONFIG_HOME", "relative/path", 1);
  setenv("HOME", t.path().c_str(), 1);
  EXPECT_EQ(settingsDir().value(), t / ".config/Tazu Remote");
  if (oldXdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace tazu
