/*
 * Limits events with token buckets that refill over time up to a burst, one bucket per key under a
 * lock, and answers 0 or the seconds to wait.
 */
#include "server/limiter.h"

#include <algorithm>
#include <cmath>

namespace tazu::idserver {

void TokenBucket::refill(Instant now) {
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
  }
}

bool TokenBucket::take(Instant now) {
  refill(now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

Duration TokenBucket::wait(Instant now) {
  refill(now);
  if (tokens_ >= 1.0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>((1.0 - tokens_) / rate_));
}

bool TokenBucket::full(Instant now) {
  refill(now);
  return tokens_ >= burst_;
}

int64_t KeyedLimiter::take(const std::string& key) {
  if (perMinute_ <= 0) return 0;
  Instant now = clock_.now();
  std::lock_guard g(mu_);
  // A full bucket acts just like a new one, so dropping it loses nothing and keeps buckets_ from
  // growing with every key seen.
  if (now - lastSweep_ >= std::chrono::minutes(1)) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = it->second.full(now) ? buckets_.erase(it) : std::next(it);
    lastSweep_ = now;
  }
  auto it = buckets_.find(key);
  if (it == buckets_.end())
    it = buckets_.emplace(key, TokenBucket(perMinute_ / 60.0, perMinute_, now)).first;
  if (it->second.take(now)) return 0;
  double secs = std::chrono::duration<double>(it->second.wait(now)).count();
  // Rounded up so that the wait is long enough: 19.2 seconds gives 20. It is at least 1, because 0
  // means the event is allowed.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(secs)));
}

size_t KeyedLimiter::size() const {
  std::lock_guard g(mu_);
  return buckets_.size();
}

}  // namespace tazu::idserver
