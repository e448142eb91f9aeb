// Interrupts of a process without a window: Ctrl+C (SIGINT), a termination
// request (SIGTERM) and the end of its terminal or log-in session (SIGHUP).
//
// The three signals are blocked in the whole process and read from a
// signalfd by a watcher thread of this object, which requests stop on the
// given stop source; nothing runs in a signal handler. Make the object
// first thing in main, before any other thread starts, so that every thread
// inherits the blocked mask and no signal is delivered elsewhere. Destroying
// it stops the watcher and restores the mask; a signal that came meanwhile
// has already fired the stop source. A signal that was ignored when the
// process started (nohup) is left ignored.
#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>


namespace tazu::app {

class Interrupts {
 public:
  explicit Interrupts(std::stop_source stop);
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Whether the signals could be caught at all (a signalfd was made).
  bool ok() const { return sigfd_ >= 0; }
  // The signal that fired the stop source, or 0.
  int received() const { return received_; }

 private:
  void watch();

  std::stop_source stop_;
  sigset_t old_{};
  int sigfd_ = -1;
  int wake_ = -1;  // eventfd: tells the watcher to end
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace tazu::app
