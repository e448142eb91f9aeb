// File transfer between the two computers of a session, on the "files"
// channel.
//
// Both sides run the same engine; what each accepts depends on its Options.
// Every message is one kind byte, then JSON (all kinds but 'D') or binary:
//
//   'O' offer   {"id","name","print","size"}   sender -> receiver
//   'D' data    id (4 bytes, big-endian) + up to 32 KiB of the file
//   'E' end     {"id","sha256"}                 lower-case hex of the whole file
//   'X' failed  {"error","id"[,"name"]}         either way
//   'C' cancel  {"id"}                          either way
//   'L' list    {"id","path"}                   viewer -> host ("" = starting points)
//   'l' listing {"entries","error","id"[,"more"]}  host -> viewer
//   'G' fetch   {"path"}                        viewer -> host; comes back as 'O'
//   'A' ack     {"done"[,"end"],"id"}           receiver -> sender: bytes written so far;
//                                               with "end": true, the file is stored whole
//
// JSON keys are written in alphabetical order; readers accept any order and
// ignore keys they do not know. A listing larger than one channel message is
// answered in several 'l' messages; all but the last carry "more": true.
//
// Ids come from one counter per engine: the n-th id is 2 + 2n, plus 1 on the
// host, so the two sides never make the same id.
//
// Invariants:
//  - A file being received lives as "." + name + "." + random + ".part" (createPart) in
//    its target folder and is renamed to a free name only once its size and
//    SHA-256 (computed while it arrived, no second pass) match; it is deleted
//    on every failure and cancel. Nothing is ever written outside the target
//    folder: the offered name is reduced to one safe path element (safeName)
//    and an existing name (or link) is never replaced (freeName).
//  - A sender pauses while the channel holds more than 1 MiB unsent (it
//    waits for the transport to take data, Channel::waitBuffered), and
//    reports progress at most once per 200 ms per file.
//  - Back-pressure from the receiver: a receiver acknowledges an accepted
//    offer at once ('A' with "done" 0) and then every kAckEvery bytes it has
//    written. All files an engine sends together keep at most kWindow bytes
//    sent but not acknowledged, so what waits in the receiving channel's
//    inbox stays well inside its bounds however slow the receiver's disk is,
//    and no piece is ever dropped there. A receiver that never acknowledges
//    (an older program, which ignores 'A') is sent to without a window once
//    kFirstAck has passed without an acknowledgement; a piece it loses then
//    fails the file's size or digest check, never silently. One whose first
//    acknowledgement comes later is held to the window again from then on.
//  - A sender whose receiver acknowledges reports a file "done" only once
//    the receiver has stored it whole ('A' with "end"); a receiver whose end
//    checks fail says why with 'X', and the sender's file turns "failed".
//
// Threads: Handle runs on the channel's message thread (the owner sets the
// channel's hook and passes every message on); it writes received files
// there. Each outgoing file streams on a thread of its own. The other
// operations may be called from any thread. The Report hook is called on
// whichever of these threads made the change (Handle's, a streaming
// thread's, or the caller of Cancel / Close), never with the engine's lock
// held, and it may call the engine back. The engine's lock is never held
// while sending, writing files or reporting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "peer/channel.h"

