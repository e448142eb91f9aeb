// The service's systemd unit: the file passes systemd's own check, and
// enabling and removing it work on a folder standing in for the system's
// root (systemctl --root). Also what logind answers where there is no
// system bus, as on the test machines.
#include "service/systemd/unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "service/service.h"
#include "service/systemd/logind.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::service {
namespace {

namespace fs = std::filesystem;

TEST(Unit, PassesSystemdsCheckForAnyProgramPath) {
  test::TempDir dir;
  for (const std::string folder : {"bin", "with space", "100%", "a$b"}) {
    const fs::path program = dir / folder / "tazu-remote";
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/true", program);
    const fs::path unit = dir / "check" / "tazu-remote.service";
    test::spit(unit, unitText(program));
    std::string out;
    EXPECT_EQ(test::run({"systemd-analyze", "verify", unit.string()}, &out), 0) << folder << "\n" << out;
    EXPECT_EQ(out, "") << folder;
    fs::remove_all(dir / "check");
  }
  EXPECT_NE(unitText("/usr/bin/tazu-remote").find("\nExecStart=/usr/bin/tazu-remote service run\n"),
            std::string::npos);
  EXPECT_NE(unitText("/opt/my apps/tazu-remote").find("\nExecStart=\"/opt/my apps/tazu-remote\" service run\n"),
            std::string::npos);
  EXPECT_NE(unitText("/opt/100%/tazu-remote").find("\nExecStart=/opt/100%%/tazu-remote service run\n"),
            std::string::npos);
  EXPECT_NE(unitText("/opt/100% my/tazu-remote").find("\nConditionFileIsExecutable=/opt/100%% my/tazu-remote\n"),
            std::string::npos);
}

TEST(Unit, InstallEnablesAndRemoveUndoesItOnAnotherRoot) {
  test::TempDir root;
  EXPECT_FALSE(Installed(root.path()));
  auto st = AdminInstall("/usr/bin/tazu-remote", root.path());
  ASSERT_TRUE(st) << st.error().text();

  const fs::path file = root / "etc/systemd/system/tazu-remote.service";
  EXPECT_EQ(test::slurp(file), unitText("/usr/bin/tazu-remote"));
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
  EXPECT_TRUE(Installed(root.path()));
  EXPECT_EQ(fs::read_symlink(root.path() / kWantedLink), "/etc/systemd/system/tazu-remote.service");

  // Installing again rewrites the same file.
  ASSERT_TRUE(AdminInstall("/usr/bin/tazu-remote", root.path()));
  EXPECT_TRUE(Installed(root.path()));

  st = AdminRemove(root.path());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(Installed(root.path()));
  // Removing what is not there is no error.
  EXPECT_TRUE(AdminRemove(root.path()));
}

TEST(Unit, AProgramPathWithALineBreakIsRefused) {
  test::TempDir root;
  auto st = AdminInstall("/tmp/evil\nExecStartPre=/bin/sh", root.path());
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(root / "etc/systemd/system/tazu-remote.service"));
}

