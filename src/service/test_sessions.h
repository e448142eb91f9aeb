// A session source for tests. logind can't run on the test machines, so the
// supervisor and the Ctrl+Alt+Del server are tested against this source,
// which reports the session the test sets and calls the change hook as
// logind's signals would.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "service/sessions.h"

namespace tazu::service {

class TestSessions final : public SessionSource {
 public:
  explicit TestSessions(std::optional<ActiveSession> s = std::nullopt) : s_(std::move(s)) {}
  Result<std::optional<ActiveSession>> active() override {
    std::lock_guard g(mu_);
    ++asked_;
    if (!error_.empty()) return fail(Error(error_));
    return s_;
  }
  // From now on active() fails with `text` (as when logind can't be
  // reached); empty: it answers again. The change is reported.
  void setError(std::string text) {
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      error_ = std::move(text);
      hook = hook_;
    }
    if (hook) hook();
  }
  std::optional<uid_t> activeUser() override {
    std::lock_guard g(mu_);
    if (!s_) return std::nullopt;
    return s_->uid;
  }
  // How often active() was asked (what a logind source pays a bus round
  // trip for).
  int asked() {
    std::lock_guard g(mu_);
    return asked_;
  }
  void onChange(std::function<void()> changed) override {
    std::lock_guard g(mu_);
    hook_ = std::move(changed);
  }
  // Makes `s` the active session and reports the change.
  void set(std::optional<ActiveSession> s) {
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      s_ = std::move(s);
      hook = hook_;
    }
    if (hook) hook();
  }

 private:
  std::mutex mu_;
  std::optional<ActiveSession> s_;
  int asked_ = 0;
  std::string error_;
  std::function<void()> hook_;
};

}  // namespace tazu::service