namespace tazu::files {

namespace fs = std::filesystem;

inline constexpr size_t kPiece = 32768;              // file bytes per 'D'
inline constexpr uint64_t kHighWater = 1u << 20;     // pause above this many unsent bytes
inline constexpr Duration kProgressEvery = 200ms;    // at most one progress report per file
inline constexpr Duration kListWait = 15s;           // how long List waits for its answer
inline constexpr size_t kMaxEntries = 5000;          // entries of one listing
inline constexpr int64_t kWindow = 2 << 20;          // bytes sent, not yet acknowledged, per engine
inline constexpr int64_t kAckEvery = 256 << 10;      // a receiver acknowledges this often
inline constexpr Duration kFirstAck = 5s;            // without any acknowledgement: no window
inline constexpr size_t kMaxFetches = 1024;          // fetches remembered until answered
// Files one engine sends, and receives, at once. Each costs a descriptor,
// and a sent one a thread as well; all of an engine's files share one
// window, so more of them at once would not move more bytes. A receiver
// takes at least as many as a sender streams, so two engines never refuse
// each other's files; beyond that an offer or a fetch is refused.
inline constexpr size_t kMaxOutgoing = 32;
inline constexpr size_t kMaxIncoming = 32;

// Texts the user may see.
inline constexpr std::string_view kNotAllowed = "Not allowed in this session.";
inline constexpr std::string_view kOnlyFiles = "Only files can be sent.";
inline constexpr std::string_view kNoSuchFile = "There is no such file.";
inline constexpr std::string_view kCantRead = "This file can't be read.";
inline constexpr std::string_view kNoAnswer = "The other computer did not answer.";
inline constexpr std::string_view kCantOpen = "This folder can't be opened.";
inline constexpr std::string_view kEnded = "This session has ended.";
inline constexpr std::string_view kTooMuchData = "more data than announced";
inline constexpr std::string_view kDamaged = "the file arrived damaged";
inline constexpr std::string_view kNotPDF = "the print job is not a PDF";
inline constexpr std::string_view kTooMany = "Too many files are being transferred at once.";

struct Options {
  fs::path Downloads;       // received files go here
  fs::path PrintDir;        // received print jobs go here; empty: none accepted
  bool Host = false;        // this side is the session's host
  bool Files = false;       // the session's rights include files
  bool Print = false;       // the session's rights include print
  bool NoIncoming = false;  // viewer only: files sent to it are refused (print jobs are not)
};

// The report of one transfer.
struct Event {
  uint32_t ID = 0;     // "id"
  std::string Name;    // "name": as sent (outgoing) or as stored (incoming)
  bool Out = false;    // "out": this side sends
  bool Print = false;  // "print"
  int64_t Size = 0;    // "size": announced size
  int64_t Done = 0;    // "done": bytes sent or received so far
  std::string State;   // "state": "going", "done", "failed", "cancelled"
  std::string Path;    // "path": where a received file was stored (left out when empty)
  std::string Error;   // "error": why it failed (left out when empty)
  bool operator==(const Event&) const = default;
};
Json toJson(const Event& e);

// One line of a folder listing.
struct Entry {
  std::string Name;   // "name"
  std::string Path;   // "path": what to ask for next
  bool Dir = false;   // "dir"
  int64_t Size = 0;   // "size" (0 when unknown)
  WallTime Modified;  // "modified" (the zero time "0001-01-01T00:00:00Z" when unknown)
  bool operator==(const Entry&) const = default;
};
Json toJson(const Entry& e);
Result<Entry> entryFromJson(const Json& j);

// The folder for received files: ~/Downloads, or the system's temporary
// folder when there is no home folder.
fs::path Downloads();
// Whether the file begins with "%PDF-".
bool IsPDF(const fs::path& path);

// `name` reduced to one harmless file name: only its last path element
// (slashes and backslashes alike), characters that are unsafe in file names
// replaced by "_", invisible format characters and invalid UTF-8 removed, no
// dots or spaces at the end nor dots at the start, device names ("CON",
// "LPT1", ...) prefixed with "_", at most 240 bytes (the extension kept),
// "file" when nothing is left.
std::string safeName(std::string_view name);
// The first of `name`, "stem (2).ext", "stem (3).ext", ... under which
// nothing exists in `folder` (links are not followed). A candidate that
// cannot be looked at is not free; fails after 10,000 candidates.
Result<fs::path> freeName(const fs::path& folder, std::string_view name);
// A file being received is written under a hidden name in its target
// folder until it is whole: "." + the name (at most 200 bytes) + "." + 12
// random lower-case hex digits + ".part". This is the one place that form
// is made and recognised. Whoever writes one holds an exclusive lock
// (flock) on it until it is renamed or deleted, so a program that was
// killed leaves it unlocked.
struct Part {
  int fd = -1;    // open for reading and writing, locked
  fs::path path;  // dir / hidden name
};
// Creates a new part file for `name` in `dir` with `mode`, locked.
Result<Part> createPart(const fs::path& dir, std::string_view name, unsigned mode);
// Whether a bare file name has the form createPart gives.
bool isPartName(std::string_view file);
// Deletes the part files in `dir` that nobody holds: left by a program that
// ended mid-transfer. Only regular files of this user with exactly that
// form go; links, folders and every other name stay. Returns how many went.
size_t RemoveStaleParts(const fs::path& dir);

// The folder's entries as a listing answer: "" gives the starting points
// (the home folder, then "/"); otherwise at most kMaxEntries entries in name
// order, then folders first and by lower-case name. Fails with kCantOpen.
Result<std::vector<Entry>> listFolder(const std::string& path);

// Why the file `path`, to be sent, could not be opened or its status read
// (`err` the errno): kNoSuchFile, kCantRead, or the system's own words.
std::string OpenFault(const fs::path& path, int err);

namespace detail {
struct Record;  // a decoded JSON body
}  // namespace detail

class Transfer {
 public:
  using Report = std::function<void(const Event&)>;

