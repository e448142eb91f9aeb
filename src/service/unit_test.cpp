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
