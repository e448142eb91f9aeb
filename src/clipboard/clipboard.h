// Clipboard sync: while a session shares the clipboard, each side sends the
// texts copied on its computer to the other side, which puts them on its
// clipboard.
//
// `Sync` keeps `last`, the text last seen on this clipboard or last received
// from the other side. The watcher sends a text only when it differs from
// `last`, so the text that was on the clipboard when the session started is
// not sent, and a text received and written here is not sent back. Only
// texts of at most kMaxText bytes (UTF-8) travel either way.
//
// A text larger than one control message travels in pieces: "clip_part"
// messages and a closing "clip_end" (see `split` and `Pieces`); a short text
// is one "clip" message. A receiver that does not know the pieces ignores
// them and nothing wrong lands on its clipboard.
//
// The system clipboard is a `Board` (X11: the CLIPBOARD selection, see
// x11/board.cpp). The watcher waits for the board to report a new owner
// rather than looking at it on a timer.
//
// Threads: `watch` runs on a task of the caller's (the session's, so that
// the session's own task machinery decides who lets go of it last); Remote
// is called on the session's control loop; they meet only in `last`, under
// `mu_`, which is never held while calling the board or `send`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tazu::clipboard {

// The largest text exchanged (bytes of UTF-8).
inline constexpr size_t kMaxText = 1048576;
// The largest text sent as one "clip" message; longer ones go in pieces of
// at most this many bytes.
inline constexpr size_t kPiece = 128 * 1024;

// Control message types.
inline constexpr std::string_view kClip = "clip";
inline constexpr std::string_view kClipPart = "clip_part";
inline constexpr std::string_view kClipEnd = "clip_end";

inline constexpr std::string_view kInUse = "clipboard: in use by another program";

// The system clipboard of this computer.
class Board {
 public:
  virtual ~Board() = default;
  // The clipboard's text; empty when it holds none (nothing, or only a picture).
  virtual Result<std::string> read() = 0;
  // Puts `text` on the clipboard.
  virtual Status write(const std::string& text) = 0;
  // Waits until another program puts something on the clipboard (true),
  // or until `timeout` passes or `stop` fires (false).
  virtual bool waitChange(Duration timeout, std::stop_token stop) = 0;
};

// This computer's clipboard (X11: a connection of its own to $DISPLAY, or
// to `display` when given; GNOME on Wayland: the remote-desktop session's
// clipboard, mutter/board.cpp; wlroots: the seat's selection through data
// control, wlroots/board.cpp).
Result<std::unique_ptr<Board>> openBoard(const std::string& display = {});

// One control message of a text sent to the other side.
struct Piece {
  std::string_view type;  // kClip, kClipPart or kClipEnd
  std::string text;
};
// The messages that carry `text`: one "clip" for a short text, otherwise
// "clip_part"s and a "clip_end", cut at character boundaries.
std::vector<Piece> split(std::string_view text);

// Puts the pieces of a text back together on the receiving side. Bounded:
// a text that grows beyond kMaxText is dropped whole.
class Pieces {
 public:
  // Takes one message; returns the whole text once it is complete.
  std::optional<std::string> add(std::string_view type, std::string_view text);

 private:
  std::string buf_;
  bool overflow_ = false;
};

class Sync {
 public:
  // Sends a text to the other side (its pieces, see split).
  using Send = std::function<Status(const std::string& text)>;

  // Takes the board's current text as `last`; run `watch` as a task next.
  static std::shared_ptr<Sync> Start(Send send, std::unique_ptr<Board> board);
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Sends every new text copied here, until `stop` fires.
  void watch(std::stop_token stop);

  // A text from the other side: remembered as `last` and written. Texts
  // over kMaxText are ignored.
  Status Remote(const std::string& text);

 private:
  Sync(Send send, std::unique_ptr<Board> board);

  const Send send_;
  const std::unique_ptr<Board> board_;
  std::mutex mu_;
  std::string last_;  // guarded by mu_
};

}  // namespace tazu::clipboard
