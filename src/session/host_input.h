// Remote input on the host: every message of the "input" channel, injected
// on the monitor being shown.
//
// One injector at a time, for the monitor shown when the message came; a
// message for another monitor closes it (releasing what it holds) and opens
// one for the new monitor. `release` does the same without waiting for the
// next message (the monitor changed); `close` ends injection for good (the
// session ended): every key and button still held is released and later
// messages are dropped. A message that does not decode is dropped. The
// error of a "sas" event goes back to the viewer as a notice.
//
// Threads: `received` runs on the "input" channel's thread; `release` and
// `close` on any thread. `mu_` serialises injection with the injector's
// replacement and closing; nothing outside this object is called under it
// but the injector and the notice hook (which only queues a message).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "capture/capture.h"
#include "input/input.h"

namespace tazu::session {

class HostInput {
 public:
  struct Hooks {
    std::function<capture::Display()> shown;                    // the monitor shown now
    std::function<void(const std::string& text)> notice;        // tells the viewer
    input::SecureAttention sas;                                 // Ctrl+Alt+Del on this computer
  };
  explicit HostInput(Hooks hooks) : h_(std::move(hooks)) {}
  ~HostInput() { close(); }
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  void received(std::span<const uint8_t> data);
  void release();
  void close();

 private:
  const Hooks h_;
  std::mutex mu_;
  std::unique_ptr<input::Injector> inj_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
};

}  // namespace tazu::session
