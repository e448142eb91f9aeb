/*
 * Cuts texts into control messages and joins them again, and keeps two clipboards in step through
 * a Board chosen for the current desktop. watch carries local copies out through send_ and Remote
 * writes incoming ones to the board; both record the text in last_ first, which stops it from
 * bouncing back.
 */
#include "clipboard/clipboard.h"

#include "base/text.h"
#include "clipboard/mutter/mutter.h"
#include "clipboard/wlroots/wlroots.h"
#include "clipboard/x11/x11.h"
#include "desktop/desktop.h"

namespace tazu::clipboard {

std::vector<Piece> split(std::string_view text) {
  if (text.size() <= kPiece) return {Piece{kClip, std::string(text)}};
  std::vector<Piece> out;
  while (!text.empty()) {
    // With a three-byte character starting at byte 131071, n drops from 131072 to 131071 and the
    // whole character opens the next piece.
    size_t n = std::min(text.size(), kPiece);
    // Back up to the start of a character (never past the piece's start).
    while (n < text.size() && n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    // A full piece of nothing but continuation bytes backs up to 0; cutting it anyway keeps the
    // loop advancing.
    if (n == 0) n = std::min(text.size(), kPiece);
    out.push_back(Piece{kClipPart, std::string(text.substr(0, n))});
    text.remove_prefix(n);
  }
  out.back().type = kClipEnd;
  return out;
}

std::optional<std::string> Pieces::add(std::string_view type, std::string_view text) {
  if (type == kClip) {
    buf_.clear();
    overflow_ = false;
    return std::string(text);
  }
  if (type != kClipPart && type != kClipEnd) return std::nullopt;
  if (!overflow_ && buf_.size() + text.size() <= kMaxText) {
    buf_.append(text);
  } else {
    // Stays set until the closing piece or a new "clip", so later pieces cannot pass for a whole
    // text.
    overflow_ = true;
    buf_.clear();
  }
  if (type == kClipPart) return std::nullopt;
  std::optional<std::string> whole;
  if (!overflow_) whole = std::move(buf_);
  buf_.clear();
  overflow_ = false;
  return whole;
}

Sync::Sync(Send send, std::unique_ptr<Board> board) : send_(std::move(send)), board_(std::move(board)) {}

std::shared_ptr<Sync> Sync::Start(Send send, std::unique_ptr<Board> board) {
  std::shared_ptr<Sync> s(new Sync(std::move(send), std::move(board)));
  if (auto now = s->board_->read(); now && now->size() <= kMaxText) s->last_ = std::move(*now);
  return s;
}

void Sync::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A generous time-out: the board wakes this task on every change.
    if (!board_->waitChange(std::chrono::seconds(5), stop)) continue;
    auto text = board_->read();
    if (!text || text->empty() || text->size() > kMaxText) continue;
    {
      std::lock_guard g(mu_);
      if (*text == last_) continue;
      // Set before sending, so a text whose send fails is not tried again.
      last_ = *text;
    }
    (void)send_(*text);
  }
}

Status Sync::Remote(const std::string& text) {
  if (text.size() > kMaxText) return ok();
  {
    std::lock_guard g(mu_);
    // Must precede the write: a watcher reading the new text then finds it equal to last_.
    last_ = text;
  }
  return board_->write(text);
}

Result<std::unique_ptr<Board>> openBoard(const std::string& display) {
  // A display named by the caller is an X display whatever the session.
  if (!display.empty()) return x11::openBoard(display);
  switch (desktop::Current().kind) {
    case desktop::Kind::X11: return x11::openBoard(display);
    case desktop::Kind::Mutter: return mutter::openBoard();
    case desktop::Kind::Wlroots: return wlroots::openBoard();
    default: return fail("clipboard: no desktop clipboard in this session");
  }
}

}  // namespace tazu::clipboard
