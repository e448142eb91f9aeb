// Running a helper program (lpadmin, pkexec, xdg-open) without a shell: the
// arguments go to the program as they are, so no name or path can change
// what runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tazu::print {

struct RunResult {
  int status = -1;     // exit status; 128 + signal when killed by one
  std::string output;  // standard output and error together
};

// Runs args[0] (looked up on PATH) with standard input from /dev/null and
// waits for it. Fails only when the program cannot be started. Without
// `capture` its output goes to /dev/null: a program that leaves another one
// running (xdg-open starting a viewer) must not hold the pipe open.
Result<RunResult> runProgram(const std::vector<std::string>& args, bool capture = true);

}  // namespace tazu::print
