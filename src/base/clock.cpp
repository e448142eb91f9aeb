/*
 * Supplies the real clock, a fake one that moves only when told to, and sleeping on either. The
 * sleeps go through the clock's own waitUntil, so the same waiting code serves both. The fake
 * clock guards its two times with its own mutex, which is taken while a waiter holds the caller's
 * lock.
 */
#include "base/clock.h"

namespace tazu {
namespace {

class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 Instant deadline, std::stop_token stop,
                 const std::function<bool()>& ready) const override {
    // The stop-token overload also wakes when a stop is requested.
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock()
    : mono_(Instant{} + std::chrono::hours(24 * 365)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

Instant FakeClock::now() const {
  std::lock_guard g(mu_);
  return mono_;
}

WallTime FakeClock::wall() const {
  std::lock_guard g(mu_);
  return wall_;
}

bool FakeClock::waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          Instant deadline, std::stop_token stop,
                          const std::function<bool()>& ready) const {
  // Fake time moves only through advance(): short real waits let the loop
  // notice both the caller's condition and the fake time passing the deadline.
  while (!ready()) {
    // ready() is tested first, so a condition that already holds wins over a passed deadline or a
    // stop.
    if (stop.stop_requested() || now() >= deadline) return false;
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), ready);
  }
  return true;
}

void FakeClock::advance(Duration d) {
  std::lock_guard g(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

// Moves calendar time only; deadlines follow the monotonic time and do not shift.
void FakeClock::setWall(WallTime t) {
  std::lock_guard g(mu_);
  wall_ = t;
}

bool sleepFor(Clock& clock, Duration d, std::stop_token stop) {
  return sleepUntil(clock, clock.now() + d, stop);
}

bool sleepUntil(Clock& clock, Instant deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this private `cv` and the condition stays false, so only the deadline or a
  // stop ends the wait.
  while (!stop.stop_requested() && clock.now() < deadline) {
    clock.waitUntil(cv, lock, deadline, stop, [] { return false; });
  }
  // A stop wins even when the deadline has passed as well.
  return !stop.stop_requested();
}

}  // namespace tazu
