/*
 * Runs a Python helper as a child process and talks to it over two one-way channels. Commands go
 * out as JSON lines through a pipe whose read end the child inherits, and reports come back as
 * JSON lines on its standard output. Waiting is polling: the collected output is parsed afresh
 * each round, so no read position is kept between calls.
 */
#include "support/wlclient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tazu::test {

WlClient::WlClient(const std::map<std::string, std::string>& env, bool motion) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  commands_ = fds[1];
  Process::Options opts;
  opts.args = {"/usr/bin/python3", (std::filesystem::path(TAZU_SOURCE_DIR) / "tests/support/wlclient.py").string(),
               "--commands", std::to_string(fds[0])};
  if (motion) opts.args.push_back("--motion");
  opts.env = env;
  // These two override the same keys in the caller's `env`.
  for (const char* kv : {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"}) {
    const std::string_view s = kv;
    const size_t eq = s.find('=');
    opts.env.insert_or_assign(std::string(s.substr(0, eq)), std::string(s.substr(eq + 1)));
  }
  // The pipe is close-on-exec, so the read end must be listed here for its number in `--commands`
  // to be valid in the child.
  opts.keepFds = {fds[0]};
  proc_ = std::make_unique<Process>(std::move(opts));
  ::close(fds[0]);
}

WlClient::~WlClient() {
  if (commands_ >= 0) ::close(commands_);
  proc_->stop();
}

std::vector<Json> WlClient::reports() const {
  std::vector<Json> out;
  std::istringstream in(proc_->out());
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    if (auto j = parseJson(line)) out.push_back(std::move(*j));
  }
  return out;
}

Json WlClient::waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit,
                       size_t from, size_t* at) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto all = reports();
    // Indexes count parsed reports, not output lines. `match` sees the same report again each
    // round, so it should not depend on being called once.
    for (size_t i = from; i < all.size(); ++i)
      if (match(all[i])) {
        if (at) *at = i;
        return all[i];
      }
    // Checked after the scan, so even a zero `limit` looks once; a client that has exited ends the
    // wait early, also with null.
    if (std::chrono::steady_clock::now() > deadline || !proc_->running()) return Json();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WlClient::waitDrawn(int width, int height, std::chrono::milliseconds limit) const {
  // Scans from index 0, so a fitting report from before the call counts too.
  return !waitFor(
              [&](const Json& j) {
                return j.value("ready", false) && j.value("width", 0) == width && j.value("height", 0) == height;
              },
              limit)
              .is_null();
}

void WlClient::copy(const std::string& text) { send({{"copy", text}}); }

void WlClient::fill(uint32_t rgb, int x, int y, int w, int h) {
  // Exactly "#", six digits and the terminating null; the mask drops higher bits, so 0xff20c040
  // gives "#20c040".
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06x", rgb & 0xffffff);
  send({{"fill", colour}, {"rect", {x, y, w, h}}});
}

void WlClient::clear() { send({{"clear", true}}); }

void WlClient::send(const Json& command) {
  std::string line = command.dump();
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    // A pipe may take only part of a long line, hence the offset.
    ssize_t n = ::write(commands_, line.data() + off, line.size() - off);
    if (n <= 0) throw std::runtime_error("wlclient: the command pipe is closed");
    off += size_t(n);
  }
}

}  // namespace tazu::test
