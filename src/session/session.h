// One session: the connection between this computer and one other, seen
// from one side — viewer (this computer rang and shows the other screen) or
// host (this computer was rung and is shown).
//
// `Session` is what both sides have in common: the record the page sees,
// the control channel, the start on "start" and the end. Each side's own
// work lives in a part the session owns:
//   Viewer (session/viewer.h)     its half of the admission, the pictures and
//                                 sound it hands on, its control loop
//   Host (session/host.h)         the admission (session/admission.h), the
//                                 control loop, the screen it sends
//                                 (session/screen.h), input and sound
//   Files (session/files.h)       both sides: the file transfer and print jobs
//   Clip (session/clip.h)         both sides: the shared clipboard
//
// A session is made by the Manager (session/manager.h) when this computer
// rings or is rung, and lives until `end` has run. Its life, in order:
//  1. "start" from the ID server: the other computer and its pinned key are
//     checked and the peer link is opened (`start`, on the signalling
//     client's task);
//  2. the run task waits for the link, shows the safety code, starts the
//     path watcher and a task that ends the session when the link ends;
//  3. admission: the host sends "challenge", the viewer answers "hello" with
//     its proofs, the host checks them, asks its user (or grants the
//     unattended rights) and answers "granted" or "denied" (`Host::run`,
//     `Viewer::run`, on the run task);
//  4. after admission each side's work runs on tasks of its own (control
//     loop, video, sound, clipboard) and on the link's channel threads;
//  5. the session ends by "bye" from either side, the link's end, or
//     `end`; `end` runs once, whatever ends it: it fires the session's stop
//     token (every task of the session stops on it), closes the link and the
//     file transfer, takes the session out of the manager, raises the last
//     "session" event and calls OnEnded.
//
// The control channel "ctl" carries one JSON object per message (`ctlMsg`);
// its hook only decodes and queues (room for 64: further messages are
// dropped), so it never waits on the session. `waitCtl` and the control
// loops take from that queue.
//
// Locks: `mu_` guards the record the page sees and the few fields named
// below, and is held only for short reads and writes; nothing is called out
// while it is held. Each part has its own lock, never held while calling
// into the session. The manager's lock comes before a session's lock; a
// session releases its own before it takes the manager's.
//
// Lifetime: every task of the session holds a shared reference to it, the
// channel hooks a weak one, so the session is destroyed by whichever of them
// lets go last once it has ended; its TaskGroup then hands a task that
// destroys its own group to the reaper. The parts live as long as the
// session: a task or hook that uses a part holds the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "capture/capture.h"
#include "chat/chat.h"
#include "codec/frame.h"
#include "peer/link.h"
#include "peer/msg.h"
#include "session/ctl.h"
#include "session/port.h"
#include "session/rights.h"

namespace tazu::files {
class Transfer;
}

