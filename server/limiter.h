// Rate limits: token buckets, alone or one per key (caller ID, source address).
//
// A bucket holds up to `burst` tokens and gains `rate` tokens per second; each
// action takes one. A full bucket carries no information, so the keyed
// limiter forgets full buckets once a minute and its memory stays bounded by
// the keys active in the last minute. Times come from a Clock so tests run a
// minute in no time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace tazu::idserver {

class TokenBucket {
 public:
  TokenBucket(double ratePerSecond, double burst, Instant now)
      : rate_(ratePerSecond), burst_(burst), tokens_(burst), last_(now) {}
  // Takes a token if there is one; otherwise returns false and leaves the bucket as it is.
  bool take(Instant now);
  // Time until a token is available (zero when one is).
  Duration wait(Instant now);
  bool full(Instant now);

 private:
  void refill(Instant now);
  double rate_;
  double burst_;
  double tokens_;
  Instant last_;
};

// Up to `perMinute` actions per key and minute, as a bucket of that size that
// refills over a minute. Safe from any thread.
class KeyedLimiter {
 public:
  // perMinute 0: no limit.
  KeyedLimiter(int perMinute, Clock& clock) : perMinute_(perMinute), clock_(clock) {}
  // 0 when the action may go ahead; otherwise the whole seconds to wait (at least 1).
  int64_t take(const std::string& key);
  size_t size() const;

 private:
  const int perMinute_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, TokenBucket> buckets_;
  Instant lastSweep_{};
};

}  // namespace tazu::idserver
