// One window per user and settings folder.
//
// The first window instance listens on an abstract UNIX socket whose name
// holds the instance's identifier, the user's uid and a digest of the
// settings folder; the name vanishes with the process, so a crash leaves
// nothing stale behind. A second start finds the name taken, connects, and
// sends a notice; the first answers it and brings its window to the front,
// and the second exits. Both ends check the other's credentials: a notice
// from another user is ignored, and a socket held by another user is not
// taken for this user's window (the start then goes on without the lock).
//
// Threads: claim and notify run on the starting thread; accept runs on the
// thread that watches the listener (the window's main loop).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tazu::window {

// The identifier of the window's single-instance lock.
inline constexpr std::string_view kInstanceID = "tazu-remote-window";

// The abstract socket name (without the leading NUL) for `id`, the user
// `uid` and the settings folder `dir`.
std::string instanceName(std::string_view id, unsigned uid, const std::filesystem::path& dir);

class InstanceLock {
 public:
  enum class Outcome {
    First,     // this process holds the lock: run the window
    Notified,  // another window of this user runs and was told: exit
  };
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock `name`, or tells its holder that a second start happened.
  // A name held by another user fails (the caller may go on without it).
  static Result<std::pair<Outcome, std::unique_ptr<InstanceLock>>> claim(const std::string& name);

  // The listening socket, for the main loop to watch for readability.
  int fd() const { return fd_; }
  // Takes one waiting connection: true when it was a notice from this user,
  // which has then been answered. Never blocks for long (a silent peer is
  // dropped after a short wait).
  bool accept();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tazu::window
