/*
 * Tracks which cells are soft and when the one waiting longest is due, settle_ after its last soft
 * call. soft_ counts the cells whose since_ is not kSharp.
 */
#include "codec/refine.h"

#include <algorithm>

namespace tazu::codec {

void Refiner::reset(size_t cells) {
  since_.assign(cells, kSharp);
  last_.assign(cells, kNever);
  soft_ = 0;
}

void Refiner::begin(size_t budget) {
  now_ = clock_.now();
  budget_ = budget;
  spent_ = 0;
}

void Refiner::soft(size_t cell) {
  if (since_[cell] == kSharp) ++soft_;
  since_[cell] = last_[cell] = clock_.now();
}

void Refiner::sharp(size_t cell, bool changed) {
  if (since_[cell] != kSharp) --soft_;
  since_[cell] = kSharp;
  if (changed) last_[cell] = clock_.now();
}

std::optional<Instant> Refiner::next() const {
  if (soft_ == 0) return std::nullopt;
  // Sharp cells take part in the minimum too, so kSharp must compare later than real times.
  Instant first = kSharp;
  for (Instant t : since_) first = std::min(first, t);
  return first + settle_;
}

bool Refiner::ready() const {
  auto t = next();
  return t && *t <= clock_.now();
}

}  // namespace tazu::codec