  // `channel`, `clock` and whatever `report` refers to must outlive the
  // engine. The clock paces progress reports and times List out.
  Transfer(peer::Channel& channel, Options options, Report report, Clock& clock = Clock::real());
  // Closes the engine and waits for its streaming threads.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Offers the file to the other side and streams it; returns its id.
  // Needs Files ("Not allowed in this session."); a folder or anything but a
  // regular file fails with "Only files can be sent.". While kMaxOutgoing
  // files stream, it waits (going, no report) and is offered when one ends.
  Result<uint32_t> SendFile(const fs::path& path);
  // The same for a print job; needs Host and Print. `name` is what the
  // other side is told (the file's own name when empty).
  Result<uint32_t> SendPrintJob(const fs::path& path, const std::string& name = {});
  // Asks the other side for the folder's entries ("" for the starting
  // points) and waits up to kListWait, or until `stop` fires.
  Result<std::vector<Entry>> List(const std::string& path, std::stop_token stop = {});
  // Asks the other side to send the file at `path`; it arrives as an offer.
  // When the other side can't send it, a report with state "failed", the
  // path's last element as its name and the other side's error follows.
  Status Get(const std::string& path);
  // Cancels an outgoing or incoming transfer and tells the other side; a
  // transfer that has ended or does not exist is left alone.
  void Cancel(uint32_t id);
  // Ends the engine: every running transfer is cancelled (nothing is sent),
  // later messages are ignored, waiting listings fail with "This session has ended.".
  void Close();
  // One message from the channel, in arrival order.
  void Handle(std::span<const uint8_t> msg);

 private:
  struct Outgoing;
  struct Incoming;
  struct Listing;
  struct Stream;

  uint32_t newID();
  // Opens the file, registers it and offers it; with `wait`, a file beyond
  // kMaxOutgoing waits for a stream to end instead of being refused.
  Result<uint32_t> send(const fs::path& path, bool print, uint32_t id, std::string name, bool wait);
  // Offers a registered file (its place among the streams taken) and starts
  // its stream; on failure the place is given back and `fd` closed.
  Status start(const std::shared_ptr<Outgoing>& out, int fd);
  // Starts waiting files while there is room among the streams.
  void startWaiting();
  void stream(std::stop_token stop, std::shared_ptr<Outgoing> out, int fd);
  // Ends a transfer that is still going (or, with alsoDone, one that is
  // done); false when it had ended already.
  bool finish(const std::shared_ptr<Outgoing>& out, std::string_view state, std::string error = {},
              bool alsoDone = false);
  // Removes an incoming transfer and its ".part" file; false when it was gone already.
  bool drop(const std::shared_ptr<Incoming>& in, std::string_view state, std::string error = {});
  void offered(const detail::Record& r);
  void data(std::span<const uint8_t> body);
  void ended(const detail::Record& r);
  void stopped(const detail::Record& r, bool cancel);
  void fetch(const detail::Record& r);
  void list(const detail::Record& r);
  void answered(const detail::Record& r);
  void acked(const detail::Record& r);
  // Whether `name` was asked for and not yet offered; forgets it.
  bool fetchRefused(const std::string& name);
  // Streaming: waits until `n` more bytes fit the window (true), or until
  // the transfer is over or `stop` fires (false).
  bool room(std::stop_token stop, const std::shared_ptr<Outgoing>& out, int64_t n);
  // Takes a finished transfer's unacknowledged bytes out of the window.
  void leaveWindow(Outgoing& out);
  void sendFailure(uint32_t id, std::string_view error, std::string_view name = {});
  void sendAck(uint32_t id, int64_t done);
  Status sendJson(char kind, const Json& j);
  void report(const Event& e);

  peer::Channel& ch_;
  const Options opt_;
  const Report report_;
  Clock& clock_;
  std::atomic<uint32_t> counter_{0};

  // Guards the maps, `closed_` and every Event of the maps.
  std::mutex mu_;
  bool closed_ = false;
  std::map<uint32_t, std::shared_ptr<Outgoing>> out_;
  std::map<uint32_t, std::shared_ptr<Incoming>> in_;
  std::map<uint32_t, std::shared_ptr<Listing>> lists_;
  // Bytes sent and not acknowledged, over all going files with a window.
  int64_t inFlight_ = 0;
  // Files being sent: from the check before the open to the end of the
  // stream (at most kMaxOutgoing).
  size_t sending_ = 0;
  // Files of this side's user beyond that, in the order given.
  std::deque<std::shared_ptr<Outgoing>> waiting_;
  // The last path elements of fetches asked for and not yet offered.
  std::multiset<std::string> fetches_;

  // Wakes the streaming threads that wait for acknowledgements or for room
  // in the window. A waiter takes the current event before it looks at what
  // it waits for; set() fires that event and puts a fresh one in its place,
  // so a change made after the look is never missed.
  class Wake {
   public:
    std::shared_ptr<tazu::Event> event();
    void set();

   private:
    std::mutex mu_;
    std::shared_ptr<tazu::Event> ev_ = std::make_shared<tazu::Event>();
  };
  Wake wake_;

  // The streaming threads; finished ones are joined when the next starts.
  std::mutex streamsMu_;
  std::stop_source stop_;
  std::vector<std::unique_ptr<Stream>> streams_;
};

}  // namespace tazu::files
