// The host's admission of a viewer, on the session's run task once the link
// is up. In order:
//  1. sends "challenge" (a fresh nonce and the one-time password's salt);
//  2. waits for "hello" (Limits::hello) and takes the viewer's name from it
//     (when it is at most kMaxPeerName code points);
//  3. checks the proofs, bound to this very link, against this computer's
//     passwords ("Wrong password", "Too many tries"); a first-time viewer's
//     key is pinned as soon as its password is accepted;
//  4. the rights: the fixed password gives the unattended rights; the
//     one-time password asks this computer's user ("prompt"), whose Allow
//     also accepts a changed viewer key and renews the one-time password;
//  5. this computer's monitors and the codec both sides can use.
// What it decides is the `Grant`; the host side sends it as "granted" once
// the handlers the rights need are in place, or "denied" with the error.
//
// Threads: `decide` runs on the session's run task; it waits on the control
// queue and on the user's answer, and stops with the session.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "capture/capture.h"
#include "codec/frame.h"
#include "session/rights.h"

namespace tazu::peer {
class Pins;
}

namespace tazu::session {

class Port;
class Passwords;
class Prompts;

// What the host grants a viewer.
struct Grant {
  session::Rights rights;
  std::vector<capture::Display> displays;  // this computer's monitors; the first is shown
  codec::Codec codec = codec::Codec::Tiles;
};

class Admission {
 public:
  // What the admission reads and changes besides the session; all of it
  // must outlive the admission.
  struct Needs {
    session::Passwords& passwords;
    peer::Pins& pins;
    session::Prompts& prompts;
    // The rights of the fixed password; absent: the default rights.
    std::function<session::Rights()> unattended;
    // This computer's monitors, primary first.
    std::function<Result<std::vector<capture::Display>>()> displays;
    // The codecs this computer can encode.
    std::function<std::vector<codec::Codec>()> codecs;
    // The link's certificate fingerprints: this side's, then the viewer's.
    std::pair<std::string, std::string> fingerprints;
    // How long "hello" may take after the challenge.
    Duration hello = std::chrono::seconds(60);
  };
  // `s` must outlive the admission; `keyChanged`: the viewer's key differs
  // from the one pinned for its ID; `viewerPub`: the key it signed in with.
  Admission(Port& s, Needs needs, bool keyChanged, std::string viewerPub)
      : s_(s), n_(std::move(needs)), keyChanged_(keyChanged), viewerPub_(std::move(viewerPub)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Steps 1 to 5; fails with the sentence the viewer is denied with.
  Result<Grant> decide();

 private:
  Port& s_;
  const Needs n_;
  const bool keyChanged_;
  const std::string viewerPub_;
};

}  // namespace tazu::session