// What a root unit runs must not be replaceable by another user: the
// program and every folder above it root's and writable by root only.
TEST(Unit, OnlyAProgramNobodyButRootCanChangeIsInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "files owned by root and by another user need root";
  // A folder of root's whose own folders are root's and writable by root
  // only: the build tree where that holds, else /var/lib (a clone of the
  // project may well sit below /tmp, which every user can write to).
  auto rootsOnly = [](fs::path p) {
    for (;; p = p.parent_path()) {
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
          (st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
      if (p == p.root_path()) return true;
    }
  };
  const fs::path build = fs::canonical(TAZU_BINARY_DIR);
  std::string tmpl = ((rootsOnly(build) ? build : fs::path("/var/lib")) / "tazu-unit-trust-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data())) << tmpl;
  const fs::path top = fs::canonical(tmpl);
  ::chmod(top.c_str(), 0755);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{top};
  if (!checkProgramTrusted(fs::canonical("/usr/bin/env")))
    GTEST_SKIP() << "/usr/bin/env itself does not pass: not a usual system";
  fs::create_directories(top / "bin");
  ::chmod((top / "bin").c_str(), 0755);
  if (auto st = checkProgramTrusted(top / "bin"); st || st.error().text().find("not a regular file") == std::string::npos)
    GTEST_SKIP() << "the build folder's own folders are not root's only: " << (st ? "" : st.error().text());

  auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    const fs::path p = top / name;
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), mode);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  };
  const fs::path good = make("bin/tazu-remote", 0755, 0);
  EXPECT_TRUE(checkProgramTrusted(good)) << checkProgramTrusted(good).error().text();

  make("user/tazu-remote", 0755, 65533);
  make("open/tazu-remote", 0777, 0);
  make("groupdir/tazu-remote", 0755, 0);
  ::chmod((top / "groupdir").c_str(), 0775);
  make("userdir/tazu-remote", 0755, 0);
  ASSERT_EQ(::chown((top / "userdir").c_str(), 65533, 65533), 0);
  fs::create_directory_symlink(top / "bin", top / "linked");
  fs::create_directories(top / "dir");
  // A folder everybody may write to: refused, unless it is sticky (like
  // /tmp), where only an entry's owner can rename it.
  make("opendir/tazu-remote", 0755, 0);
  ::chmod((top / "opendir").c_str(), 0777);
  const fs::path sticky = make("sticky/bin/tazu-remote", 0755, 0);
  ::chmod((top / "sticky").c_str(), 01777);
  EXPECT_TRUE(checkProgramTrusted(sticky)) << checkProgramTrusted(sticky).error().text();
  make("sticky/theirs/tazu-remote", 0755, 0);
  ASSERT_EQ(::chown((top / "sticky/theirs").c_str(), 65533, 65533), 0);

  struct Case {
    fs::path program;
    std::string why;  // in the error
  } cases[] = {
      {top / "user/tazu-remote", "the program belongs to user 65533"},
      {top / "open/tazu-remote", "the program can be changed by users other than root"},
      {top / "groupdir/tazu-remote", "the folder " + (top / "groupdir").string() + " can be changed"},
      {top / "userdir/tazu-remote", "the folder " + (top / "userdir").string() + " belongs to user 65533"},
      {top / "linked/tazu-remote", "goes through a link"},
      {top / "bin/../bin/tazu-remote", "not written plainly"},
      {top / "dir", "not a regular file"},
      {top / "missing", "No such file"},
      {"bin/tazu-remote", "not an absolute path"},
      {top / "opendir/tazu-remote", "the folder " + (top / "opendir").string() + " can be changed"},
      {top / "sticky/theirs/tazu-remote", "the folder " + (top / "sticky/theirs").string() + " belongs to user 65533"},
  };
  for (const Case& c : cases) {
    auto st = checkProgramTrusted(c.program);
    ASSERT_FALSE(st) << c.program;
    EXPECT_NE(st.error().text().find(c.why), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().text().rfind("service: " + c.program.string() + " can't be started with the computer: ", 0), 0u)
        << st.error().text();
  }
}

TEST(Commands, FailuresNameTheCommandAndItsStatus) {
  EXPECT_TRUE(runCommand({"true"}));
  EXPECT_EQ(runCommand({"false"}), fail(Error("service: false failed with exit status 1")));
  auto st = runCommand({"/nonexistent/program"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("could not be run"), std::string::npos);
}

// Where there is no system bus (these machines), logind can't be asked:
// both the session source and the restart say so instead of pretending.
TEST(Logind, WithoutASystemBusItIsAnError) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  LogindSessions sessions;
  auto active = sessions.active();
  const Status restart = RestartComputer();
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", keep.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().text().rfind("service: no system bus", 0), 0u) << active.error().text();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().text().rfind("service: the computer could not be restarted: ", 0), 0u);
}

TEST(Logind, AnswersWhereASystemBusExists) {
  if (!fs::exists("/run/dbus/system_bus_socket"))
    GTEST_SKIP() << "no system bus on this machine: logind can't run here, so the supervisor and the "
                    "Ctrl+Alt+Del server are tested with an in-test session source";
  LogindSessions sessions;
  auto active = sessions.active();
  // A machine with a bus may have no logind or no one at the screen; what
  // comes back must be whole.
  if (active && *active) {
    EXPECT_FALSE((*active)->id.empty());
    EXPECT_FALSE((*active)->display.empty());
    EXPECT_FALSE((*active)->user.empty());
  }
}

}  // namespace
}  // namespace tazu::service
