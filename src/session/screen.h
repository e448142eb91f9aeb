// The host's screen in a session: the video task captures the monitor
// being shown, encodes it and sends it on "video", until the session stops.
//
// The control loop and the video task meet only in two one-place queues:
// key-frame requests (a pending one absorbs the next) and monitor switches.
// The video task looks at both without waiting, so it never holds up the
// control loop; the control loop waits on a switch only while an earlier one
// is still untaken, and the video task closes the switch queue when it ends,
// so that wait can never outlive it.
//
// Failures: a capture failure is retried with a growing pause, on the first
// monitor left when the shown one has gone; the fourth ends the session
// ("The screen can't be shared"). A picture that cannot be sent while the
// link is up ends the session ("The connection was lost"): the viewer would
// otherwise look at a frozen screen.
//
// Each switch gets a mark that every frame of the new monitor carries
// (codec/frame.h); the viewer is told it with the confirmation ("display"
// on "ctl"), since frames of the monitor shown before may reach it after
// the confirmation, and the mark tells them apart.
//
// Threads: `run` is the video task; `requestKey` and `show` are called from
// the control loop.
#pragma once

#include <functional>
#include <memory>
#include <atomic>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "capture/capture.h"
#include "codec/frame.h"

namespace tazu::codec {
class Stream;
}
namespace tazu::peer {
class Channel;
}

namespace tazu::session {

class Port;

class Screen {
 public:
  // What the screen uses besides its port; the functions are called on the
  // video task.
  struct Needs {
    // The link's "video" channel (valid as long as the session), or null.
    std::function<peer::Channel*()> video;
    // Whether the link has ended.
    std::function<bool()> linkEnded;
    // This computer's monitors, primary first, and a picture source on one.
    std::function<Result<std::vector<capture::Display>>()> displays;
    std::function<Result<std::unique_ptr<capture::Source>>(const capture::Display&)> open;
  };
  // `s` owns this part (through its host side) and outlives it.
  Screen(Port& s, Needs needs) : s_(s), n_(std::move(needs)) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The video task: shows `display` in `codec` until `stop` or a failure
  // that ends the session.
  void run(std::stop_token stop, codec::Codec codec, capture::Display display);
  // A key frame is wanted; never waits.
  void requestKey();
  // Shows `d` from the next picture on. Waits only while an earlier switch
  // is untaken; false once the video task has ended or `stop` fired.
  // Returns the mark the frames of `d` will carry, for the confirmation.
  std::optional<uint8_t> show(const capture::Display& d, std::stop_token stop);

 private:
  struct Switch {
    capture::Display display;
    uint8_t mark = 0;
  };
  struct End {
    std::optional<Switch> next;            // a monitor to switch to
    bool stop = false;                     // the task is over
    Status err;                            // the source failed; with stop: a send failed
  };
  // Sends pictures of one source until a switch, a failure or `stop`.
  End stream(std::stop_token stop, capture::Source& src, codec::Stream& enc, peer::Channel& ch);

  // The mark for the next switch: 1-127 (0 is the first monitor's).
  uint8_t nextMark() { return static_cast<uint8_t>(marks_.fetch_add(1) % 127 + 1); }

  Port& s_;
  const Needs n_;
  uint8_t mark_ = 0;  // the video task's: the mark of the frames sent now
  std::atomic<unsigned> marks_{0};
  // Monitor switches from the control loop; closed when the task ends.
  Queue<Switch> switchTo_{1};
  // Key-frame requests from the control loop; one pending request absorbs the next.
  Queue<bool> keyRequests_{1};
};

}  // namespace tazu::session
