// The session manager: the one place that knows every live session of the
// process, whether this computer shows another one (viewer) or is shown
// (host).
//
// It sits between the signalling client, whose unsolicited messages it
// receives through Handle, and the program's facade, whose calls it serves:
// Connect rings a host and makes a viewer session; a "request" from the ID
// server makes a host session; every later message of a session goes to the
// session or to its peer link. It turns the ID server's error codes and end
// reasons into the sentences the user sees, and tells the page about every
// change through the "session" event (payload: the session's Info).
//
// Events raised through Options::Emit (name, payload):
//   "session"  Info                       every change; the last has state "ended"
//   "prompt"   Prompt                     a viewer waits for this user's Allow
//   "password" text                       the one-time password was renewed
//   "chat"     {"sid", "message"}         a chat line was sent or received
//   "notice"   {"sid", "text"}            the host sent a notice (viewer)
//   "transfer" {"sid", "transfer"}        a report of the file transfer (files::Event)
//   "printjob" {"sid", "name", "path"}    a print job arrived whole (viewer)
//
// Threads: Handle runs on the signalling client's reading task, one message
// at a time; every other operation may be called from any thread at the same
// time. Emit, OnEnded and the MediaSink are called from session tasks, channel
// threads, the client's task or the caller's thread, never under the manager's
// lock or a session's record lock. A session raises its "session" events under
// its own event lock (one at a time, in order), so Emit must not wait for
// another thread's call into the same session. The manager's lock guards the
// session map only and comes before any session's lock.
//
// Shut-down: destroying the manager ends every session (EndAll) and waits
// until their tasks have finished, at most Limits::shutdown: every task of a
// session stops on its own within that time, so one still running then is a
// fault the program cannot recover from (its tasks refer to the manager and
// to what Options references): it is logged and the process aborts rather
// than hangs. Stop the signalling client's Run (or at least its Handle
// hook) before that.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/chat.h"
#include "codec/frame.h"
#include "files/transfer.h"
#include "peer/crypto.h"
#include "peer/link.h"
#include "peer/msg.h"
#include "peer/pins.h"
#include "peer/signal.h"
#include "print/print.h"
#include "clipboard/clipboard.h"
#include "session/media_sink.h"
#include "session/password.h"
#include "session/prompt.h"
#include "session/rights.h"
#include "session/session.h"

namespace tazu::session {

// Time limits of a session, measured on the manager's clock.
struct Limits {
  Duration link = std::chrono::seconds(30);       // the link is up after "start"
  Duration challenge = std::chrono::seconds(60);  // viewer: "challenge" once the link is up
  Duration hello = std::chrono::seconds(60);      // host: "hello" after the challenge
  Duration answer = std::chrono::seconds(90);     // viewer: "granted" or "denied" after "hello"
  // ~Manager: every session, once told to end, has finished its tasks.
  Duration shutdown = std::chrono::seconds(10);
};

// Runs `command` (its first word found on PATH) and waits up to `limit` for
// it to exit. A failure to start it, a non-zero exit status or a signal is
// the error; a program still running at `limit` is killed and fails with
// "<name> did not finish within <n> s". It runs in a process group of its
// own, which is ended with it: nothing it started outlives the call.
Status RunCommand(const std::vector<std::string>& command, Duration limit);
// Asks the system to restart the computer (`systemctl reboot`) and waits up
// to 30 s for the request to be taken (RunCommand's errors).
Status RestartComputer();
// Ctrl+Alt+Del for a viewer, on a computer without the service that sends it.
inline constexpr std::string_view kNoSasService = "Ctrl+Alt+Del needs unattended access on the remote computer.";
Status NoSecureAttention();

// What the program hands to the manager. The referenced objects must
// outlive it.
struct Options {
  peer::Client& Signal;           // "allow", "end", Ring; its ID is compared in Connect
  const peer::Key& Key;           // this computer's device key, for every peer link
  peer::Pins& Pins;               // the pinned keys of other computers
  session::Passwords& Passwords;  // this computer's passwords as host
  std::string Name;               // this computer's name at start (see SetName)
  // The rights of a viewer admitted with the fixed password; absent: the
  // default rights.
  std::function<session::Rights()> Unattended;
  // This user's preferences as a viewer; absent: the defaults.
  std::function<session::ViewerPrefs()> Viewer;
  // How many sessions this computer hosts at once, asked at each request
  // (a further one is refused: the viewer sees "Too many sessions");
  // absent: kDefaultMaxSessions.
  std::function<int()> MaxSessions;
  // Raises an event on the page; absent: events are dropped.
  std::function<void(std::string_view name, const Json& payload)> Emit;
  // Receives the pictures and sound of viewer sessions; may be null.
  MediaSink* Media = nullptr;
  // Called once with the final snapshot of every session that ends.
  std::function<void(const Info&)> OnEnded;
  // Peer links also gather loopback candidates (tests; the program leaves it off).
  bool Loopback = false;

