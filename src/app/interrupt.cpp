/*
 * Turns a blocked signal into a stop request: the constructor sets up a signalfd and an eventfd
 * and starts a thread that polls both, and the destructor wakes that thread through the eventfd
 * before undoing the setup.
 */
#include "app/interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tazu::app {

Interrupts::Interrupts(std::stop_source stop) : stop_(std::move(stop)) {
  sigset_t set;
  sigemptyset(&set);
  // A signal the process was started with ignored stays ignored (nohup, or
  // a shell's background job): blocked, it would be queued and read here.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  if (pthread_sigmask(SIG_BLOCK, &set, &old_) != 0) return;
  sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC);
  // Both descriptors or neither: with sigfd_ back at -1, ok() is false and the destructor has
  // nothing to undo.
  if (sigfd_ < 0 || wake_ < 0) {
    if (sigfd_ >= 0) ::close(sigfd_);
    if (wake_ >= 0) ::close(wake_);
    sigfd_ = wake_ = -1;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    return;
  }
  watcher_ = std::thread([this] { watch(); });
}

Interrupts::~Interrupts() {
  if (sigfd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // The watcher polls both descriptors until it returns, so they are closed only after the join.
  watcher_.join();
  ::close(sigfd_);
  ::close(wake_);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void Interrupts::watch() {
  pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int expected = 0;
        // Only the first signal is kept: SIGINT then SIGTERM leaves SIGINT. It is stored before
        // the stop request, so a stop callback can already read received().
        received_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
        stop_.request_stop();
      }
    }
  }
}

}  // namespace tazu::app
