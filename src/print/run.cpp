/*
 * Starts a program with posix_spawnp, collects what it prints through a pipe and then waits for it
 * to end. The output is read to its end before waitpid, because a child blocked on a full pipe
 * would never exit.
 */
#include "print/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tazu::print {

Result<RunResult> runProgram(const std::vector<std::string>& args, bool capture) {
  if (args.empty()) return fail("no program to run");
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies made by dup2 on 1 and 2 stay
  // open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error(std::string("pipe: ") + std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(Error(args[0] + ": " + std::strerror(rc)));
  }
  RunResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // Past 1 MiB the output is still read but dropped, so the child can go on writing.
      if (r.output.size() < (1u << 20)) r.output.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A program killed by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return r;
}

}  // namespace tazu::print
