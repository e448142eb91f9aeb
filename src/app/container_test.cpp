// Unattended access on a whole computer with a real systemd, logind,
// polkit and a LightDM login screen (support/machine.h): the service is
// installed with the program's own command, runs as a unit, starts the
// background instance in the user's session, which signs in to an ID
// server outside the machine; a viewer outside presses Ctrl+Alt+Del in the
// user's session and restarts the computer, which comes back reachable
// under the same ID; the user switches unattended access and the printer
// through pkexec and polkit. One boot serves every step, in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "app/app.h"
#include "support/idserver.h"
#include "support/machine.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// The build's programs as the machine sees them.
const std::string kProgram = test::Machine::program("src/app/tazu-remote");
#ifndef TAZU_SOURCE_DIR
#error "TAZU_SOURCE_DIR is needed"
#endif
const std::string kHelper = test::Machine::program("src/service/service_test_helper");
constexpr char kFixed[] = "correct horse battery";

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// An App signed in to the ID server until it is destroyed.
class Online {
 public:
  Online(const std::filesystem::path& dir, AppOptions opts) {
    auto a = newApp(dir, std::move(opts));
    if (!a) throw std::runtime_error(a.error().text());
    app = std::move(*a);
    runner_ = std::jthread([this](std::stop_token st) { (void)app->runOnline(st, true); });
  }
  ~Online() {
    app->shutdown();
    runner_.request_stop();
    runner_.join();
  }
  std::unique_ptr<App> app;

 private:
  std::jthread runner_;
};