  // Every wait, time-out and time stamp of the sessions, and their links.
  Clock& clock = Clock::real();
  // Restarts this computer when a viewer with the restart right asks.
  std::function<Status()> restart = RestartComputer;
  // Sends Ctrl+Alt+Del on this computer when a viewer with control asks.
  std::function<Status()> secureAttention = NoSecureAttention;
  // This computer's monitors, primary first, and a picture source on one
  // of them, for the host side.
  std::function<Result<std::vector<capture::Display>>()> displays = [] { return capture::Displays(); };
  std::function<Result<std::unique_ptr<capture::Source>>(const capture::Display&)> openSource =
      [](const capture::Display& d) { return capture::Open(d); };
  // This computer's clipboard, opened for each session that shares it.
  std::function<Result<std::unique_ptr<clipboard::Board>>()> clipboard = [] { return clipboard::openBoard(); };
  // Where received files go (files::Downloads), and the folder for
  // received print jobs, made when a viewer session with print starts (an
  // error: none are accepted).
  std::function<std::filesystem::path()> downloads = [] { return files::Downloads(); };
  std::function<Result<std::filesystem::path>()> printJobs = [] { return print::jobsDir(); };
  // The folder whose finished PDFs a host with the print right sends: the
  // running user's own in the spool folder.
  std::filesystem::path spool = print::userSpool();
  Limits limits;
  // ICE time-outs of the peer links.
  peer::IceTimeouts ice;
};

class Manager {
 public:
  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Every message the signalling client does not consume itself.
  void Handle(const peer::Msg& msg);

  // Rings the host `id` and makes the viewer session; returns its ID.
  // `codecs` are the names of the video codecs the page can show, in order
  // of preference (unknown names are dropped, tiles is always added); `trust`
  // accepts (and re-pins) a changed host key. `stop` bounds only the wait for
  // the server's reply. Errors: ParseID's, "That's your own ID", the ID
  // server's sentences, "Not connected to the server".
  Result<std::string> Connect(std::stop_token stop, std::string_view id, std::string_view password,
                              const std::vector<std::string>& codecs, bool trust);
  // Snapshots of all live sessions, in no fixed order.
  std::vector<Info> Sessions() const;
  // Ends a session at this user's request; unknown IDs are ignored.
  void End(std::string_view sid);
  // Ends every live session.
  void EndAll();
  // The host user's answer to the allow-prompt of `sid`; false when no
  // prompt of that session is open.
  bool Answer(std::string_view sid, bool allow, const session::Rights& rights);

  // Per-session operations; an unknown or ended session fails with "This
  // session has ended." unless said otherwise.

  // Sends one input event (its JSON) on "input"; without the control right
  // nothing is sent and it succeeds.
  Status Input(std::string_view sid, const Json& event);
  // Asks the host for a key frame; every failure is ignored.
  void RequestKey(std::string_view sid);
  // Asks the host to show monitor `id`; the record changes when it confirms.
  Status ShowDisplay(std::string_view sid, std::string_view id);
  // Plays or mutes the host's sound.
  Status SetSound(std::string_view sid, bool on);
  // Asks the host to restart; "Restart is not allowed in this session."
  // without the restart right.
  Status Restart(std::string_view sid);
  // Sends a chat line; Clean's errors, or the send error.
  Result<chat::Message> Chat(std::string_view sid, std::string_view text);
  // The chat lines of a session; empty for an unknown one.
  std::vector<chat::Message> ChatLog(std::string_view sid) const;
  // The session's file-transfer engine; "Files are not allowed in this
  // session." when neither files nor print were granted.
  Result<std::shared_ptr<files::Transfer>> Transfer(std::string_view sid) const;

  // This computer's name, for rings and "hello" from now on.
  void SetName(std::string name);
  std::string Name() const;

  // --- for the sessions ---

  // The live session `sid`, or "This session has ended.".
  Result<std::shared_ptr<Session>> get(std::string_view sid) const;
  // Emit, if set.
  void emit(std::string_view name, const Json& payload) const;
  // The codecs this computer can encode, worked out at the first call.
  std::vector<codec::Codec> hostCodecs();
  const Options& options() const { return opts_; }
  session::Prompts& prompts() { return *prompts_; }

 private:
  friend class Session;

  void request(const peer::Msg& msg);
  // Whether one more host session fits under Options::MaxSessions.
  bool roomToHost() const;
  void add(const std::shared_ptr<Session>& s);
  // Takes `s` out of the map if it is still the entry of its ID.
  void remove(const Session& s);
  // A token that the session keeps for its whole life; ~Manager waits
  // until every one has gone.
  std::shared_ptr<void> liveToken();

  const Options opts_;
  std::unique_ptr<session::Prompts> prompts_;

  mutable std::mutex nameMu_;
  std::string name_;  // guarded by nameMu_

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;  // guarded by mu_

  std::once_flag codecsOnce_;
  std::vector<codec::Codec> codecs_;

  struct Live;
  std::shared_ptr<Live> live_;
};

// A manager with no sessions and a fresh Prompts.
std::unique_ptr<Manager> NewManager(Options opts);

}  // namespace tazu::session
