/*
 * Starts Xvfb as a child process and learns its display number through a pipe: the child inherits
 * the write end, and the constructor blocks until a line arrives on the read end. The pid kept
 * from the fork is what the destructor terminates and reaps.
 */
#include "xserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tazu::bench {

XServer::XServer(int width, int height, const std::vector<std::string>& extraArgs) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(fds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  ::close(fds[0]);
  // An empty number means the pipe closed before a digit came, as when execvp fails and the child
  // exits with 127. The child is reaped here because no destructor runs after a constructor
  // throws.
  if (num.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + num;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

XServer::~XServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tazu::bench
