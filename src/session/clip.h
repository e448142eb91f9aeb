// The clipboard shared in a session, on both sides: texts copied on this
// computer go to the other side as "clip" messages (in pieces when long),
// and texts that come from it are put on this computer's clipboard.
//
// It is started right after admission when the extras allow the clipboard
// and this computer has one; until then, and without one, what arrives is
// dropped.
//
// Threads: `start` on the session's run task; `received` on the control
// loop. The watcher runs as a task of the session. `mu_` is never held while
// calling the clipboard or the session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "clipboard/clipboard.h"
#include "session/ctl.h"

namespace tazu::session {

class Port;

class Clip {
 public:
  // Opens this computer's clipboard; absent or failing: none is shared.
  using Open = std::function<Result<std::unique_ptr<clipboard::Board>>()>;
  // `s` owns this part and outlives it.
  Clip(Port& s, Open open) : s_(s), open_(std::move(open)) {}
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;

  // Opens this computer's clipboard and starts watching it.
  void start();
  // A "clip", "clip_part" or "clip_end" message from the other side; other
  // types are ignored.
  void received(const ctlMsg& m);

 private:
  Port& s_;
  const Open open_;
  std::mutex mu_;
  std::shared_ptr<clipboard::Sync> sync_;  // guarded by mu_; set by start
  // The pieces of a long text received so far (control loop only, under mu_).
  clipboard::Pieces pieces_;
};

}  // namespace tazu::session
