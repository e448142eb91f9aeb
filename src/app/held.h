// The command line's viewer sessions: "snapshot" (app/snapshot.h) and
// "send", "get", "ls" and "watch" hold one viewer session through the same
// application graph and facade as the window, with a Window of their own.
//
// `Held` is that window. It keeps the events the page would get, hands the
// facade the files named on the command line (the open dialog's answer),
// and follows one session through its events: it signs in, rings the host,
// waits for the admission, takes events until what the command waits for
// has come, and ends the session on the way out ("bye"), waiting briefly so
// that the recent session is recorded like any other. A session that ends
// early gives the sentence the page would show.
//
// Each command signs in, rings the host, waits for the admission (at most
// kSnapshotLimit), does its work and ends the session.
//
// Output: results on `out` (one line per finished file, a listing, or one
// JSON line per second for "watch"); failures and, when `progress` is set,
// progress on `err`. Each returns the exit status (0, or 1 on a failure).
//
// Threads: every command, and every method of Held but Emit and OpenFiles,
// runs on the caller's thread; `stop` cancels it. The App calls Emit and
// OpenFiles from its own threads: Emit only queues (a bounded number), and
// the files chosen are read under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/wav.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "capture/capture.h"

namespace tazu::app {

struct HeldRequest {
  std::string id;                 // the host's ID, as typed
  std::string password;           // its one-time or fixed password
  bool acceptChangedKey = false;  // accept (and re-pin) a changed host key
};

// The one sentence for a command that got nowhere within its time limit.
inline constexpr std::string_view kNoAnswerSentence = "No answer";
// How long to wait for the sign-in before giving up with "Not connected to
// the server".
inline constexpr Duration kSignInLimit = std::chrono::seconds(20);

// The outcomes a command tells apart from the session's own sentences.
inline constexpr ErrorTag kHeldNoAnswer{kNoAnswerSentence};  // a deadline passed
inline constexpr ErrorTag kHeldCancelled{"Cancelled."};      // the command's stop fired

class Held final : public Window {
 public:
  // Waits and deadlines are on `clock`, which must outlive this window.
  explicit Held(Clock& clock = Clock::real()) : clock_(clock) {}

  void Emit(std::string_view name, const Json& payload) override;
  Result<std::vector<std::string>> OpenFiles(std::string_view title) override;
  Result<std::string> SaveFile(std::string_view title, std::string_view name) override;
  // The answer of the open dialog from now on.
  void choose(std::vector<std::string> files);

  // Signs in (within kSignInLimit), rings the host offering `codecs`, and
  // waits for the admission until `deadline`. `self` is this window, shared
  // with the App, which may outlive the command. Fails with the sentence to
  // show, kHeldNoAnswer at the deadline or kHeldCancelled on `stop`.
  Status open(App& app, const HeldRequest& req, const std::vector<std::string>& codecs, std::stop_token stop,
              std::shared_ptr<Window> self, Instant deadline);
  // Takes events until `done` (given each event of this session, after it
  // was applied) holds. Fails with the session's sentence when it ended,
  // kHeldNoAnswer at the deadline, kHeldCancelled on stop.
  Status follow(const std::function<bool(const std::string& name, const Json& payload)>& done,
                Instant deadline = Instant::max());
  // Applies the session's events that are already here, without waiting;
  // the other events are dropped.
  void takeWaiting();
  // The events not yet taken, for waiting on them together with something
  // else (waitFirst).
  Queue<std::pair<std::string, Json>>& events() { return events_; }
  // Ends the session and waits up to 3 s for its end. Does nothing before
  // open rang or once the session has ended.
  void close();

  // What the session's events said last.
  const std::string& sid() const { return sid_; }
  const std::string& state() const { return state_; }
  bool ended() const;
  // The sentence for a session that ended.
  std::string why() const;
  const std::string& display() const { return display_; }  // the monitor shown
  const std::vector<capture::Display>& displays() const { return displays_; }
  const std::string& codec() const { return codec_; }
  bool relayed() const { return relayed_; }
  int64_t rtt() const { return rtt_; }
  // Whether the host shares its sound in this session.
  bool soundRight() const { return soundRight_; }

 private:
  // Takes one event: applies it when it is this session's record.
  void apply(const std::string& name, const Json& payload);

  Clock& clock_;
  App* app_ = nullptr;
  std::stop_token stop_;
  Queue<std::pair<std::string, Json>> events_{16384};
  std::mutex mu_;
  std::vector<std::string> files_;  // guarded by mu_
  std::string sid_, state_, error_, display_, codec_;
  std::vector<capture::Display> displays_;
  bool relayed_ = false;
  bool soundRight_ = false;
  int64_t rtt_ = 0;
};

// Sends the files (paths on this computer) to the host's Downloads.
int sendCommand(App& app, const HeldRequest& req, const std::vector<std::string>& files, std::stop_token stop,
                std::ostream& out, std::ostream& err, bool progress);
// Fetches the files (full paths on the host) into the App's Downloads.
int getCommand(App& app, const HeldRequest& req, const std::vector<std::string>& paths, std::stop_token stop,
               std::ostream& out, std::ostream& err, bool progress);
// Lists a folder of the host ("" for its starting points), one entry per
// line: "d" or "-", the size, the last change (RFC 3339) and the full path,
// separated by tabs; folders first.
int lsCommand(App& app, const HeldRequest& req, const std::string& path, std::stop_token stop, std::ostream& out,
              std::ostream& err);
struct WatchOptions {
  int seconds = 0;             // how long to hold the session; 0: until stopped
  WavWriter* sound = nullptr;  // where to record the session's sound (made by the caller, closed here)
};

// Holds the session for `seconds` (0: until stopped) and prints once a
// second one JSON line: {"seconds","frames","bytes","fps","path","rtt"}
// (totals received so far, frames of the last second, "direct" or "relay",
// the round-trip time in milliseconds), with a sound file also "sound",
// the milliseconds of sound received so far. Print jobs that arrive are
// kept in the print-jobs folder, each named on `err`.
//
// Without a sound file the session's sound is muted (nothing to decode).
// With one, the sound is recorded from the admission on (SoundRecorder);
// the file is finished on every way out, Ctrl+C included. A session
// without the sound right, or one in which no sound came, is said once on
// `err`; the file then holds silence. A write error ends the command
// (exit 1).
int watchCommand(App& app, const HeldRequest& req, const WatchOptions& opts, std::stop_token stop,
                 std::ostream& out, std::ostream& err);

}  // namespace tazu::app
