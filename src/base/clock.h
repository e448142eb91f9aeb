// Time that can be handed in.
//
// Code that waits, times out, backs off or counts attempts over a window takes
// a Clock& instead of reading the system clocks, so tests run minutes of
// protocol time in milliseconds with a FakeClock. The real clock is
// Clock::real(); it is the default everywhere.
//
// Waiting goes through Clock::waitUntil, which every blocking primitive of
// package base uses (Event, Queue, waitFirst, sleep): on the real clock it is a
// condition-variable wait with a deadline; on a FakeClock it re-checks every
// millisecond of real time and returns once the fake time reaches the
// deadline, so advancing the fake clock releases waiters promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tazu {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using namespace std::chrono_literals;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines, intervals and windows.
  virtual Instant now() const = 0;
  // Calendar time, for stamps shown to users and expiry times in seconds since 1970.
  virtual WallTime wall() const = 0;
  // Blocks on `cv` (with `lock` held, as condition_variable_any::wait_until
  // does) until `ready()` holds, now() >= deadline, or `stop` is requested.
  // Returns ready(). Whoever makes ready() true must notify `cv`.
  virtual bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         Instant deadline, std::stop_token stop,
                         const std::function<bool()>& ready) const = 0;

  // The process's real clock.
  static Clock& real();
};

// A clock that stands still until advanced. Safe to use from any thread.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic instant and at 2026-01-01 00:00:00 UTC.
  FakeClock();
  Instant now() const override;
  WallTime wall() const override;
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 Instant deadline, std::stop_token stop,
                 const std::function<bool()>& ready) const override;

  void advance(Duration d);
  void setWall(WallTime t);

 private:
  mutable std::mutex mu_;
  Instant mono_;
  WallTime wall_;
};

// Sleeps for `d` on `clock`; returns false when `stop` was requested first.
bool sleepFor(Clock& clock, Duration d, std::stop_token stop = {});
// Sleeps until `deadline` on `clock`; returns false when `stop` was requested first.
bool sleepUntil(Clock& clock, Instant deadline, std::stop_token stop = {});

}  // namespace tazu
