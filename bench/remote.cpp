/*
 * Runs the ID server, the host and helper programs as forked children, and takes a viewer App in
 * this process through sign-in and connection. Remote starts the ID server first, reads its
 * address from the log, hands that to the host through the environment, and stores the password
 * before the host starts. Session calls Connect only once the viewer is online, then polls until
 * the session is connected. Each of these waits has a deadline and throws when it passes.
 */
#include "remote.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "session/id.h"
#include "session/session.h"

namespace tazu::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {
std::string binary(const std::string& rel) { return std::string(TAZU_BINARY_DIR) + "/" + rel; }

// Takes the App's events in place of a window; none is needed here.
class NoWindow final : public app::Window {
 public:
  void Emit(std::string_view, const Json&) override {}
  Result<std::vector<std::string>> OpenFiles(std::string_view) override { return fail("no window"); }
  Result<std::string> SaveFile(std::string_view, std::string_view) override { return fail("no window"); }
};
}  // namespace

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& log, const std::string& input)
    : log_(log) {
  // O_CLOEXEC closes both original pipe ends at exec, while the copy that dup2 puts on descriptor
  // 0 stays open. Without it the child would hold its own write end and never see the end of its
  // input.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    // O_TRUNC makes a log path that is used again, as pactl.log is on each try, hold only the
    // latest run.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
}

int Child::wait() {
  // A negative pid_ marks a child that is already reaped, so a repeated call answers from the
  // stored status and does not wait on a process number that may belong to another process by
  // then.
  if (pid_ < 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128;
  ::waitpid(pid_, &status_, 0);
  pid_ = -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128;
}

void Child::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // WNOHANG lets a child that exits early end the wait within about 20 ms instead of the full 5 s.
  // Setting pid_ to -1 there turns later calls of stop(), including the destructor's, into no-ops.
  for (auto until = Clk::now() + 5s; Clk::now() < until; std::this_thread::sleep_for(20ms)) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
  }
  ::kill(pid_, SIGKILL);
  wait();
}

std::string Child::log() const {
  std::ifstream f(log_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double cpuSeconds(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + (tid ? "/task/" + std::to_string(tid) : "") + "/stat");
  std::string line;
  std::getline(f, line);
  if (line.rfind(')') == std::string::npos) return 0;  // gone (a thread that ended)
  // The fields after the command name, which is in parentheses and may hold
  // spaces: utime and stime are the 14th and 15th of the whole line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // The cut removed fields 1 and 2, so counting from 3 keeps the numbering of the whole line. At
  // 100 ticks per second, a utime of 250 and a stime of 50 give 300 / 100 = 3 s.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Remote::Remote(const std::string& rights) {
  char tmpl[] = "/tmp/tazu-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  server_ = std::make_unique<Child>(
      std::vector<std::string>{binary("server/tazu-idserver"), "--listen", "127.0.0.1:0", "--db",
                               (dir_ / "ids.db").string(), "--sign-ins-per-minute", "0", "--rings-per-minute", "0",
                               "--messages-per-second", "0"},
      std::map<std::string, std::string>{}, dir_ / "idserver.log");
  // The server names its address once it listens.
  for (auto until = Clk::now() + 20s; url_.empty(); std::this_thread::sleep_for(20ms)) {
    const std::string log = server_->log();
    // The address counts only once its newline is in the log, so a half-written line is left for
    // the next round. "listening on " has 13 characters: found at 5, the address starts at 18.
    if (auto at = log.find("listening on "); at != std::string::npos)
      if (auto eol = log.find('\n', at); eol != std::string::npos) url_ = log.substr(at + 13, eol - at - 13);
    if (url_.empty() && Clk::now() > until) throw std::runtime_error("tazu-idserver did not start:\n" + log);
  }
  const auto env = envFor(dir_ / "host");
  std::vector<std::string> set = {binary("src/app/tazu-remote"), "unattended", "set", "--no-service"};
  if (!rights.empty()) set.insert(set.end(), {"--rights", rights});
  // The password is fed twice, one line each. The command shares the host's environment and has to
  // finish before the host starts.
  Child setting(set, env, dir_ / "set.log", std::string(kPassword) + "\n" + kPassword + "\n");
  if (setting.wait() != 0) throw std::runtime_error("unattended set failed:\n" + setting.log());
  host_ = std::make_unique<Child>(std::vector<std::string>{binary("src/app/tazu-remote"), "--background"}, env,
                                  dir_ / "host.log");
  for (auto until = Clk::now() + 30s; id_.empty(); std::this_thread::sleep_for(50ms)) {
    id_ = session::LoadID(dir_ / "host" / "Tazu Remote");
    if (id_.empty() && Clk::now() > until) throw std::runtime_error("the host did not sign in:\n" + host_->log());
  }
}

Remote::~Remote() {
  // The host stops before the server it is signed in to, and both before the folder with their
  // logs and data is deleted.
  host_.reset();
  server_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Child adds these to the inherited environment. url_ must be filled in first, or the host would
// get an empty address.
std::map<std::string, std::string> Remote::envFor(const fs::path& home) const {
  fs::create_directories(home);
  const char* display = std::getenv("DISPLAY");
  return {{"XDG_CONFIG_HOME", home.string()},
          {"TAZU_REMOTE_SIGNAL", url_},
          {"TAZU_REMOTE_LOOPBACK", "1"},
          {"DISPLAY", display ? display : ""}};
}

std::unique_ptr<app::App> Remote::viewer(const std::string& name) const {
  const fs::path settings = dir_ / name / "Tazu Remote";
  fs::create_directories(settings);
  ::chmod(settings.c_str(), 0700);
  auto a = app::newApp(settings, app::AppOptions{.signal = url_, .loopback = true});
  if (!a) throw std::runtime_error(a.error().text());
  return std::move(*a);
}

Session::Session(app::App& viewer, const Remote& remote, std::chrono::seconds limit) : app_(viewer) {
  app_.startup(stop_.get_token(), std::make_shared<NoWindow>());
  const auto until = Clk::now() + limit;
  while (!app_.online()) {
    if (Clk::now() > until) throw std::runtime_error("the viewer did not sign in");
    std::this_thread::sleep_for(20ms);
  }
  auto sid = app_.Connect(remote.id(), Remote::kPassword, {}, false);
  if (!sid) throw std::runtime_error(sid.error().text());
  sid_ = *sid;
  for (;;) {
    std::string state;
    // The state is looked up afresh on each pass. If no entry matches sid_ it stays empty, which
    // counts as still waiting until the deadline.
    for (const auto& s : app_.Sessions())
      if (s.SID == sid_) state = s.State;
    if (state == session::kConnected) return;
    if (state == session::kEnded || Clk::now() > until)
      throw std::runtime_error("the session was not admitted:\n" + remote.hostLog());
    std::this_thread::sleep_for(10ms);
  }
}

Session::~Session() {
  // The session ends before the stop request, because the App was started with this token. app_ is
  // only a reference, so the viewer must outlive the Session.
  if (!sid_.empty()) app_.End(sid_);
  stop_.request_stop();
}

}  // namespace tazu::bench
