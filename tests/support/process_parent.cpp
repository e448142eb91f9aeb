// Test helper standing in for a test program: starts "sleep 600" as a
// support Process, from its main thread or from a thread that ends at once,
// prints the child's pid and "running" or "gone", and waits to be killed.
//   support_process_parent main|thread
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/process.h"

int main(int argc, char** argv) {
  using tazu::test::Process;
  const std::string how = argc == 2 ? argv[1] : "";
  if (how != "main" && how != "thread") {
    std::fprintf(stderr, "usage: support_process_parent main|thread\n");
    return 2;
  }
  std::unique_ptr<Process> child;
  auto start = [&] { child = std::make_unique<Process>(Process::Options{.args = {"sleep", "600"}}); };
  if (how == "thread") {
    std::thread(start).join();
  } else {
    start();
  }
  std::printf("%d %s\n", static_cast<int>(child->pid()), child->running() ? "running" : "gone");
  std::fflush(stdout);
  for (;;) ::pause();
}
