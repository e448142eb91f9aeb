/*
 * Runs a headless sway as a child and talks to it through swaymsg. The constructor writes a
 * config, starts sway under a shell, then polls twice: first for the two sockets, then until the
 * outputs are where they were asked for. Later calls need the IPC path found in the first of these
 * steps. The write end of a pipe is held for the fixture's whole life, and closing it is what ends
 * sway.
 */
#include "support/sway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tazu::test {

namespace {

using namespace std::chrono_literals;

std::string mode(const Sway::Output& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); }

std::vector<std::string> names(const Json& outputs) {
  std::vector<std::string> out;
  if (!outputs.is_array()) return out;
  for (const auto& o : outputs) out.push_back(o.value("name", ""));
  return out;
}

// An output that is inactive or has no rect yet counts as not placed, so the polling loops go on
// waiting for it.
bool placed(const Json& o, const Sway::Output& want) {
  if (!o.value("active", false) || !o.contains("rect")) return false;
  const Json& r = o["rect"];
  return r.value("x", -1) == want.x && r.value("y", -1) == want.y && r.value("width", -1) == want.width &&
         r.value("height", -1) == want.height;
}

}  // namespace

Sway::Sway(const std::vector<Output>& outputs) {
  if (outputs.empty()) throw std::runtime_error("sway: at least one output");
  namespace fs = std::filesystem;
  // sway runs as nobody: it must reach its config and own its runtime folder.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path wl = dir_ / "wl";
  fs::create_directories(wl);
  fs::permissions(wl, fs::perms::owner_all);
  if (::chown(wl.c_str(), 65534, 65534) != 0) throw std::runtime_error("sway: cannot hand the runtime folder to nobody");
  // Clients get a separate runtime folder because wl now belongs to nobody; they find the
  // compositor by its absolute socket path instead.
  fs::create_directories(dir_ / "client");
  fs::permissions(dir_ / "client", fs::perms::owner_all);

  std::string conf = "xwayland disable\ndefault_border none\nfocus_follows_mouse no\n";
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    // For a second output of 320x240 at 640,0 this gives "output HEADLESS-2 mode 320x240 position
    // 640 0" plus the background.
    conf += "output HEADLESS-" + std::to_string(i + 1) + " mode " + mode(o) + " position " + std::to_string(o.x) +
            " " + std::to_string(o.y) + " bg #336699 solid_color\n";
  }
  spit(dir_ / "sway.conf", conf);

  int fds[2];
  // Close-on-exec keeps the write end out of child programs. A copy left open in one of them would
  // stop the shell's read from ever seeing the end of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  hold_ = fds[1];
  const std::string fd = std::to_string(fds[0]);
  // Ends sway when our end of the pipe closes, whichever way that happens.
  const std::string script = "sway -c \"$1\" & s=$!; read _ <&" + fd + "; kill $s; wait $s";
  Process::Options opts;
  opts.args = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(),
               "XDG_RUNTIME_DIR=" + wl.string(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
               "WLR_LIBINPUT_NO_DEVICES=1", "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs.size()),
               "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
               "sh", "-c", script, "sway", (dir_ / "sway.conf").string()};
  // The read end is close-on-exec too, so it must be named here to reach the shell under the same
  // number the script uses.
  opts.keepFds = {fds[0]};
  shell_ = std::make_unique<Process>(std::move(opts));
  ::close(fds[0]);

  // One deadline covers both loops below, so sockets and outputs together get 30 s.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto failed = [&](const std::string& what) {
    std::string log = shell_->err();
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    return std::runtime_error("sway: " + what + "\n" + log);
  };
  while (display_.empty() || ipc_.empty()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(wl, ec)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("wayland-") && !n.ends_with(".lock") && e.is_socket()) display_ = e.path().string();
      if (n.starts_with("sway-ipc.") && n.ends_with(".sock")) ipc_ = e.path().string();
    }
    if (!shell_->running()) throw failed("it exited");
    if (std::chrono::steady_clock::now() > deadline) throw failed("no sockets after 30 s");
    std::this_thread::sleep_for(10ms);
  }
  for (;;) {
    Json list = this->outputs();
    size_t ready = 0;
    // Outputs are matched by name, so the order in which sway lists them does not matter.
    for (size_t i = 0; i < outputs.size(); ++i)
      for (const auto& o : list)
        if (o.value("name", "") == "HEADLESS-" + std::to_string(i + 1) && placed(o, outputs[i])) ++ready;
    if (ready == outputs.size()) break;
    if (!shell_->running()) throw failed("it exited");
    if (std::chrono::steady_clock::now() > deadline) throw failed("outputs not placed after 30 s");
    std::this_thread::sleep_for(10ms);
  }
}

Sway::~Sway() {
  // Closing the pipe lets the shell kill sway and wait for it; stop() is used only if that takes
  // longer than 10 s.
  if (hold_ >= 0) ::close(hold_);
  if (shell_ && shell_->wait(10000ms) == -1) shell_->stop();
}

std::map<std::string, std::string> Sway::clientEnv() const {
  return {{"WAYLAND_DISPLAY", display_}, {"XDG_RUNTIME_DIR", (dir_ / "client").string()}, {"DISPLAY", ""}};
}

int Sway::msg(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> full = {"swaymsg", "-s", ipc_};
  full.insert(full.end(), args.begin(), args.end());
  return run(full, output, 20000ms);
}

Json Sway::outputs() {
  std::string out;
  // A failed call gives an empty array, which the polling loops take as "not there yet" and try
  // again.
  if (msg({"-r", "-t", "get_outputs"}, &out) != 0) return Json::array();
  auto j = parseJson(out);
  return j && j->is_array() ? *j : Json::array();
}

void Sway::configure(const std::string& name, const Output& o) {
  std::string out;
  if (msg({"output", name, "mode", mode(o), "position", std::to_string(o.x), std::to_string(o.y)}, &out) != 0)
    throw std::runtime_error("sway: cannot configure " + name + ": " + out);
}

std::string Sway::addOutput(const Output& o) {
  // The names must be taken before create_output, since the new output is recognised as the one
  // not among them.
  const auto before = names(outputs());
  std::string out;
  if (msg({"create_output"}, &out) != 0) throw std::runtime_error("sway: create_output failed: " + out);
  return waitForOutput(before, o);
}

std::string Sway::waitForOutput(const std::vector<std::string>& before, const Output& o) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string name;
  bool configured = false;
  for (;;) {
    for (const auto& j : outputs()) {
      const std::string n = j.value("name", "");
      if (name.empty() && std::ranges::find(before, n) == before.end()) name = n;
      if (!name.empty() && n == name && configured && placed(j, o)) return name;
    }
    // The first pass that sees the new name configures it, once, then lists again without
    // sleeping. The name is returned only after a later listing shows the requested size and
    // position.
    if (!name.empty() && !configured) {
      configure(name, o);
      configured = true;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sway: the new output did not come");
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tazu::test
