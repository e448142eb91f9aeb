// The address book: computers the user saved under a name of their own, and
// the most recent sessions in both directions.
//
// Both lists live in "book.json" in the settings directory, behind one Book
// per process:
//   {"entries": [Entry...] in the order they were added,
//    "recent":  [Recent...] newest first, at most 50}
// two-space indentation, no final line feed. Times are RFC 3339 in local time
// with fractional seconds. An empty list is written as []; a reader takes
// null like an empty list.
//
// Invariants:
// - At most 500 entries are added (a file holding more is kept as it is, but
//   takes no new entry); the recent list is cut to 50 at every Ended.
// - Names are trimmed of white space and cut to 64 code points.
// - Every operation holds the lock for its whole duration, file write
//   included, so changes never interleave; after a failed write the change
//   stays in memory and the old file stays whole (".new", 0600, rename).
// - Other processes on the same settings folder change the file too: every
//   change takes the file's lock (FileLock), reads the file again, applies
//   itself to what it read, writes and releases, so no process loses
//   another's change. A file that cannot be read then is left as it is.
//   A change that did not reach the file stays in memory and is applied
//   again on top of every later reading until a write takes it along. The
//   lists handed out are read again first when the file was replaced since
//   it was last read.
//
// Every method may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace tazu::book {

inline constexpr size_t kMaxEntries = 500;
inline constexpr size_t kMaxRecent = 50;
inline constexpr size_t kMaxName = 64;  // code points

inline constexpr ErrorTag kBookFull{"The address book is full."};

// The zero time: what a stored "0001-01-01T00:00:00Z" (and any other time
// before 1678, which WallTime cannot hold) reads as, and is written back as.
inline constexpr WallTime kZeroTime = WallTime::min();

// One saved computer.
struct Entry {
  std::string ID;                 // "id": nine digits
  std::string Name;               // "name": 1 to 64 code points
  WallTime Added = kZeroTime;     // "added"
  std::optional<WallTime> Last;   // "last": end of the last session; left out while unset
  bool operator==(const Entry&) const = default;
};

// One ended session.
struct Recent {
  std::string ID;                 // "id": the other computer's ID
  std::string Name;               // "name": its name then, at most 64 code points, may be empty
  bool Viewer = false;            // "viewer": this computer was the viewer
  WallTime Started = kZeroTime;   // "started"
  WallTime Ended = kZeroTime;     // "ended"
  bool operator==(const Recent&) const = default;
};

Json toJson(const Entry& e);
Json toJson(const Recent& r);
// Members absent or null keep their defaults; a member of another type, or
// a time that is not RFC 3339, is an error ("added is not a time").
Result<Entry> entryFromJson(const Json& j);
Result<Recent> recentFromJson(const Json& j);

// A name as the book keeps it: Unicode white space trimmed from both ends,
// invalid UTF-8 dropped, cut to its first 64 code points.
std::string cleanName(std::string_view name);

// The file's exact bytes for two lists.
std::string encodeBook(const std::vector<Entry>& entries, const std::vector<Recent>& recent);

class Book {
 public:
  // Loads "book.json" of `dir`; a missing file gives an empty book. Other
  // read errors and a damaged file are errors that name the file. `clock`
  // gives the "added" time of new entries and must outlive the Book.
  static Result<std::unique_ptr<Book>> Open(const std::filesystem::path& dir,
                                            Clock& clock = Clock::real());

  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // A copy of the entries sorted by their lower-cased names (byte order;
  // equal names keep the order they were added in). The stored order stays.
  std::vector<Entry> Entries() const;
  // Saves a computer under `name` (cleaned; blank means the ID), or renames
  // every entry with exactly this ID, keeping "added" and "last". A new
  // entry beyond 500 fails with kBookFull and changes nothing. The caller
  // checks the ID.
  Status Add(std::string_view id, std::string_view name);
  // Deletes every entry with exactly this ID and saves (even when none was there).
  Status Remove(std::string_view id);
  // Records an ended session: sets "last" of every entry with its ID to its
  // end, takes the first such entry's name when the session has none, and
  // puts it in front of the recent list (which keeps the newest 50).
  Status Ended(book::Recent r);
  // A copy of the recent list, newest first.
  std::vector<book::Recent> Recent() const;
  // Empties the recent list; the entries stay.
  Status ClearRecent();

  const std::filesystem::path& path() const { return path_; }

 private:
  Book(std::filesystem::path path, Clock& clock) : path_(std::move(path)), clock_(clock) {}
  // Reads the file into the lists (a missing file is an empty book).
  Status readLocked() const;
  // Reads the file again when its stamp changed; keeps the lists on failure.
  void refreshLocked() const;
  // Applies the changes not yet written to the lists as read.
  void replayLocked() const;
  // Under the file's lock: reads the file, replays what is not written yet,
  // runs `apply` on the lists and writes them when it succeeded.
  Status changeLocked(std::function<Status()> apply);

  const std::filesystem::path path_;
  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::vector<Entry> entries_;         // guarded by mu_; in the order added
  mutable std::vector<book::Recent> recent_;   // guarded by mu_; newest first
  mutable std::optional<FileStamp> stamp_;     // guarded by mu_; of the file last read
  std::vector<std::function<Status()>> pending_;  // guarded by mu_; changes not in the file yet
};

}  // namespace tazu::book
