// A child process for tests: started with arguments and extra environment,
// its standard output and error captured to files, stopped (SIGTERM, then
// SIGKILL) when the fixture dies, and killed by the kernel when the test
// program dies without stopping it (a time-out, a crash).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tazu::test {

class Process {
 public:
  struct Options {
    std::vector<std::string> args;             // args[0] is the program
    std::map<std::string, std::string> env;    // added to (or replacing in) the environment
    std::optional<std::string> stdinText;      // written to standard input, then closed
    std::filesystem::path cwd;                 // empty: the test's own
    std::vector<int> keepFds;                  // descriptors the child inherits as they are
  };
  explicit Process(Options opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` (SIGTERM by default) and waits up to `grace` before SIGKILL.
  // Returns the exit status (as from wait: use exitCode()).
  int stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the child to exit by itself; returns its exit code, or -1 on
  // time-out (the child keeps running), or 128 + signal when killed.
  int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  bool running();
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path outFile_, errFile_;
};

// Runs a command to completion; returns its exit code and sets `output` to
// standard output and error interleaved.
int run(const std::vector<std::string>& args, std::string* output = nullptr,
        std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Whether a program is found on PATH.
bool haveProgram(const std::string& name);

}  // namespace tazu::test
