// A computer's clipboard in memory: boards opened on it (clipboard::Board)
// see one text, and the test plays the other programs that copy.
//
// A board's write also wakes every board's waitChange, as a system
// clipboard may report this program's own write: whatever watches a board
// must cope with that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"

namespace tazu::test {

class Clipboard {
 public:
  // A board on this clipboard; it may outlive the Clipboard object.
  std::unique_ptr<clipboard::Board> open() { return std::make_unique<Board>(s_); }
  // Another program puts `text` on the clipboard.
  void copy(const std::string& text) { s_->change(text, false); }
  std::string text() const {
    std::lock_guard g(s_->mu);
    return s_->text;
  }
  // Every text a board wrote, in order.
  std::vector<std::string> written() const {
    std::lock_guard g(s_->mu);
    return s_->written;
  }
  // Waits up to `limit` of real time until the clipboard holds `text`.
  bool waitText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, limit, [&] { return s_->text == text; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::string text;
    std::vector<std::string> written;
    uint64_t changes = 0;
    void change(const std::string& t, bool ours) {
      {
        std::lock_guard g(mu);
        text = t;
        if (ours) written.push_back(t);
        ++changes;
      }
      cv.notify_all();
    }
  };

  class Board final : public clipboard::Board {
   public:
    explicit Board(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard g(s_->mu);
      seen_ = s_->changes;
    }
    Result<std::string> read() override {
      std::lock_guard g(s_->mu);
      return s_->text;
    }
    Status write(const std::string& text) override {
      s_->change(text, true);
      return ok();
    }
    bool waitChange(Duration timeout, std::stop_token stop) override {
      std::unique_lock lock(s_->mu);
      const bool changed = s_->cv.wait_for(lock, stop, timeout, [&] { return s_->changes != seen_; });
      seen_ = s_->changes;
      return changed;
    }

   private:
    std::shared_ptr<State> s_;
    uint64_t seen_ = 0;  // the count of changes this board has reported
  };

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tazu::test
