/*
 * Builds the desktop by starting its daemons one after another as child processes in a fresh
 * temporary folder. The constructor first points the environment at that folder, since the
 * children inherit it, then waits for signs of life between starts. Process ids are kept in start
 * order, which the destructor relies on.
 */
#include "gnome.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "desktop/desktop.h"

namespace tazu::bench {

namespace fs = std::filesystem;

void Gnome::spawn(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, which is this call's own copy and outlives the
  // fork; execvp needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  // A failed exec ends the child with 127, while spawn itself still returns normally in the
  // parent.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  pids_.push_back(pid);
}

Gnome::Gnome(int width, int height) {
  char tmpl[] = "/tmp/tazu-bench-gnome-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const std::string rt = dir_ + "/rt";
  fs::create_directories(rt);
  fs::permissions(rt, fs::perms::owner_all);
  fs::create_directories(dir_ + "/home");
  const std::string sock = rt + "/bus";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(dir_ + "/bus.conf")
      << "<busconfig><type>session</type><listen>unix:path=" << sock
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy></busconfig>\n";
  ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // One 60 s budget shared by all the waits, not 60 s for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto waitFor = [&](const char* what, auto ready) {
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("gnome: no ") + what);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"});
  waitFor("session bus", [&] { return fs::exists(sock); });
  spawn({"pipewire"});
  waitFor("PipeWire", [&] { return fs::exists(rt + "/pipewire-0"); });
  spawn({"wireplumber"});
  // Must stay the last spawn: compositor() returns the last pid.
  spawn({"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=wayland-bench",
         "--virtual-monitor=" + std::to_string(width) + "x" + std::to_string(height)});
  desktop::SystemProbe probe(desktop::processEnv);
  waitFor("mutter", [&] { return probe.nameHasOwner(desktop::kMutterName); });
  ::setenv("WAYLAND_DISPLAY", "wayland-bench", 1);
}

Gnome::~Gnome() {
  // Newest first, so the bus outlives its clients; each is reaped before the folder goes.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace tazu::bench