TEST(RealSystem, UnattendedAccessThroughTheServiceAndAReboot) {
  if (::geteuid() != 0) GTEST_SKIP() << "booting a machine with systemd-nspawn needs root";
  test::Machine::prepare();
  test::isolateNetwork();
  test::IdServer server({"--listen", "0.0.0.0:0"});
  const std::string url =
      "ws://" + std::string(test::Machine::kBridgeAddress) + ":" + std::to_string(server.port()) + "/v1/remote/signal";
  std::unique_ptr<test::Machine> made;
  try {
    made = std::make_unique<test::Machine>();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  test::Machine& m = *made;
  std::string out;

  // The administrator's choice of ID server, for the unit once it exists.
  m.write("/etc/systemd/system/tazu-remote.service.d/server.conf",
             "[Service]\nEnvironment=TAZU_REMOTE_SIGNAL=" + url + "\n");
  ASSERT_EQ(m.service({kProgram, "unattended", "set", "--rights", "control,restart", "--no-service"}, test::Machine::kUser,
                      &out, std::string(kFixed) + "\n" + kFixed + "\n"),
            0)
      << out;

  // "service install" as root takes its real path: the unit is written,
  // enabled and started by the machine's systemd.
  ASSERT_EQ(m.service({kProgram, "service", "install"}, "", &out), 0) << out;
  EXPECT_NE(out.find("Tazu Remote now starts with the computer."), std::string::npos) << out;
  m.run({"systemctl", "is-enabled", "tazu-remote.service"}, &out);
  EXPECT_EQ(trimmed(out), "enabled");
  m.run({"systemctl", "is-active", "tazu-remote.service"}, &out);
  EXPECT_EQ(trimmed(out), "active");

  // The service starts the background instance in alice's session, which
  // signs in and keeps its ID.
  std::string id;
  ASSERT_TRUE(eventually([&] {
    if (m.service({kProgram, "id"}, test::Machine::kUser, &out) != 0) return false;
    id = trimmed(out);
    return id.size() == 9;
  }))
      << out << "\n"
      << (m.run({"journalctl", "-u", "tazu-remote", "--no-pager"}, &out), out);

  test::TempDir viewerDir;
  Online viewer(viewerDir.path(), AppOptions{.signal = server.url()});
  ASSERT_TRUE(eventually([&] { return viewer.app->online(); }));
  auto connect = [&](std::chrono::milliseconds limit) -> std::string {
    std::string sid;
    eventually(
        [&] {
          auto s = viewer.app->Connect(id, kFixed, {"tiles"}, false);
          if (!s) return false;
          const bool connected = eventually(
              [&] {
                for (const auto& info : viewer.app->Sessions())
                  if (info.SID == *s) return info.State == session::kConnected && info.Rights.Restart;
                return false;
              },
              20000ms);
          if (connected) sid = *s;
          return connected;
        },
        limit);
    return sid;
  };
  std::string sid = connect(60000ms);
  ASSERT_FALSE(sid.empty()) << (m.run({"journalctl", "-u", "tazu-remote", "--no-pager"}, &out), out);

  // Ctrl+Alt+Del in the user's session: the service presses it on the
  // session's display with the user's own X authority.
  {
    auto watch = m.startInSession({kHelper, "watch-keys"});
    ASSERT_TRUE(eventually([&] { return watch->out().find("ready") != std::string::npos; }, 30000ms))
        << watch->err();
    ASSERT_TRUE(viewer.app->Input(sid, Json{{"t", "sas"}}));
    EXPECT_TRUE(eventually([&] { return watch->out().find("-37") != std::string::npos; }, 30000ms))
        << watch->out() << (m.run({"journalctl", "-u", "tazu-remote", "--no-pager"}, &out), out);
    EXPECT_NE(watch->out().find("+37\n+64\n+119\n-119\n-64\n-37"), std::string::npos) << watch->out();
  }

  // A restart from the viewer goes through the service to logind: the
  // machine boots again, the unit comes back by itself, and the computer
  // is reachable under the same ID.
  const pid_t before = m.pid1();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(viewer.app->Restart(sid));
  ASSERT_TRUE(m.waitBooted(before)) << m.console();
  const auto booted = std::chrono::steady_clock::now();
  m.run({"systemctl", "is-active", "tazu-remote.service"}, &out);
  EXPECT_EQ(trimmed(out), "active");
  sid = connect(120000ms);
  ASSERT_FALSE(sid.empty()) << (m.run({"journalctl", "-u", "tazu-remote", "--no-pager", "-b"}, &out), out);
  const auto reached = std::chrono::steady_clock::now();
  std::printf("restart asked -> machine running again: %.1f s; -> reachable under the same ID: %.1f s\n",
              Seconds(booted - asked).count(), Seconds(reached - asked).count());

  // The user switches unattended access off and on from the session: the
  // program asks through pkexec, which polkit decides by the program's own
  // action (found by the program's path) and the administrator's rule. Out
  // of any session the same request is refused.
  std::string policy = test::slurp(std::string(TAZU_SOURCE_DIR) + "/packaging/org.tazuremote.service.policy");
  const std::string packaged = "/usr/bin/tazu-remote";
  ASSERT_NE(policy.find(packaged), std::string::npos);
  policy.replace(policy.find(packaged), packaged.size(), kProgram);
  m.write("/usr/share/polkit-1/actions/org.tazuremote.service.policy", policy);
  m.write("/etc/polkit-1/rules.d/50-tazu-test.rules",
             "polkit.addRule(function(action, subject) {\n"
             "  if (action.id == \"org.tazuremote.service\" && subject.user == \"alice\" && subject.local &&\n"
             "      subject.active)\n"
             "    return polkit.Result.YES;\n"
             "});\n");
  ASSERT_EQ(m.run({"systemctl", "restart", "polkit.service"}, &out), 0) << out;

  EXPECT_NE(m.service({kProgram, "service", "remove"}, test::Machine::kUser, &out), 0) << out;
  m.run({"systemctl", "is-enabled", "tazu-remote.service"}, &out);
  EXPECT_EQ(trimmed(out), "enabled") << "refused outside the session";

  ASSERT_EQ(m.inSession({kProgram, "service", "remove"}, &out), 0) << out;
  EXPECT_NE(out.find("Tazu Remote no longer starts with the computer."), std::string::npos) << out;
  m.run({"systemctl", "is-active", "tazu-remote.service"}, &out);
  EXPECT_NE(trimmed(out), "active");
  EXPECT_FALSE(m.exists("/etc/systemd/system/tazu-remote.service"));

  ASSERT_EQ(m.inSession({kProgram, "service", "install"}, &out), 0) << out;
  EXPECT_NE(out.find("Tazu Remote now starts with the computer."), std::string::npos) << out;
  m.run({"systemctl", "is-active", "tazu-remote.service"}, &out);
  EXPECT_EQ(trimmed(out), "active");
  EXPECT_FALSE(connect(120000ms).empty()) << "reachable again after the service is back";

  // The printer the same way: refused outside the session, added from it
  // (a queue of the machine's own CUPS).
  EXPECT_NE(m.service({kProgram, "printer", "add"}, test::Machine::kUser, &out), 0) << out;
  EXPECT_NE(m.run({"lpstat", "-p", "Tazu_Remote"}, &out), 0) << out;
  ASSERT_EQ(m.inSession({kProgram, "printer", "add"}, &out), 0) << out;
  EXPECT_EQ(m.run({"lpstat", "-p", "Tazu_Remote"}, &out), 0) << out;
}

}  // namespace
}  // namespace tazu::app
