// The peer link: one verified WebRTC connection between the two computers of
// a session, with its data channels agreed in advance.
//
// The link is opened from the ID server's "start" message and negotiates
// through the signalling client: the viewer offers, the host answers. Each
// description is signed with this computer's device key and checked against
// the key the server announced for the other side; the other side's DTLS
// certificate fingerprint is fixed by the first description it sends, and
// every later one (an ICE restart) must present the same. The safety code
// both users can compare is derived from both keys and both fingerprints.
//
// Each link has one task of its own (the link task) that applies signalling
// messages, candidates and connection-state changes in arrival order, and
// runs the TURN renewal timer on the link's Clock. The WebRTC threads only
// hand events to it and never wait for it, and Signal never waits either.
// Only an "end" is not queued: Signal ends the link with it at once, on the
// caller's thread, ahead of anything still waiting for the link task.
// Channel messages bypass the link task: each channel delivers on its own
// thread (peer/channel.h).
//
// A link ends once, for the first reason that comes (an "end" from the other
// side, Close, a failed verification, a lost or closed connection); `Done`
// fires and `Err` tells why. An ended link never comes back.
//
// Every operation is safe from any thread. The Sender passed to Open must
// outlive the link. Dropping the last reference closes the connection
// quietly (no "end" is sent; call Close first for that).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "peer/channel.h"
#include "peer/crypto.h"
#include "peer/msg.h"
#include "peer/sender.h"

