// A process for the service's tests.
//   test_helper sas|restart SOCKET
//       asks for Ctrl+Alt+Del or a restart (without trying logind itself);
//       prints "ok" or the error, exits 0 or 1.
//   test_helper restart-child SOCKET
//       the same restart request from a child of this process.
//   test_helper hold N SOCKET
//       keeps N connections to SOCKET open without sending anything,
//       connecting again whenever the server closes one; prints "held" once
//       the first N are connected; runs until killed.
//   test_helper watch-keys
//       opens a window on $DISPLAY that takes the keyboard, prints "ready",
//       then one line per key event ("+37" pressed, "-37" released).
//   test_helper keep UID DISPLAY COMMAND...
//       keeps COMMAND running as user UID on DISPLAY, like "service run"
//       does, until SIGTERM or SIGINT; exits 0 once the child is stopped.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstring>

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
  if (args.size() == 2 && args[0] == "restart-child") {
    const pid_t pid = fork();
    if (pid == 0) {
      auto st = RequestRestart(args[1], [] { return tazu::fail(tazu::Error("the service did not restart the computer")); });
      std::cout << (st ? std::string("ok") : st.error().text()) << std::endl;
      _exit(st ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (args.size() == 3 && args[0] == "hold") {
    const size_t n = std::stoul(args[1]);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, args[2].c_str(), sizeof addr.sun_path - 1);
    std::vector<pollfd> held;
    bool said = false;
    for (;;) {
      while (held.size() < n) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close(fd);
          poll(nullptr, 0, 1);
          continue;
        }
        held.push_back({.fd = fd, .events = POLLIN, .revents = 0});
      }
      if (!said) std::cout << "held" << std::endl;
      said = true;
      poll(held.data(), held.size(), -1);
      std::erase_if(held, [](const pollfd& p) {
        if (!p.revents) return false;
        close(p.fd);
        return true;
      });
    }
  }
  if (args.size() == 1 && args[0] == "watch-keys") {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      std::cerr << "no X display" << std::endl;
      return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c, w);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::cout << "ready" << std::endl;
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
        std::cout << (type == XCB_KEY_PRESS ? "+" : "-")
                  << static_cast<int>(reinterpret_cast<xcb_key_press_event_t*>(e)->detail) << std::endl;
      free(e);
    }
    return 0;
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
  std::cerr << "usage: test_helper sas|restart|restart-child SOCKET | hold N SOCKET | watch-keys | keep UID DISPLAY COMMAND...\n";
  return 2;
}