namespace tazu::session {

class Manager;
struct Options;
class Viewer;
class Host;
class Files;
class Clip;

// The states a session passes through (Info::State).
inline constexpr std::string_view kRinging = "ringing";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kEnded = "ended";

// The sentences a user sees (the page translates them by their exact text).
inline constexpr std::string_view kEndedByPeer = "The other computer ended the session";
inline constexpr std::string_view kConnectionLost = "The connection was lost";
inline constexpr std::string_view kNotVerifiedSentence = "The connection could not be verified";
inline constexpr std::string_view kKeyChangedSentence = "This computer's key has changed";
inline constexpr std::string_view kDenied = "Denied";
inline constexpr std::string_view kNoAnswer = "No answer";
inline constexpr std::string_view kWrongPasswordSentence = "Wrong password";
inline constexpr std::string_view kTooManyTriesSentence = "Too many tries";
inline constexpr std::string_view kScreenNotShared = "The screen can't be shared";
inline constexpr std::string_view kTooManySessions = "Too many sessions";
inline constexpr std::string_view kOwnID = "That's your own ID";
inline constexpr std::string_view kBlockedSentence = "This ID is blocked";
inline constexpr std::string_view kOffline = "Offline";
inline constexpr std::string_view kNotConnectedSentence = "Not connected to the server";
inline constexpr std::string_view kSessionEnded = "This session has ended.";
inline constexpr std::string_view kNoFiles = "Files are not allowed in this session.";
inline constexpr std::string_view kNoRestart = "Restart is not allowed in this session.";

// The longest name from "hello" that replaces the one from "request" (code points).
inline constexpr size_t kMaxPeerName = 64;
// Room in the control queue; a message arriving while it is full is dropped.
inline constexpr size_t kCtlQueue = 64;

// What the page sees of one session.
struct Info {
  std::string SID;         // "sid"
  bool Viewer = false;     // "viewer": this computer rang
  std::string PeerID;      // "peerId"
  std::string PeerName;    // "peerName": from "request", then from "hello"; empty on a viewer
  std::string State;       // "state": ringing, waiting, connected, ended
  std::string SafetyCode;  // "safetyCode": empty until the link is up
  bool Relayed = false;    // "relayed": through a TURN relay
  int64_t RTT = 0;         // "rtt": round-trip time, whole milliseconds
  session::Rights Rights = session::Rights::None();  // "rights": all off until admission
  std::optional<std::vector<capture::Display>> Displays;  // "displays": null until admission
  std::string Display;     // "display": the monitor being shown
  std::string Codec;       // "codec": "tiles", "vp8" or "h264"
  bool Sound = false;      // "sound": viewer only, the host's sound is played
  WallTime Started;        // "started": when the record was made (RFC 3339)
  std::string Error;       // "error": why it ended; left out when empty
  bool operator==(const Info&) const = default;
};

// Keys in the order above; "error" left out when empty.
Json toJson(const Info& info);

// The three message tables: an ID server error code, an end reason, and
// the error with which a peer link ended (ok: it has not ended) turned into
// the sentence a user sees.
std::string serverMessage(std::string_view code);
std::string endMessage(std::string_view reason);
std::string linkMessage(const Status& linkError);

class Session final : public Port, public std::enable_shared_from_this<Session> {
 public:
  // What the manager knows when it makes a session.
  struct Params {
    std::string sid;
    bool viewer = false;
    std::string peerID;
    std::string peerName;                 // host: "name" of "request"
    std::string password;                 // viewer: typed, kept until the proofs are made
    std::vector<codec::Codec> codecs;     // viewer: what it can show, Tiles last
    bool trust = false;                   // viewer: accept a changed host key
  };
  // `m` must outlive the session (the manager waits for its sessions).
  Session(Manager& m, Params p);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& sid() const override { return sid_; }
  std::weak_ptr<Port> weak() override { return weak_from_this(); }
  bool viewer() const { return viewer_; }
  // A copy of the record, taken under the lock.
  Info snapshot() const override;
  // The peer link, or null before "start".
  std::shared_ptr<peer::Link> link() const;
  // Fires when the session has ended.
  std::stop_token token() const override { return tasks_.token(); }
  // Whether `end` has run.
  bool ended() const;

  // --- lifecycle (session.cpp); any thread unless said otherwise ---

  // Handles "start" (on the signalling client's task): checks the peer and
  // its key, opens the link, hooks "ctl" and starts the run task.
  void start(const peer::Msg& msg);
  // Encodes and sends one control message on "ctl".
  Status send(const ctlMsg& m) override;
  // The next control message of one of `types` before `deadline`; other
  // messages are taken and dropped. Fails with "No answer", the link's end
  // sentence, or kEndedByPeer when this session has ended. A wait for the
  // answer to a message takes its deadline before sending it, so that the
  // time the send took counts. Only the admission waits here.
  Result<ctlMsg> waitCtl(Instant deadline, std::initializer_list<std::string_view> types) override;
  // The next control message for a control loop; empty once the session stops.
  std::optional<ctlMsg> nextCtl(std::stop_token stop) override;
  // Tells the viewer why (as "denied"), gives it up to 200 ms to read that
  // and hang up, closes the link with reason "denied" and ends with `reason`.
  void deny(const std::string& reason) override;
  // Ends the session at this side's request and tells the other side:
  // "bye" on a link (closed once the transport has taken it, after at most
  // 300 ms), else "end" through the ID server. The session ends without an
  // error.
  void close(std::string_view reason);
  // Records that this side begins to end the session with `error` (the
  // first caller's error stays), so that the link's end does not change
  // why; false once it has ended.
  bool ending(const std::string& error);
  // Ends the session once with `error` (empty: no error); later calls do nothing.
  void end(const std::string& error) override;
  // Handling shared by both control loops: "bye", "chat", "clip".
  void control(const ctlMsg& m);
  // Applies `change` to the record under the lock, then raises "session".
  void set(const std::function<void(Info&)>& change) override;
  // Raises "session" with a fresh snapshot; nothing once the session's last
  // event has gone out.
  void changed();

