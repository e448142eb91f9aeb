// Waiting without sleeping: one-shot events, bounded queues and a wait for
// the first of several of them.
//
// Event   — fires once and stays fired (a session's "done", a link's "up").
// Queue   — a bounded FIFO with a non-blocking offer (tryPush) that never
//           holds up a producer, and a pop that waits with a deadline and a
//           stop token. close() wakes every waiter; a closed queue still
//           hands out what it holds, then reports that it is closed.
// waitFirst — blocks until the first of several Waitables is ready, the
//           deadline passes, or the stop token fires. This is the one
//           primitive behind every "wait for the first of" in the program.
//
// All waits run on a Clock (base/clock.h), so tests drive them with a
// FakeClock. Every type here is safe to use from any number of threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace tazu {

class Waitable;

namespace detail {
// One waiter of waitFirst: woken by any of the waitables it registered with.
struct Notifier {
  std::mutex mu;
  std::condition_variable_any cv;
  bool signaled = false;
  void notify() {
    {
      std::lock_guard g(mu);
      signaled = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

// Something waitFirst can wait on.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True when a wait on this object would return at once.
  virtual bool ready() const = 0;

 protected:
  // Wakes every waitFirst that currently waits on this object; call after
  // every change that can make ready() true. Event::set and Queue::close call
  // it under their own lock (a waker takes state, waiter list, notifier; a
  // waiter holds at most one of them at a time), since the waiter they wake
  // may destroy the object at once. Pushes and pops wake after their lock.
  void wakeWaiters() const {
    std::lock_guard g(waitersMu_);
    for (auto* n : waiters_) n->notify();
  }

 private:
  friend int waitFirst(std::initializer_list<const Waitable*>, Instant, std::stop_token, Clock&);
  void attach(detail::Notifier* n) const {
    std::lock_guard g(waitersMu_);
    waiters_.push_back(n);
  }
  void detach(detail::Notifier* n) const {
    std::lock_guard g(waitersMu_);
    std::erase(waiters_, n);
  }
  mutable std::mutex waitersMu_;
  mutable std::vector<detail::Notifier*> waiters_;
};

inline constexpr int kWaitTimedOut = -1;
inline constexpr int kWaitStopped = -2;

// Waits until one of `items` is ready and returns its position in the list
// (the lowest ready position when several are ready), kWaitTimedOut when
// `deadline` passes first, or kWaitStopped when `stop` fires first. Null
// entries are skipped. Instant::max() waits without a time limit.
int waitFirst(std::initializer_list<const Waitable*> items, Instant deadline,
              std::stop_token stop = {}, Clock& clock = Clock::real());

// A one-shot signal: set() fires it for good.
class Event final : public Waitable {
 public:
  // Fires the event; returns true for the call that fired it.
  // A waiter may destroy the event as soon as it sees it set, so nothing
  // here touches the event after the lock is released.
  bool set() {
    std::lock_guard g(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    wakeWaiters();
    return true;
  }
  bool isSet() const {
    std::lock_guard g(mu_);
    return set_;
  }
  bool ready() const override { return isSet(); }

  // Waits until set (true), or the deadline / stop (false).
  bool wait(Instant deadline = Instant::max(), std::stop_token stop = {},
            Clock& clock = Clock::real()) const {
    std::unique_lock lock(mu_);
    return clock.waitUntil(cv_, lock, deadline, stop, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

// A bounded FIFO queue. Producers never wait: tryPush fails when the queue is
// full or closed. A waiter may destroy it after close(), not after a push.
template <class T>
class Queue final : public Waitable {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Adds `v` unless the queue is full or closed; never waits.
  bool tryPush(T v) {
    {
      std::lock_guard g(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    wakeWaiters();
    return true;
  }

  // Adds `v`, waiting while the queue is full. False when the queue was
  // closed, the deadline passed or `stop` fired first.
  bool push(T v, Instant deadline = Instant::max(), std::stop_token stop = {},
            Clock& clock = Clock::real()) {
    {
      std::unique_lock lock(mu_);
      if (!clock.waitUntil(cv_, lock, deadline, stop,
                           [this] { return closed_ || items_.size() < capacity_; }))
        return false;
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    wakeWaiters();
    return true;
  }

  std::optional<T> tryPop() {
    std::optional<T> v;
    {
      std::lock_guard g(mu_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();  // room for a waiting push
    return v;
  }

  // Takes the next item, waiting until one arrives. Empty when the queue is
  // closed and drained, the deadline passed, or `stop` fired.
  std::optional<T> pop(Instant deadline = Instant::max(), std::stop_token stop = {},
                       Clock& clock = Clock::real()) {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      if (!clock.waitUntil(cv_, lock, deadline, stop,
                           [this] { return closed_ || !items_.empty(); }))
        return std::nullopt;
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return v;
  }

  // Refuses further pushes and wakes every waiter; a waiter may destroy it.
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
    wakeWaiters();
  }

  bool closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  // Ready when an item can be taken or the queue is closed.
  bool ready() const override {
    std::lock_guard g(mu_);
    return closed_ || !items_.empty();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tazu
