// Chat lines of a session.
//
// A line is cleaned the same way on both sides before it is sent and again
// when it is received (Clean): invalid UTF-8 is dropped, white space around
// it trimmed, and the result must be 1 to 4000 code points. The sender shows
// Clean's sentence to its user; the receiver drops a refused line silently.
// Each session keeps its lines in a Log for as long as it lives; nothing is
// stored anywhere.
//
// Threads: a Log is written by the session's control loop (received lines)
// and by the page's calls (sent lines), and read by the page; every member
// takes the log's lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace tazu::chat {

inline constexpr size_t kMaxChars = 4000;  // code points, after cleaning
inline constexpr std::string_view kEmptyMessage = "chat: empty message";
inline constexpr std::string_view kTooLong = "The message is too long.";

// The line without invalid UTF-8 and without Unicode white space at either
// end; fails with "chat: empty message" or "The message is too long.".
Result<std::string> Clean(std::string_view text);

struct Message {
  bool Mine = false;  // "mine": this side sent it
  std::string Text;   // "text": the cleaned line
  WallTime At;        // "at": when it was added to the log
  bool operator==(const Message&) const = default;
};

// {"mine", "text", "at" (RFC 3339)}
Json toJson(const Message& m);

class Log {
 public:
  // `clock` stamps the lines; it must outlive the log.
  explicit Log(Clock& clock = Clock::real());
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends a line stamped with the current time and returns it.
  Message Add(bool mine, std::string text);
  // A copy of all lines in the order they were added.
  std::vector<Message> List() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Message> msgs_;
};

}  // namespace tazu::chat
