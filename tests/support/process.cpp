#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/tempdir.h"

extern char** environ;

namespace tazu::test {
namespace {

std::filesystem::path scratchFile(const char* kind) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() / ("tazu-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / (std::string(kind) + "-" + std::to_string(++counter));
}

// Forks every child from one thread that lives as long as the test program.
// A child asks for SIGKILL when its parent dies, so that nothing outlives a
// test killed by a time-out; the kernel sends that signal when the thread
// that forked exits, and a fixture may start a child from a short-lived
// thread of its own.
class Forker {
 public:
  static Forker& get() {
    static Forker f;  // its thread runs until the program exits
    return f;
  }

  // Forks; the child runs `child`, which must not return. Returns the
  // child's pid, or -1 when fork failed.
  pid_t fork(const std::function<void()>& child) {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return !job_ || stopped_; });
    if (stopped_) return -1;  // the program is exiting
    Job job{&child};
    job_ = &job;
    wake_.notify_all();
    wake_.wait(lock, [&] { return job.done; });
    return job.pid;
  }

 private:
  struct Job {
    const std::function<void()>* child;
    pid_t pid = -1;
    bool done = false;
  };

  Forker() : thread_([this](std::stop_token st) { loop(st); }) {}

  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!wake_.wait(lock, stop, [&] { return job_ != nullptr; })) {
        stopped_ = true;
        wake_.notify_all();
        return;
      }
      const pid_t parent = ::getpid();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the request above took effect.
        if (::getppid() != parent) ::_exit(127);
        (*job_->child)();
        ::_exit(127);
      }
      job_->pid = pid;
      job_->done = true;
      job_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  Job* job_ = nullptr;
  bool stopped_ = false;
  std::jthread thread_;  // last: it stops before the rest goes
};

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Process::Process(Options opts) {
  outFile_ = scratchFile("out");
  errFile_ = scratchFile("err");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    envStrings.push_back(kv);
  }
  for (auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int inPipe[2] = {-1, -1};
  if (opts.stdinText && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = Forker::get().fork([&] {
    ::setpgid(0, 0);
    int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (opts.stdinText) {
      ::dup2(inPipe[0], 0);
    } else {
      int nul = ::open("/dev/null", O_RDONLY);
      ::dup2(nul, 0);
    }
    for (int fd : opts.keepFds) ::fcntl(fd, F_SETFD, 0);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  });
  if (pid_ < 0) throw std::runtime_error("fork");
  if (opts.stdinText) {
    ::close(inPipe[0]);
    const std::string& s = *opts.stdinText;
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(inPipe[1], s.data() + off, s.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(inPipe[1]);
  }
}

Process::~Process() {
  if (pid_ > 0 && status_ < 0) stop(SIGTERM, std::chrono::milliseconds(3000));
  std::error_code ec;
  std::filesystem::remove(outFile_, ec);
  std::filesystem::remove(errFile_, ec);
}

bool Process::running() {
  if (status_ >= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return decodeStatus(status_);
}

int Process::stop(int sig, std::chrono::milliseconds grace) {
  if (status_ >= 0) return decodeStatus(status_);
  ::kill(pid_, sig);
  if (wait(grace) == -1) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    status_ = st;
  }
  ::kill(-pid_, SIGKILL);  // anything the child left in its process group
  return decodeStatus(status_);
}

std::string Process::out() const { return slurp(outFile_); }
std::string Process::err() const { return slurp(errFile_); }

int run(const std::vector<std::string>& args, std::string* output,
        std::chrono::milliseconds limit) {
  Process p({.args = args});
  int code = p.wait(limit);
  if (code == -1) code = p.stop(SIGKILL, std::chrono::milliseconds(100));
  if (output) *output = p.out() + p.err();
  return code;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool haveProgram(const std::string& name) {
  std::string out;
  return run({"sh", "-c", "command -v '" + name + "'"}, &out) == 0;
}

}  // namespace tazu::test
