#include "base/task.h"

#include <condition_variable>
#include <deque>

namespace tazu {
namespace {

// Joins threads handed to it, one after another, for the life of the process.
class Reaper {
 public:
  Reaper() : worker_([this](std::stop_token st) { loop(st); }) {}
  // worker_ is the last member, so it is destroyed and joined first, while the queue and the mutex
  // still exist for its final drain.
  ~Reaper() {
    worker_.request_stop();
    cv_.notify_all();
  }
  void add(std::jthread t) {
    {
      std::lock_guard g(mu_);
      pending_.push_back(std::move(t));
    }
    cv_.notify_all();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, st, [this] { return !pending_.empty(); });
      if (pending_.empty()) return;  // stop requested and nothing left
      std::jthread t = std::move(pending_.front());
      pending_.pop_front();
      // Joining unlocked keeps add from waiting for a slow thread.
      lock.unlock();
      if (t.joinable()) t.join();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::jthread> pending_;
  std::jthread worker_;  // last: starts after the queue exists
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void reap(std::jthread t) {
  if (!t.joinable()) return;
  reaper().add(std::move(t));
}

TaskGroup::TaskGroup(std::stop_token parent) {
  if (parent.stop_possible()) {
    // If the parent has already stopped, the callback runs right here.
    parentLink_.emplace(parent, std::function<void()>([src = stop_] mutable { src.request_stop(); }));
  }
}

TaskGroup::~TaskGroup() { stopAndJoin(); }

void TaskGroup::spawn(std::function<void(std::stop_token)> f) {
  std::lock_guard g(mu_);
  threads_.emplace_back([f = std::move(f), tok = stop_.get_token()] { f(tok); });
}

void TaskGroup::stopAndJoin() {
  stop_.request_stop();
  // A task may start another while it stops (a session part that spawns
  // the next step): that one is joined too, in a later round.
  for (;;) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard g(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        reap(std::move(t));
      } else {
        t.join();
      }
    }
  }
}

}  // namespace tazu
