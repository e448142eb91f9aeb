// The clipboard of a real wlroots desktop: headless sway as nobody and the
// test client, which puts texts on the clipboard and reports those it sees.
// A window's clipboard follows the keyboard focus, so a virtual keyboard
// (the input package's) gives the seat one.
#include "clipboard/wlroots/wlroots.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "input/wlroots/wlroots.h"
#include "support/sway.h"
#include "support/wlclient.h"

namespace tazu::clipboard::wlroots {
namespace {

using namespace std::chrono_literals;
using test::Sway;
using test::WlClient;

class WlrootsClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveProgram("sway") || !test::haveProgram("setpriv")) GTEST_SKIP() << "sway is not installed";
    sway_ = std::make_unique<Sway>(std::vector<Sway::Output>{{640, 480, 0, 0}});
    client_ = std::make_unique<WlClient>(sway_->clientEnv());
    ASSERT_TRUE(client_->waitDrawn(640, 480, 30s)) << client_->err();
    auto kb = input::wlroots::openBackend(sway_->display());
    ASSERT_TRUE(kb) << kb.error().text();
    keyboard_ = std::move(*kb);
    ASSERT_FALSE(client_->waitFor([](const Json& j) { return j.value("focus", false); }, 30s).is_null());
  }
  void TearDown() override {
    if (keyboard_) (void)keyboard_->close();
  }

  // Has the client copy `text` and waits until it says it did. As a person
  // copies with a key press, a key comes first: the compositor takes a
  // window's selection only with an input event newer than the last
  // selection (ours count too).
  void clientCopies(const std::string& text) {
    size_t from = client_->reports().size();
    const input::Key* shift = input::findKey("ShiftLeft");
    ASSERT_TRUE(keyboard_->key(*shift, true));
    ASSERT_TRUE(keyboard_->key(*shift, false));
    ASSERT_FALSE(client_->waitFor([](const Json& j) { return j.value("key", "") == "Shift_L" && !j.value("down", true); },
                                  30s, from, &from)
                     .is_null());
    client_->copy(text);
    ASSERT_FALSE(client_->waitFor([&](const Json& j) { return j.value("copied", "") == text; }, 30s, from).is_null());
  }

  bool clientSees(const std::string& text, size_t from = 0) {
    return !client_->waitFor([&](const Json& j) { return j.value("clip", "") == text; }, 30s, from).is_null();
  }

  std::unique_ptr<Sway> sway_;
  std::unique_ptr<WlClient> client_;
  std::unique_ptr<input::Backend> keyboard_;
};

TEST_F(WlrootsClipboardTest, TextsTravelBothWays) {
  auto board = openBoard(sway_->display());
  ASSERT_TRUE(board) << board.error().text();
  auto empty = (*board)->read();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");

  // Ours to the client, read back from our own source too.
  ASSERT_TRUE((*board)->write("grüße vom Host ✓"));
  EXPECT_TRUE(clientSees("grüße vom Host ✓"));
  auto own = (*board)->read();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "grüße vom Host ✓");

  // The client's to us: a change, and its text; one larger than a pipe's
  // buffer arrives whole.
  for (const std::string& text : {std::string("from the client\nline two"), std::string(300000, 'x') + "end"}) {
    clientCopies(text);
    ASSERT_TRUE((*board)->waitChange(30s, {}));
    auto got = (*board)->read();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, text);
  }

  auto nul = (*board)->write(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
}

// The watcher sends what another program copies, never the text it has
// just written for the other side.
TEST_F(WlrootsClipboardTest, SyncSendsNewTextsButNoEcho) {
  clientCopies("there before the session");
  auto board = openBoard(sway_->display());
  ASSERT_TRUE(board) << board.error().text();
  std::mutex mu;
  std::vector<std::string> sent;
  auto sync = Sync::Start(
      [&](const std::string& t) {
        std::lock_guard g(mu);
        sent.push_back(t);
        return ok();
      },
      std::move(*board));
  std::jthread watcher([&](std::stop_token st) { sync->watch(st); });

  const size_t from = client_->reports().size();
  ASSERT_TRUE(sync->Remote("from the viewer"));
  EXPECT_TRUE(clientSees("from the viewer", from));
  clientCopies("copied on the host");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard g(mu);
      if (!sent.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  watcher.request_stop();
  watcher.join();
  std::lock_guard g(mu);
  EXPECT_EQ(sent, std::vector<std::string>{"copied on the host"});
}

}  // namespace
}  // namespace tazu::clipboard::wlroots
