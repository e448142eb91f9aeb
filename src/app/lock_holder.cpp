// Test helper: takes the instance lock of a settings directory in a process
// of its own and keeps it until it is terminated.
//   app_lock_holder DIR   prints "locked" once it holds DIR/window.lock,
//                         or "busy" and exits 3 when someone else holds it.
#include <unistd.h>

#include <cstdio>

#include "app/lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: app_lock_holder DIR\n");
    return 2;
  }
  auto lock = tazu::app::tryLock(std::filesystem::path(argv[1]) / tazu::app::kLockName);
  if (!lock) {
    std::puts("busy");
    return 3;
  }
  std::puts("locked");
  std::fflush(stdout);
  for (;;) ::pause();
}
