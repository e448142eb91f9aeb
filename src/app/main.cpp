// tazu-remote: the program. What a start does is decided by its command line
// (app/cli.h).
#include <csignal>
#include <string>
#include <vector>

#include "app/cli.h"
#include "base/host.h"
#include "window/run.h"

int main(int argc, char** argv) {
  // A peer or a reader that went away shows up as a failed write, never as
  // the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  tazu::raiseFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tazu::app::runProgram(args, tazu::window::runWindow);
}
