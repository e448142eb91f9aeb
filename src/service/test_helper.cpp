// A process for the service's tests.
//   test_helper sas|restart SOCKET
//       asks for Ctrl+Alt+Del or a restart (without trying logind itself);
//       prints "ok" or the error, exits 0 or 1.
//   test_helper keep UID DISPLAY COMMAND...
//       keeps COMMAND running as user UID on DISPLAY, like "service run"
//       does, until SIGTERM or SIGINT; exits 0 once the child is stopped.
#include <pwd.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service/sas.h"
#include "service/supervisor.h"
#include "service/test_sessions.h"

int main(int argc, char** argv) {
  using namespace tazu::service;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && (args[0] == "sas" || args[0] == "restart")) {
    auto st = args[0] == "sas" ? RequestSas(args[1]) : RequestRestart(args[1], [] {
      return tazu::fail(tazu::Error("the service did not restart the computer"));
    });
    std::cout << (st ? std::string("ok") : st.error().text()) << std::endl;
    return st ? 0 : 1;
  }
  if (args.size() >= 4 && args[0] == "keep") {
    // As the program does: the signals are taken by a thread of their own.
    std::stop_source stop;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread signals([&] {
      int sig = 0;
      sigwait(&set, &sig);
      stop.request_stop();
    });
    const uid_t uid = static_cast<uid_t>(std::stoul(args[1]));
    const passwd* pw = getpwuid(uid);
    TestSessions sessions(ActiveSession{.id = "1", .uid = uid, .user = pw ? pw->pw_name : "", .display = args[2]});
    Supervisor keeper(SupervisorOptions{.sessions = sessions,
                                        .command = std::vector<std::string>(args.begin() + 3, args.end())});
    keeper.run(stop.get_token());
    signals.join();  // it fired the stop
    return 0;
  }
  std::cerr << "usage: test_helper sas|restart SOCKET | keep UID DISPLAY COMMAND...\n";
  return 2;
}
