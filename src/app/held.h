// The command line's viewer sessions: "send", "get", "ls" and "watch" hold
// one viewer session through the same application graph and facade as the
// window, with a Window of their own that hands the facade the files named
// on the command line (the open dialog's answer) and keeps the events the
// page would get.
//
// Each command signs in, rings the host, waits for the admission (at most
// kSnapshotLimit), does its work and ends the session ("bye"). A session
// that ends early gives the sentence the page would show.
//
// Output: results on `out` (one line per finished file, a listing, or one
// JSON line per second for "watch"); failures and, when `progress` is set,
// progress on `err`. Each returns the exit status (0, or 1 on a failure).
//
// Threads: every command runs on the caller's thread; `stop` cancels it.
#pragma once

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wav.h"

namespace tazu::app {

struct HeldRequest {
  std::string id;                 // the host's ID, as typed
  std::string password;           // its one-time or fixed password
  bool acceptChangedKey = false;  // accept (and re-pin) a changed host key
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
