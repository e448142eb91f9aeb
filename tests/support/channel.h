// Two joined channels in memory (peer::Channel), for running what speaks on
// a channel without a link.
//
// What one end sends waits in the other end's inbox until that end's hook
// takes it, on a delivery thread of the end's own, one message at a time and
// in order, as on a link. The inbox holds at most peer::kInboxMessages
// messages and peer::kInboxBytes bytes; a message that finds no hook or no
// room is dropped. The sender's buffered amount is what waits in the other
// end's inbox, so a slow hook holds a streaming sender back; waitBuffered
// wakes when the hook takes a message or the pair is closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/channel.h"

namespace tazu::test {

class ChannelPair {
 public:
  explicit ChannelPair(const std::string& label = "test")
      : state_(std::make_shared<State>()), a_(state_, 0, label), b_(state_, 1, label) {}
  ~ChannelPair() { close(); }
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;

  peer::Channel& a() { return a_; }
  peer::Channel& b() { return b_; }
  // Stops delivering on both ends and waits until a hook running now has
  // returned: nothing reaches a hook after it. A fixture calls it before
  // what its hooks touch goes away.
  void stop() {
    close();
    a_.stop();
    b_.stop();
  }
  // Closes both ends: sends fail, and what waits in the inboxes is still delivered.
  void close() {
    {
      std::lock_guard g(state_->mu);
      state_->open = false;
    }
    state_->cv.notify_all();
  }

 private:
  using Hook = peer::Channel::Hook;
  // What waits for one end's hook.
  struct Box {
    std::deque<Bytes> items;
    size_t bytes = 0;  // of items, and of the one being delivered
    uint64_t dropped = 0;
    Hook hook;
  };
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool open = true;
    Box in[2];  // by end
  };

  class End final : public peer::Channel {
   public:
    End(std::shared_ptr<State> s, int side, std::string label)
        : s_(std::move(s)), side_(side), label_(std::move(label)),
          thread_([this](std::stop_token st) { deliver(st); }) {}
    ~End() override { stop(); }
    void stop() {
      thread_.request_stop();
      if (thread_.joinable()) thread_.join();
    }

    const std::string& label() const override { return label_; }
    bool isOpen() const override {
      std::lock_guard g(s_->mu);
      return s_->open;
    }
    Status send(std::span<const uint8_t> data, bool) override {
      if (data.size() > peer::kMaxMessage) return fail(Error("test: message larger than a channel carries"));
      {
        std::lock_guard g(s_->mu);
        if (!s_->open) return fail(Error("test: channel \"" + label_ + "\" is closed"));
        Box& to = s_->in[1 - side_];
        if (!to.hook || to.items.size() >= peer::kInboxMessages || data.size() > peer::kInboxBytes - to.bytes) {
          ++to.dropped;
          return ok();
        }
        to.items.emplace_back(data.begin(), data.end());
        to.bytes += data.size();
      }
      s_->cv.notify_all();
      return ok();
    }
    uint64_t bufferedAmount() const override {
      std::lock_guard g(s_->mu);
      return s_->in[1 - side_].bytes;
    }
    bool waitBuffered(uint64_t atMost, Instant deadline, std::stop_token stop, Clock& clock) override {
      std::unique_lock lock(s_->mu);
      const Box& to = s_->in[1 - side_];
      clock.waitUntil(s_->cv, lock, deadline, stop, [&] { return to.bytes <= atMost || !s_->open; });
      return to.bytes <= atMost;
    }
    Status onMessage(Hook hook) override {
      if (!hook) return fail(Error("test: empty message hook"));
      {
        std::lock_guard g(s_->mu);
        if (s_->in[side_].hook) return fail(Error("test: the channel already has a message hook"));
        s_->in[side_].hook = std::move(hook);
      }
      s_->cv.notify_all();
      return ok();
    }
    Inbox inboxForTesting() const override {
      std::lock_guard g(s_->mu);
      const auto& in = s_->in[side_];
      return {in.items.size(), in.bytes, in.dropped};
    }
    void closeForTesting() override {
      {
        std::lock_guard g(s_->mu);
        s_->open = false;
      }
      s_->cv.notify_all();
    }

   private:
    void deliver(std::stop_token stop) {
      std::unique_lock lock(s_->mu);
      Box& in = s_->in[side_];
      for (;;) {
        if (!s_->cv.wait(lock, stop, [&] { return in.hook && !in.items.empty(); })) return;
        Bytes item = std::move(in.items.front());
        in.items.pop_front();
        Hook hook = in.hook;
        lock.unlock();
        hook(item, true);
        lock.lock();
        // Taken only now: a busy hook holds the sender back.
        in.bytes -= item.size();
        s_->cv.notify_all();
      }
    }

    std::shared_ptr<State> s_;
    const int side_;
    const std::string label_;
    std::jthread thread_;  // last: starts once the rest exists
  };

  std::shared_ptr<State> state_;
  End a_, b_;
};

}  // namespace tazu::test