namespace tazu::peer {

namespace wrtc {
class Conn;
enum class ConnState;
}  // namespace wrtc

// The link ended because an "end" arrived or was sent. code() holds the end
// reason; the text is "session ended: " + reason.
inline constexpr ErrorTag kEndError{"session ended"};
Error EndError(std::string_view reason);

// The connection failed (after the viewer's one ICE restart).
inline constexpr ErrorTag kConnectionLost{"the connection was lost"};
// The connection was closed underneath the link.
inline constexpr ErrorTag kConnectionClosed{"the connection was closed"};
// A description failed verification (text: kNotVerified of peer/crypto.h).
inline constexpr ErrorTag kNotVerifiedError{kNotVerified};

// One entry of the channel table: the channel with id = its position.
struct ChannelEntry {
  std::string_view label;
  bool lossy = false;  // unordered, no retransmissions
};

// The channels of a session, in id order.
inline constexpr std::array<ChannelEntry, 5> kSessionChannels{{
    {"ctl", false},
    {"input", false},
    {"video", false},
    {"audio", true},
    {"files", false},
}};

// Room for what the other side (through the ID server) can make a link keep:
// signalling messages not yet applied by the link task, and candidates that
// came before the first remote description. Beyond it they are dropped.
inline constexpr size_t kMaxPendingSignals = 256;
inline constexpr size_t kMaxEarlyCandidates = 64;

// Whether traffic goes through a TURN relay, and the round-trip time.
struct Path {
  bool Relayed = false;  // "relayed"
  Duration RTT{};        // "rtt"
  bool operator==(const Path&) const = default;
};

// ICE time-outs of the transport. Every link of the program uses the
// defaults; tests that cut a network shorten them.
struct IceTimeouts {
  Duration disconnected = 8s;  // no answer to checks for this long: disconnected
  Duration failed = 25s;       // ... and for this long: failed
  Duration keepAlive = 2s;     // check interval of a working connection
};

class Link {
 public:
  // Builds the link from a "start" message: creates the connection with the
  // ICE servers of "start" (loopback host candidates only when `loopback`)
  // and the channels of `channels`, schedules the TURN renewal, and on the
  // viewer sends the offer at once. `sig` must outlive the link. Fails when
  // the connection or a channel cannot be made, or when the viewer's offer
  // fails (after sending "end" with "error").
  static Result<std::shared_ptr<Link>> Open(Sender& sig, const Key& key,
                                            std::span<const ChannelEntry> channels, bool loopback,
                                            const Msg& start, Clock& clock = Clock::real(),
                                            const IceTimeouts& timeouts = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Hands the link a signalling message of its session: "offer", "answer",
  // "ice", "turn", "end"; everything else (and a message of another session)
  // is ignored. Never waits: "end" ends the link at once, the others are
  // applied on the link task (dropped when kMaxPendingSignals are waiting).
  void Signal(const Msg& msg);

  // Waits until the link is up (connected with every channel open: ok), has
  // ended (its error), `stop` fires (kCanceled) or `deadline` passes
  // (kDeadline). The deadline is on the link's Clock.
  Status Wait(std::stop_token stop = {}, Instant deadline = Instant::max());
  // Fires when the link has ended; waitFirst can wait on it.
  const Event& Done() const { return done_; }
  // Why the link ended; ok while it has not.
  Status Err() const;

  // The channel with this label, or null.
  peer::Channel* Channel(std::string_view label) const;

  // Ends the link and tells the other side ("end" with `reason`). Does
  // nothing once the link has ended; of several calls only the first sends.
  void Close(std::string_view reason);

  // Relayed or direct, and the round-trip time of the connection in use
  // (not relayed and zero while there is none, or when `stop` fires before
  // the statistics come).
  peer::Path Path(std::stop_token stop = {}) const;
  // The six digits both users compare; meaningful once Wait succeeded.
  std::string SafetyCode() const;
  // This side's and the other side's certificate fingerprint.
  std::pair<std::string, std::string> Fingerprints() const;

  // Events waiting for the link task, and candidates kept for the first
  // remote description.
  struct Backlog {
    size_t events = 0;
    size_t candidates = 0;
  };
  Backlog backlogForTesting() const;

  const std::string SID;      // the session ("sid" of "start")
  const bool Viewer;          // "role" was "viewer"
  const std::string PeerID;   // "peer"
  const std::string PeerPub;  // "peer_pub"

 private:
  struct Ev;
  class Events;
  Link(Sender& sig, const Key& key, const Msg& start, Clock& clock);

  void run();
  void handle(Ev& ev);
  void onSignal(const Msg& msg);
  Status remote(const std::string& fingerprint, const Msg& msg);
  void addCandidate(const Json& c);
  Status offer(bool restart);
  Status sendDescription(const std::string& sdp, const char* kind);
  void stateChanged(wrtc::ConnState state);
  void checkUp();
  void schedule(int64_t expires);
  void renewed(const Msg& msg);
  void fail(Error why);

  Sender& sig_;
  const Key key_;  // a copy: signs descriptions for the life of the link
  Clock& clock_;

  // Fired when connected with every channel open.
  Event up_;
  // Fired once the link has ended; `why_` is written before.
  Event done_;

  // Events for the link task, in arrival order; appending never waits
  // (see Events in link.cpp for what is bounded and dropped).
  std::unique_ptr<Events> events_;

  // Guards the fields below it; never held across a call into the connection.
  mutable std::mutex mu_;
  bool remoteOK_ = false;             // a remote description has been applied
  std::vector<Json> queued_;          // remote candidates that came before it (at most kMaxEarlyCandidates)
  std::string localFP_;               // from the last local description
  std::string remoteFP_;              // from the first remote description
  std::optional<Error> why_;          // why the link ended
  Instant turnDue_ = Instant::max();  // when to ask for fresh TURN servers

  // Close has sent its "end" (or "end" went out for a failed check).
  std::atomic<bool> closeSent_{false};

  // Owned by the link task.
  size_t closedChannels_ = 0;  // channels not open yet
  bool connected_ = false;     // the connection reported "connected"
  int restarts_ = 0;           // ICE restarts made after a failure

  std::unique_ptr<wrtc::Conn> conn_;
  std::stop_source stop_;  // stops the link task and its waits on the library
  std::jthread task_;      // the link task
};

}  // namespace tazu::peer