  // --- per-session operations of the manager ---

  std::vector<chat::Message> chatLog() const { return chat_.List(); }
  Result<chat::Message> chat(std::string_view text);
  // Viewer: plays or mutes the host's sound (local only); nothing on a host.
  void setSound(bool on);

  // What the session's extras may do, worked out at admission from the
  // granted rights and, on a viewer, this user's preferences (read once).
  struct Extras {
    bool clipboard = false;   // clipboard texts are exchanged
    bool files = false;       // the file transfer runs with files allowed
    bool print = false;       // print jobs travel
    bool noIncoming = false;  // viewer: files the host sends are refused
    bool operator==(const Extras&) const = default;
  };
  Extras extras() const;
  // The file-transfer engine while files or print are granted, else null.
  std::shared_ptr<files::Transfer> transfer() const;

  // --- for the session's parts ---

  Manager& manager() const { return m_; }
  const Options& options() const;
  Clock& clock() const override;
  // Starts a task of the session; it must stop on the token it is given.
  void spawn(std::function<void(std::stop_token)> task) override;
  // Raises an event on the page through the manager.
  void emit(std::string_view name, const Json& payload) override;
  // Both sides at admission, before the other side learns of it: works out
  // the extras (reading this user's viewer preferences once), keeps them and
  // starts the file transfer when files or print are granted, so that it
  // takes "files" messages from the first one.
  void admitExtras(const session::Rights& rights);
  // Both sides, right after admission: the clipboard and the print watcher.
  void startExtras();
  Files& files() const { return *files_; }

 private:
  friend class Manager;

  // Raises "session" with a snapshot taken now, under emitMu_. Only the
  // end's own call (`last`) raises the state "ended", and nothing follows it.
  void emitSnapshot(bool last);
  std::string endingError() const;
  // The hook of "ctl": decodes and queues without waiting.
  void received(std::span<const uint8_t> data);
  // The run task; the link must be up by `linkBy`.
  void run(std::stop_token stop, bool keyChanged, std::string peerPub, Instant linkBy);
  // Task: Relayed and RTT every 2 s.
  void watchPath(std::stop_token stop);

  // Declared first, destroyed last: tells the manager the session is gone.
  std::shared_ptr<void> live_;
  Manager& m_;
  const std::string sid_;
  const bool viewer_;
  // Viewer: a changed host key is accepted.
  const bool trust_;

  // The parts, made with the session and destroyed after its tasks have
  // been joined. One of viewerPart_ and hostPart_ is set, by the side.
  std::unique_ptr<Viewer> viewerPart_;
  std::unique_ptr<Host> hostPart_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Clip> clip_;

  // The session's tasks; its stop token is the session's cancellation token.
  TaskGroup tasks_;
  // Control messages received on "ctl", in arrival order.
  Queue<ctlMsg> ctl_{kCtlQueue};
  // The log of chat lines (its own lock).
  chat::Log chat_;

  // Orders this session's "session" events: a snapshot is taken and raised
  // under it, so the page sees the changes in the order they were made.
  // Held while Emit runs (which must not change this session); taken before mu_.
  std::mutex emitMu_;
  bool lastRaised_ = false;  // guarded by emitMu_: the end's event has gone out

  mutable std::mutex mu_;
  Info info_;                                  // guarded by mu_
  std::shared_ptr<peer::Link> l_;              // guarded by mu_
  bool ended_ = false;                         // guarded by mu_
  Extras extras_;                              // guarded by mu_; set by admitExtras
  // guarded by mu_: this side has begun to end the session (deny, close),
  // and with which error; the first to begin decides.
  std::optional<std::string> ending_;
};

}  // namespace tazu::session
