// A computer's monitors in memory: the display list and picture sources
// (capture::Source) on them, for running what shows a screen without a
// desktop.
//
// Each monitor shows one colour; `paint` changes it, which the sources on
// that monitor hand out as their next picture. A source on a monitor that
// has been removed fails, as a real one does, and so does opening one;
// `failOpens` makes every open fail.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace tazu::test {

class Screens {
 public:
  explicit Screens(std::vector<capture::Display> monitors) : s_(std::make_shared<State>()) {
    s_->monitors = std::move(monitors);
  }

  // The monitors now, primary first; "capture: no display" when none.
  Result<std::vector<capture::Display>> displays() const {
    std::lock_guard g(s_->mu);
    if (s_->monitors.empty()) return fail(Error(std::string(capture::kNoDisplay)));
    return s_->monitors;
  }
  // A source on `d`, found by its ID.
  Result<std::unique_ptr<capture::Source>> open(const capture::Display& d) {
    std::lock_guard g(s_->mu);
    s_->opened.push_back(d.ID);
    if (s_->failOpens) return fail(Error("capture: test: the source cannot be opened"));
    if (!s_->find(d.ID)) return fail(Error("capture: no monitor \"" + d.ID + "\""));
    return std::unique_ptr<capture::Source>(new Source(s_, d.ID));
  }

  void setMonitors(std::vector<capture::Display> monitors) {
    {
      std::lock_guard g(s_->mu);
      s_->monitors = std::move(monitors);
      ++s_->changes;
    }
    s_->cv.notify_all();
  }
  // Monitor `id` shows `rgb` from now on.
  void paint(const std::string& id, uint32_t rgb) {
    {
      std::lock_guard g(s_->mu);
      s_->colour[id] = rgb;
      ++s_->changes;
    }
    s_->cv.notify_all();
  }
  void failOpens(bool on) {
    std::lock_guard g(s_->mu);
    s_->failOpens = on;
  }
  // The IDs every open asked for, in order.
  std::vector<std::string> opened() const {
    std::lock_guard g(s_->mu);
    return s_->opened;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<capture::Display> monitors;
    std::map<std::string, uint32_t> colour;
    std::vector<std::string> opened;
    uint64_t changes = 0;
    bool failOpens = false;
    const capture::Display* find(const std::string& id) const {
      auto it = std::find_if(monitors.begin(), monitors.end(), [&](const capture::Display& d) { return d.ID == id; });
      return it == monitors.end() ? nullptr : &*it;
    }
  };

  class Source final : public capture::Source {
   public:
    Source(std::shared_ptr<State> s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}
    Result<const capture::Frame*> Next(Duration timeout) override {
      std::unique_lock lock(s_->mu);
      if (taken_ && !s_->cv.wait_for(lock, timeout, [&] { return s_->changes != seen_; }))
        return fail(capture::kScreenUnchanged);
      const capture::Display* d = s_->find(id_);
      if (!d) return fail(Error("capture: no monitor \"" + id_ + "\""));
      seen_ = s_->changes;
      const uint32_t rgb = s_->colour[id_];
      frame_.Width = d->Width;
      frame_.Height = d->Height;
      frame_.Stride = d->Width * 4;
      frame_.Pix.resize(static_cast<size_t>(frame_.Stride) * d->Height);
      for (size_t i = 0; i < frame_.Pix.size(); i += 4) {
        frame_.Pix[i] = rgb & 0xff;
        frame_.Pix[i + 1] = (rgb >> 8) & 0xff;
        frame_.Pix[i + 2] = (rgb >> 16) & 0xff;
        frame_.Pix[i + 3] = 0xff;
      }
      frame_.Time = std::chrono::steady_clock::now();
      taken_ = true;
      return &frame_;
    }
    void Close() override {}

   private:
    std::shared_ptr<State> s_;
    const std::string id_;
    uint64_t seen_ = 0;    // the changes counted when the last picture was taken
    bool taken_ = false;  // a picture has been taken
    capture::Frame frame_;
  };

  std::shared_ptr<State> s_;
};

}  // namespace tazu::test
