#include "base/sync.h"

namespace tazu {

int waitFirst(std::initializer_list<const Waitable*> items, Instant deadline,
              std::stop_token stop, Clock& clock) {
  auto firstReady = [&]() -> int {
    int i = 0;
    for (const Waitable* w : items) {
      if (w && w->ready()) return i;
      ++i;
    }
    return kWaitTimedOut;
  };
  if (int i = firstReady(); i >= 0) return i;

  detail::Notifier n;
  for (const Waitable* w : items)
    if (w) w->attach(&n);
  int result = kWaitTimedOut;
  {
    std::unique_lock lock(n.mu);
    for (;;) {
      // Clear the flag before looking, so that a change made while we look
      // leaves it set and the wait below returns at once.
      n.signaled = false;
      lock.unlock();
      result = firstReady();
      lock.lock();
      if (result >= 0) break;
      if (stop.stop_requested()) {
        result = kWaitStopped;
        break;
      }
      if (clock.now() >= deadline) {
        result = kWaitTimedOut;
        break;
      }
      clock.waitUntil(n.cv, lock, deadline, stop, [&n] { return n.signaled; });
    }
  }
  for (const Waitable* w : items)
    if (w) w->detach(&n);
  return result;
}

}  // namespace tazu
