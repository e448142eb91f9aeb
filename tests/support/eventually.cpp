/*
 * Polls a condition on the caller's thread until it holds or a real-time limit passes; both
 * overloads share one loop.
 */
#include "support/eventually.h"

#include <thread>

namespace tazu::test {

namespace {

constexpr auto kLook = std::chrono::milliseconds(2);

bool look(const std::function<bool()>& cond, Duration limit, const std::function<void()>& between) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    if (between) between();
    std::this_thread::sleep_for(kLook);
  }
  // One last look, so a condition that came true during the final sleep counts, even with a zero
  // limit.
  return cond();
}

}  // namespace

bool eventually(const std::function<bool()>& cond, Duration limit) { return look(cond, limit, {}); }

bool eventually(FakeClock& clock, Duration step, const std::function<bool()>& cond, Duration limit) {
  return look(cond, limit, [&] { clock.advance(step); });
}

}  // namespace tazu::test
