// The clipboard shared in a session, on a session port in memory and a
// clipboard in memory: what is copied here goes out, what comes from the
// other side lands here and is never sent back, long texts travel in
// pieces, and nothing is applied where the clipboard is not shared.
#include "session/clip.h"

#include <gtest/gtest.h>

#include "support/board.h"
#include "support/session.h"

namespace tazu::session {
namespace {

Clip::Open on(test::Clipboard& board) {
  return [&board]() -> Result<std::unique_ptr<clipboard::Board>> { return board.open(); };
}

// The messages of one text the clipboard sent, put together.
std::string nextText(test::SessionPort& port) {
  std::string text;
  while (std::optional<ctlMsg> m = port.nextSent()) {
    text += m->Text;
    if (m->T == clipboard::kClip || m->T == clipboard::kClipEnd) return text;
    EXPECT_EQ(m->T, clipboard::kClipPart);
  }
  ADD_FAILURE() << "no text was sent";
  return text;
}

TEST(Clip, CopiedTextsGoOutAndReceivedOnesAreNeverSentBack) {
  auto held = std::make_shared<test::SessionPort>(Clock::real());
  test::SessionPort& port = *held;
  test::Clipboard board;
  board.copy("there before the session");
  Clip clip(port, on(board));
  clip.start();

  board.copy("copied here");
  EXPECT_EQ(nextText(port), "copied here");

  clip.received(ctlMsg{.T = std::string(clipboard::kClip), .Text = "from the other side"});
  EXPECT_EQ(board.text(), "from the other side");
  // The next text sent is the next one copied: neither the text that was
  // there at the start nor the one received went out in between.
  board.copy("marker");
  EXPECT_EQ(nextText(port), "marker");

  // Long texts travel in pieces, both ways.
  const std::string big = std::string(clipboard::kPiece, 'a') + "ü" + std::string(clipboard::kPiece, 'b');
  board.copy(big);
  EXPECT_EQ(nextText(port), big);
  const std::string other = std::string(2 * clipboard::kPiece + 1, 'z');
  for (clipboard::Piece& p : clipboard::split(other)) clip.received(ctlMsg{.T = std::string(p.type), .Text = p.text});
  EXPECT_EQ(board.text(), other);
  EXPECT_EQ(board.written(), (std::vector<std::string>{"from the other side", other}));
}

// The text there at the start is the one there at admission, before the
// session shows as connected: a text the user copies as soon as it does,
// before the watcher is under way, still goes out.
TEST(Clip, ATextCopiedBetweenAdmissionAndTheStartIsSent) {
  auto port = std::make_shared<test::SessionPort>(Clock::real());
  test::Clipboard board;
  board.copy("there before the session");
  Clip clip(*port, on(board));
  clip.open();
  board.copy("copied right after connecting");
  clip.start();
  EXPECT_EQ(nextText(*port), "copied right after connecting");
}

TEST(Clip, WhereTheClipboardIsNotSharedWhatArrivesIsDropped) {
  struct Case {
    const char* what;
    bool start;
    bool opens;
  } cases[] = {
      {"never started", false, true},
      {"no clipboard on this computer", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = std::make_shared<test::SessionPort>(Clock::real());
    test::Clipboard board;
    board.copy("mine");
    Clip clip(*port, c.opens ? on(board) : Clip::Open([]() -> Result<std::unique_ptr<clipboard::Board>> {
      return fail(Error("clipboard: no display"));
    }));
    if (c.start) clip.start();
    clip.received(ctlMsg{.T = std::string(clipboard::kClip), .Text = "from the other side"});
    EXPECT_EQ(board.text(), "mine");
    EXPECT_TRUE(board.written().empty());
  }
}

}  // namespace
}  // namespace tazu::session
