// A session's port in memory (session/port.h), for running one part of a
// session — the admission, a control loop, the clipboard — without a link.
//
// What the part sends is queued in `sent`; what the other side says is
// handed in with `receive`. The record, the events raised and how the
// session ended are kept for the test to read. Waits run on the clock the
// port was made with, so a FakeClock drives every time-out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "session/port.h"
#include "session/session.h"

namespace tazu::test {

class SessionPort final : public session::Port, public std::enable_shared_from_this<SessionPort> {
 public:
  explicit SessionPort(Clock& clock, std::string sid = "S1") : clock_(clock), sid_(std::move(sid)) {
    info_.SID = sid_;
  }
  ~SessionPort() override { tasks_.requestStop(); }

  // --- what the test does and reads ---

  // A message from the other side; false when the queue is full.
  bool receive(session::ctlMsg m) { return inbox_.tryPush(std::move(m)); }
  // The next message the part sent, waiting up to `limit` of real time.
  std::optional<session::ctlMsg> nextSent(Duration limit = std::chrono::seconds(10)) {
    return sent.pop(std::chrono::steady_clock::now() + limit);
  }
  // Waits until the session has ended and returns its error.
  std::optional<std::string> waitEnded(Duration limit = std::chrono::seconds(10)) {
    if (!ended_.wait(std::chrono::steady_clock::now() + limit)) return std::nullopt;
    std::lock_guard g(mu_);
    return error_;
  }
  // The events raised so far named `name`, in order.
  std::vector<Json> events(std::string_view name) const {
    std::lock_guard g(mu_);
    return eventsLocked(name);
  }
  // Waits until an event `name` has been raised and returns the first.
  std::optional<Json> waitEvent(std::string_view name, Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::vector<Json> raised;
    cv_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] {
      raised = eventsLocked(name);
      return !raised.empty();
    });
    if (raised.empty()) return std::nullopt;
    return raised.front();
  }
  // Ends the session (if it has not ended) and waits for its tasks; call it
  // before the part that spawned them goes.
  void finish() {
    end("");
    tasks_.stopAndJoin();
  }
  // Changes the record without raising anything (the session's set-up).
  void setRecord(const std::function<void(session::Info&)>& change) {
    std::lock_guard g(mu_);
    change(info_);
  }

  // What the part sent, in order.
  Queue<session::ctlMsg> sent{1024};

  // --- the port ---

  const std::string& sid() const override { return sid_; }
  std::weak_ptr<session::Port> weak() override { return weak_from_this(); }
  Clock& clock() const override { return clock_; }
  std::stop_token token() const override { return tasks_.token(); }

  Status send(const session::ctlMsg& m) override {
    if (!sent.tryPush(m)) return fail(Error("test: too many messages sent"));
    return ok();
  }
  Result<session::ctlMsg> waitCtl(Instant deadline, std::initializer_list<std::string_view> types) override {
    std::stop_token stop = token();
    for (;;) {
      int r = waitFirst({&inbox_}, deadline, stop, clock_);
      if (r == kWaitStopped) return fail(Error(std::string(session::kEndedByPeer)));
      if (r == kWaitTimedOut) return fail(Error(std::string(session::kNoAnswer)));
      std::optional<session::ctlMsg> m = inbox_.tryPop();
      if (m && std::find(types.begin(), types.end(), m->T) != types.end()) return std::move(*m);
    }
  }
  std::optional<session::ctlMsg> nextCtl(std::stop_token stop) override {
    return inbox_.pop(Instant::max(), stop, clock_);
  }

  session::Info snapshot() const override {
    std::lock_guard g(mu_);
    return info_;
  }
  void set(const std::function<void(session::Info&)>& change) override {
    {
      std::lock_guard g(mu_);
      if (ended_.isSet()) return;
      change(info_);
      events_.emplace_back("session", session::toJson(info_));
    }
    cv_.notify_all();
  }
  void emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard g(mu_);
      events_.emplace_back(std::string(name), payload);
    }
    cv_.notify_all();
  }
  void spawn(std::function<void(std::stop_token)> task) override { tasks_.spawn(std::move(task)); }

  void deny(const std::string& reason) override {
    (void)send(session::ctlMsg{.T = std::string(session::ctl::kDenied), .Reason = reason});
    end(reason);
  }
  void end(const std::string& error) override {
    {
      std::lock_guard g(mu_);
      if (ended_.isSet()) return;
      error_ = error;
      info_.State = std::string(session::kEnded);
      info_.Error = error;
    }
    tasks_.requestStop();
    ended_.set();
  }

 private:
  std::vector<Json> eventsLocked(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }

  Clock& clock_;
  const std::string sid_;
  Queue<session::ctlMsg> inbox_{session::kCtlQueue};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  session::Info info_;                                // guarded by mu_
  std::vector<std::pair<std::string, Json>> events_;  // guarded by mu_
  std::string error_;                                 // guarded by mu_
  Event ended_;
  // Last: its tasks are joined before the rest goes.
  TaskGroup tasks_;
};

}  // namespace tazu::test
