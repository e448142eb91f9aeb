// Tasks: threads that stop together.
//
// A TaskGroup owns std::jthreads that share one stop source. Stopping the
// group requests stop on every task; destroying it stops and joins them. A
// task may end its own group (a session ending itself from its run task):
// a thread is never joined by itself — the group hands the calling thread to
// a process-wide reaper that joins it once it has returned. No thread is ever
// detached.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace tazu {

// Joins `t` on the process-wide reaper thread (used for a thread that cannot
// join itself). Safe from any thread.
void reap(std::jthread t);

class TaskGroup {
 public:
  // A group whose stop is also requested when `parent` stops (optional).
  explicit TaskGroup(std::stop_token parent = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `f(token)` on a new thread. After stop was requested the task is
  // still started (it sees a stopped token at once), so callers need no check.
  void spawn(std::function<void(std::stop_token)> f);
  void requestStop() { stop_.request_stop(); }
  bool stopRequested() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }
  std::stop_source source() const { return stop_; }
  // Requests stop and joins every task except the calling thread, which is
  // handed to the reaper; also the tasks those start while they stop.
  void stopAndJoin();

 private:
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

}  // namespace tazu
