// Clipboard sync between two real X displays, with xclip as the other
// program that copies and pastes on each of them.
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace tazu::clipboard {
namespace {

using namespace std::chrono_literals;
using test::Xvfb;

// ---- pieces ----

TEST(Pieces, ShortTextIsOneClipLongTextComesBackWhole) {
  auto one = split("hello");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].type, kClip);

  // Characters of 1 to 4 bytes, so piece boundaries fall inside them.
  std::string big;
  while (big.size() < 3 * kPiece + 5) big += "aé東😀";
  auto pieces = split(big);
  ASSERT_GE(pieces.size(), 4u);
  Pieces in;
  std::optional<std::string> whole;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].type, i + 1 == pieces.size() ? kClipEnd : kClipPart);
    EXPECT_LE(pieces[i].text.size(), kPiece);
    EXPECT_NE(static_cast<uint8_t>(pieces[i].text[0]) & 0xC0, 0x80) << "piece " << i << " starts inside a character";
    whole = in.add(pieces[i].type, pieces[i].text);
    EXPECT_EQ(whole.has_value(), i + 1 == pieces.size());
  }
  EXPECT_EQ(whole, big);
}

TEST(Pieces, TooMuchIsDroppedAndTheNextTextArrives) {
  Pieces in;
  std::string part(kPiece, 'x');
  for (size_t sent = 0; sent <= kMaxText; sent += part.size()) EXPECT_FALSE(in.add(kClipPart, part));
  EXPECT_FALSE(in.add(kClipEnd, "tail"));
  EXPECT_FALSE(in.add("chat", "other"));
  EXPECT_EQ(in.add(kClipPart, "a"), std::nullopt);
  EXPECT_EQ(in.add(kClipEnd, "b"), "ab");
  EXPECT_EQ(in.add(kClip, "c"), "c");
}

// ---- two computers' clipboards ----

// What one side sent to the other, in order.
class Sent {
 public:
  Status operator()(const std::string& text) {
    std::lock_guard g(mu_);
    texts_.push_back(text);
    cv_.notify_all();
    return ok();
  }
  // The texts sent once `n` have come, or what came within 5 s.
  std::vector<std::string> wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return texts_.size() >= n; });
    return texts_;
  }
  std::vector<std::string> now() {
    std::lock_guard g(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

class TwoDisplays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Xvfb(320, 240);
    b_ = new Xvfb(320, 240);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  void TearDown() override {
    // xclip keeps serving what it copied until another owner takes over.
    for (Xvfb* x : {a_, b_}) (void)x->runWith({"pkill", "-f", "xclip -display " + x->display()});
  }

  // Copies `text` on `x` as another program would (xclip stays to serve it).
  // xclip's parent returns before its child owns the clipboard, so a board
  // opened first waits for the child to take it: two copies in a row never
  // overtake each other.
  static void copy(Xvfb& x, const std::string& text, const std::string& type = "UTF8_STRING") {
    auto watch = board(x);
    ASSERT_TRUE(watch);
    (void)watch->read();  // a round trip: the board hears every change from here on
    test::TempDir dir;
    std::ofstream(dir / "clip", std::ios::binary) << text;
    ASSERT_EQ(test::run({"xclip", "-display", x.display(), "-selection", "clipboard", "-t", type, "-i",
                         (dir / "clip").string()}),
              0);
    ASSERT_TRUE(watch->waitChange(5s, {})) << "xclip did not take the clipboard";
  }
  // Pastes on `x` as another program would.
  static std::string paste(Xvfb& x) {
    std::string out;
    (void)x.runWith({"xclip", "-selection", "clipboard", "-o"}, &out);
    return out;
  }

  static std::unique_ptr<Board> board(Xvfb& x) {
    auto b = openBoard(x.display());
    EXPECT_TRUE(b) << b.error().text();
    return std::move(*b);
  }

  static Xvfb* a_;
  static Xvfb* b_;
};
Xvfb* TwoDisplays::a_ = nullptr;
Xvfb* TwoDisplays::b_ = nullptr;

TEST_F(TwoDisplays, CopiedTextsTravelBothWaysWithoutEcho) {
  copy(*a_, "there before");
  ASSERT_EQ(paste(*a_), "there before");
  Sent fromA, fromB;
  std::shared_ptr<Sync> syncB;
  auto syncA = Sync::Start([&](const std::string& t) { fromA(t); return syncB->Remote(t); }, board(*a_));
  syncB = Sync::Start([&](const std::string& t) { fromB(t); return syncA->Remote(t); }, board(*b_));
  std::jthread watchA([&](std::stop_token st) { syncA->watch(st); });
  std::jthread watchB([&](std::stop_token st) { syncB->watch(st); });

  // What was there before is not sent, nor is the same text copied again.
  copy(*a_, "there before");
  copy(*a_, "Grüße, 東京 ✓\nzweite Zeile");
  EXPECT_EQ(fromA.wait(1), std::vector<std::string>{"Grüße, 東京 ✓\nzweite Zeile"});
  EXPECT_EQ(paste(*b_), "Grüße, 東京 ✓\nzweite Zeile");

  copy(*b_, "back from B");
  EXPECT_EQ(fromB.wait(1), std::vector<std::string>{"back from B"});
  EXPECT_EQ(paste(*a_), "back from B");
  // Each text went once, in one direction: nothing echoed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fromA.now().size(), 1u);
  EXPECT_EQ(fromB.now().size(), 1u);
}

TEST_F(TwoDisplays, OnlyTextsUpToTheLimitTravelAndLargeOnesUseIncr) {
  Sent fromA;
  auto syncA = Sync::Start([&](const std::string& t) { return fromA(t); }, board(*a_));
  std::jthread watchA([&](std::stop_token st) { syncA->watch(st); });
  std::string exact(kMaxText, 'a');
  exact[kMaxText / 2] = 'b';
  std::string over(3 * 1024 * 1024, 'c');
  copy(*a_, over);
  copy(*a_, exact);
  auto got = fromA.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == exact) << got[0].size();

  // A text received from the other side is served whole to a program that pastes it.
  auto syncB = Sync::Start([](const std::string&) { return ok(); }, board(*b_));
  ASSERT_TRUE(syncB->Remote(exact));
  EXPECT_TRUE(paste(*b_) == exact);
  // Over the limit: ignored, the clipboard keeps what it had.
  ASSERT_TRUE(syncB->Remote(exact + "x"));
  EXPECT_TRUE(paste(*b_) == exact);
}

TEST_F(TwoDisplays, TwoBoardsOnOneDisplayHandLargeTextsOverInChunks) {
  auto owner = board(*a_);
  auto reader = board(*a_);
  std::string big;
  while (big.size() < kMaxText - 8) big += "zwölf ";
  ASSERT_TRUE(owner->write(big));
  auto got = reader->read();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == big) << got->size();
  // The reader saw another program take the clipboard.
  EXPECT_TRUE(reader->waitChange(2s, {}));
  EXPECT_FALSE(owner->waitChange(100ms, {}));
}

TEST_F(TwoDisplays, NoTextNothingSentAndNulRefused) {
  Sent fromA;
  auto syncA = Sync::Start([&](const std::string& t) { return fromA(t); }, board(*a_));
  std::jthread watchA([&](std::stop_token st) { syncA->watch(st); });
  copy(*a_, std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fromA.now().empty());
  auto r = syncA->Remote(std::string("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clipboard: text contains a NUL character");
}

}  // namespace
}  // namespace tazu::clipboard
