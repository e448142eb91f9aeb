// The clipboard shared in a session, on both sides: texts copied on this
// computer go to the other side as "clip" messages (in pieces when long),
// and texts that come from it are put on this computer's clipboard.
//
// It is opened at admission, before the session shows as connected, when
// the extras allow the clipboard and this computer has one: the text on the
// clipboard then is the one not sent, and whatever the user copies once the
// session shows as connected goes to the other side (the board reports
// changes from its opening on). It is started, its watcher sent off, once
// the other side has been told it is admitted, so that nothing reaches it
// before that. Until it is opened, and without a clipboard, what arrives is
// dropped.
//
// Threads: `open` and `start` on the session's run task; `received` on the control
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

  // Opens this computer's clipboard and takes its text as the one there
  // at the start.
  void open();
  // Starts watching the clipboard (opening it first if that has not been done).
  void start();
  // A "clip", "clip_part" or "clip_end" message from the other side; other
  // types are ignored.
  void received(const ctlMsg& m);

 private:
  Port& s_;
  const Open open_;
  std::mutex mu_;
  std::shared_ptr<clipboard::Sync> sync_;  // guarded by mu_; set by open
  bool opened_ = false;                    // guarded by mu_
  // The pieces of a long text received so far (control loop only, under mu_).
  clipboard::Pieces pieces_;
};

}  // namespace tazu::session
