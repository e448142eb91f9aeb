// The host side of a session: this computer was rung and is shown.
//
// `run`, on the session's run task once the link is up, runs the admission
// (session/admission.h). A viewer that is denied is told why and the
// session ends. A granted one:
//  1. gets the handlers its rights need before it can read "granted": the
//     file transfer (files or print) and input injection (control);
//  2. is sent "granted" with the rights, the monitors, the one shown and the
//     codec;
//  3. is then served by tasks of the session: the screen (session/screen.h),
//     the sound with the sound right, the clipboard and print watcher the
//     extras allow, and the control loop, which obeys "key", "display" and
//     "restart" (the last only with the restart right) besides what both
//     sides handle.
//
// Threads: `run` on the session's run task; the control loop, screen and
// sound on tasks of the session; input on the "input" channel's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "capture/capture.h"
#include "session/admission.h"
#include "session/rights.h"
#include "session/screen.h"

namespace tazu::session {

class Port;
class HostInput;
struct ctlMsg;

class Host {
 public:
  // What the host side uses besides its port: what the admission and the
  // screen need, the link's channels, the session's extras and end, and
  // this computer's restart and Ctrl+Alt+Del. Called on the session's tasks.
  struct Needs {
    // The admission's needs; its fingerprints come from `fingerprints`.
    Admission::Needs admission;
    std::function<std::pair<std::string, std::string>()> fingerprints;
    Screen::Needs screen;
    // The link's channel with this label ("input", "audio"), or null.
    std::function<peer::Channel*(std::string_view label)> channel;
    // The extras: admitted before "granted" goes out, started after it.
    std::function<void(const session::Rights&)> admit;
    std::function<void()> start;
    // This side begins to end the session (see Session::ending), and ends
    // it at its own request (Session::close).
    std::function<bool(const std::string& error)> ending;
    std::function<void(std::string_view reason)> close;
    std::function<Status()> restart;          // may be empty
    std::function<Status()> secureAttention;  // for the input handler
    // What both control loops handle ("bye", "chat", "clip").
    std::function<void(const ctlMsg&)> common;
  };
  // `s` owns this part and outlives it.
  Host(Port& s, Needs needs);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The admission and what follows it (see above). `keyChanged`: the
  // viewer's key differs from the pinned one; `viewerPub`: its key.
  void run(bool keyChanged, const std::string& viewerPub);

 private:
  Status admit(bool keyChanged, const std::string& viewerPub);
  // The control loop, as a task of the session.
  void control(std::stop_token stop, session::Rights granted);
  // With the control right: injects what arrives on "input".
  void inputOn();
  // The monitor being shown: the one of Displays named by Display, else the
  // first, else an empty record.
  capture::Display shown() const;

  Port& s_;
  const Needs n_;
  Screen screen_;
  // With the control right: the input handler (guarded by mu_); released
  // when the shown monitor changes, closed when the session ends.
  mutable std::mutex mu_;
  std::shared_ptr<HostInput> input_;
  // Closes the input handler when the session stops (guarded by mu_).
  std::optional<std::stop_callback<std::function<void()>>> released_;
};

}  // namespace tazu::session
