// What a viewer asks of the host's system through the App: Ctrl+Alt+Del and
// restart reach the background service's socket (served by the service's
// own code, on a folder of the test's); without the service, a restart is
// asked of the system directly. Two Apps, a real ID server, the host's
// screen on Xvfb. Nothing here restarts this computer: both ways of
// restarting are the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "service/sas.h"
#include "service/test_sessions.h"
#include "support/eventually.h"
#include "support/idserver.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;

using test::eventually;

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

constexpr char kFixed[] = "correct horse battery";

TEST(ServiceHooks, CtrlAltDelGoesToTheServiceAndRestartToTheSystem) {
  test::Xvfb screen(640, 480);
  ::setenv("DISPLAY", screen.display().c_str(), 1);
  test::IdServer server;
  test::TempDir hostDir, viewerDir, run;

  // The service's side: the active session is this test's user at the
  // Xvfb screen; what would be pressed there is recorded.
  const std::filesystem::path socket = run / "sas";
  service::TestSessions sessions(service::ActiveSession{
      .id = "2", .uid = ::getuid(), .user = "tester", .display = screen.display()});
  std::mutex mu;
  std::vector<service::ActiveSession> pressed;
  std::atomic<int> serviceRestarts{0}, directRestarts{0};
  auto sas = std::make_unique<service::SasServer>(service::SasOptions{.sessions = sessions,
                                                                      .socket = socket,
                                                                      .send =
                                                                          [&](const service::ActiveSession& s) {
                                                                            std::lock_guard g(mu);
                                                                            pressed.push_back(s);
                                                                            return ok();
                                                                          },
                                                                      .restart =
                                                                          [&] {
                                                                            ++serviceRestarts;
                                                                            return ok();
                                                                          },
                                                                      .log = [](std::string_view) {},
                                                                      // The host's App is this process.
                                                                      .fromInstance = [](pid_t pid) {
                                                                        return pid == ::getpid();
                                                                      }});
  ASSERT_TRUE(sas->listen());
  std::jthread serving([&](std::stop_token st) { sas->serve(st); });

  Online host(hostDir.path(), AppOptions{.signal = server.url(),
                                         .loopback = true,
                                         .sasSocket = socket,
                                         .restartWithoutService = [&] {
                                           ++directRestarts;
                                           return ok();
                                         }});
  session::Rights rights = session::Rights::None();
  rights.Control = true;
  rights.Restart = true;
  ASSERT_TRUE(host.app->SetUnattended(kFixed, kFixed, rights));
  Online viewer(viewerDir.path(), AppOptions{.signal = server.url(), .loopback = true});
  ASSERT_TRUE(eventually([&] { return host.app->online() && viewer.app->online(); }));

  auto connect = [&] {
    auto sid = viewer.app->Connect(host.app->client().ID(), kFixed, {"tiles"}, false);
    if (!sid) {
      ADD_FAILURE() << sid.error().text();
      return std::string();
    }
    auto connected = [&] {
      for (const auto& s : viewer.app->Sessions())
        if (s.SID == *sid) return s.State == session::kConnected && s.Rights.Control && s.Displays.has_value();
      return false;
    };
    EXPECT_TRUE(eventually(connected));
    return *sid;
  };
  std::optional<std::string> sid = connect();
  ASSERT_FALSE(sid->empty());

  ASSERT_TRUE(viewer.app->Input(*sid, Json{{"t", "sas"}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !pressed.empty();
  }));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].display, screen.display());
  }

  // The restart goes to the service too; the session ends with it.
  ASSERT_TRUE(viewer.app->Restart(*sid));
  EXPECT_TRUE(eventually([&] { return serviceRestarts == 1; }));
  EXPECT_EQ(directRestarts, 0);

  // Without the service (unattended access off), the host restarts itself.
  serving.request_stop();
  serving.join();
  sas.reset();
  ASSERT_FALSE(std::filesystem::exists(socket));
  sid = connect();
  ASSERT_FALSE(sid->empty());
  ASSERT_TRUE(viewer.app->Restart(*sid));
  EXPECT_TRUE(eventually([&] { return directRestarts == 1; }));
  EXPECT_EQ(serviceRestarts, 1);
}

}  // namespace
}  // namespace tazu::app
