// The schedule that sends still areas again at high quality.
//
// While something moves, areas go out at the rate-controlled quality. Once
// an area has not changed for the settle time it is sent once more, sharp,
// and then nothing is sent for it until it changes again. The schedule keeps
// one entry per area ("cell"): the tile encoder uses one per 64 × 64 tile,
// VP8 and H.264 one for the whole picture. See encode.h for the qualities.
//
// Used by one stream's task only; no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace tazu::codec {

// How long an area must stay unchanged before it is sent again sharp.
inline constexpr Duration kSettle = std::chrono::milliseconds(300);

class Refiner {
 public:
  explicit Refiner(Clock& clock = Clock::real(), Duration settle = kSettle)
      : clock_(clock), settle_(settle) {}

  // Forgets every area and keeps `cells` of them, all sharp.
  void reset(size_t cells);
  size_t cells() const { return since_.size(); }

  // Starts a frame: takes the time that due() compares against and the
  // bytes the frame may spend on sharp areas.
  void begin(size_t budget);
  // Bytes still allowed in this frame for sharp areas.
  size_t budget() const { return budget_; }
  // Records that `bytes` went out for sharp areas.
  void spend(size_t bytes) {
    spent_ += bytes;
    budget_ = bytes >= budget_ ? 0 : budget_ - bytes;
  }
  // Bytes spent on sharp areas since begin().
  size_t spent() const { return spent_; }

  // Area `cell` changed and went out at motion quality now, or went out
  // sharp (a sharp copy of a still area is not a change).
  void soft(size_t cell);
  void sharp(size_t cell, bool changed = false);
  // Part of `cell` changed and went out sharp now; the rest is as it was,
  // so the cell stays sharp or soft (and due when it was).
  void touch(size_t cell) { last_[cell] = clock_.now(); }
  // Whether `cell` had not changed for the settle time before begin(): a
  // change to it is likely a single one (a scroll, a new window) rather
  // than part of an ongoing motion.
  bool calm(size_t cell) const { return last_[cell] == kNever || now_ - last_[cell] >= settle_; }
  bool isSoft(size_t cell) const { return since_[cell] != kSharp; }
  // Whether `cell` went out at motion quality and has not changed for the
  // settle time, as of begin().
  bool due(size_t cell) const { return since_[cell] != kSharp && now_ - since_[cell] >= settle_; }

  // The earliest time at which an area becomes due; none when all are sharp.
  std::optional<Instant> next() const;
  // Whether an area is due now.
  bool ready() const;

 private:
  static constexpr Instant kSharp = Instant::max();
  static constexpr Instant kNever = Instant::min();
  Clock& clock_;
  Duration settle_;
  std::vector<Instant> since_;  // when each soft area last went out; kSharp when sharp
  std::vector<Instant> last_;   // when each area last changed; kNever before its first change
  size_t soft_ = 0;             // soft areas
  Instant now_{};
  size_t budget_ = 0;
  size_t spent_ = 0;
};

}  // namespace tazu::codec
