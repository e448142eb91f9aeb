// The viewer side of a session: this computer rang and shows the other
// computer's screen.
//
// Its admission, on the session's run task once the link is up:
//  1. waits for "challenge" (Limits::challenge);
//  2. makes the proofs of the typed password, bound to this link, and lets
//     the password go;
//  3. hooks "video" and holds early "files" messages (the host may send
//     both as soon as it has granted), then sends "hello" with this
//     computer's name, the proofs and the codecs it can show;
//  4. waits for "granted" or "denied" (Limits::answer): on "granted" it
//     starts the extras the rights allow, plays the sound when granted, and
//     runs its control loop as a task; on anything else the session ends
//     with the host's reason.
//
// Threads: `run` on the session's run task; `setSound` and `ended` on any
// thread. The video and audio hooks run on their channels' threads and hold
// the session only weakly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "codec/frame.h"
#include "session/rights.h"

namespace tazu::peer {
class Channel;
}

namespace tazu::session {

class Port;
class MediaSink;
struct ctlMsg;
class VideoView;

class Viewer {
 public:
  // What the viewer side uses besides its port: the link, this computer's
  // name, the time limits, the media sink and the session's extras. The
  // functions are called on the run task, from `run` on.
  struct Needs {
    // The link's certificate fingerprints: this side's, then the host's.
    std::function<std::pair<std::string, std::string>()> fingerprints;
    // The link's channel with this label, or null.
    std::function<peer::Channel*(std::string_view label)> channel;
    // This computer's name, for "hello".
    std::function<std::string()> name;
    Duration challenge = std::chrono::seconds(60);  // "challenge" once the link is up
    Duration answer = std::chrono::seconds(90);     // "granted" or "denied" after "hello"
    MediaSink* media = nullptr;                     // may be null
    // The extras: "files" held before "hello", admitted at "granted" (before
    // the page learns of it), started once the record says connected.
    std::function<void()> hold;
    std::function<void(const session::Rights&)> admit;
    std::function<void()> start;
    // What both control loops handle ("bye", "chat", "clip").
    std::function<void(const ctlMsg&)> common;
  };
  // `s` owns this part and outlives it; `password` is wiped once the proofs
  // are made or the session ends.
  Viewer(Port& s, Needs needs, std::string password, std::vector<codec::Codec> codecs);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // The admission and what follows it; a failure ends the session with its sentence.
  void run();
  // Plays or mutes the host's sound (local only).
  void setSound(bool on);
  // From the session's end: the password is wiped if it is still here.
  void ended();

 private:
  Status admit();
  // Hands every whole picture of "video" to the media sink.
  void hookVideo();
  // With the sound right: plays what arrives on "audio".
  void playAudio();
  // The control loop, as a task of the session.
  void control(std::stop_token stop);

  Port& s_;
  const Needs n_;
  std::shared_ptr<VideoView> view_;  // once "video" is hooked; guarded by mu_
  // What this computer can show, Tiles last (offered in "hello").
  const std::vector<codec::Codec> codecs_;

  std::mutex mu_;
  std::string password_;  // guarded by mu_; emptied once the proofs are made
  // The host's sound is not played; made only when sound can be played,
  // written by setSound while the "audio" hook reads it (guarded by mu_).
  std::shared_ptr<std::atomic<bool>> muted_;
};

}  // namespace tazu::session
