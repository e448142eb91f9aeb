// The clipboard on a real headless GNOME desktop, with a Wayland client on
// the other end.
#include "clipboard/mutter/mutter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "clipboard/clipboard.h"
#include "input/input.h"
#include "support/gnome.h"
#include "support/wlclient.h"

namespace tazu::clipboard {
namespace {

using namespace std::chrono_literals;
using test::Gnome;
using test::WlClient;

TEST(MutterClipboard, TextsTravelBothWaysAndAReceivedOneIsNotSentBack) {
  Gnome g({{640, 480}});
  g.use();
  WlClient client(g.env());
  ASSERT_FALSE(client.waitFor([](const Json& j) { return j.contains("ready"); }, 60s).is_null()) << client.err();
  // A Wayland client may set the clipboard only while it has the keyboard:
  // the headless seat gets one with the session's input, and a click gives
  // the client the focus, as the host's user would.
  auto inj = input::Open({.ID = "Meta-0", .Width = 640, .Height = 480, .Primary = true}, nullptr);
  ASSERT_TRUE(inj) << inj.error().text();
  ASSERT_TRUE((*inj)->Apply({.Type = "down", .X = 0.5, .Y = 0.5}));
  ASSERT_TRUE((*inj)->Apply({.Type = "up", .X = 0.5, .Y = 0.5}));
  ASSERT_FALSE(client.waitFor([](const Json& j) { return j.contains("button"); }, 30s).is_null());
  auto board = openBoard();
  ASSERT_TRUE(board) << board.error().text();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  auto sync = Sync::Start(
      [&](const std::string& text) {
        std::lock_guard lock(mu);
        sent.push_back(text);
        cv.notify_all();
        return ok();
      },
      std::move(*board));
  std::jthread watcher([sync](std::stop_token stop) { sync->watch(stop); });

  // Copied in the client: sent to the other side.
  client.copy("grüße aus Wayland");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !sent.empty(); })) << Json(client.reports()).dump() << client.err();
    EXPECT_EQ(sent, std::vector<std::string>{"grüße aus Wayland"});
  }

  // From the other side: pasted in the client, and not sent back.
  ASSERT_TRUE(sync->Remote("from the viewer ✓"));
  EXPECT_FALSE(client.waitFor([](const Json& j) { return j.value("clip", "") == "from the viewer ✓"; }, 30s).is_null())
      << client.err();

  // A later copy in the client still comes through, and is the only other text sent.
  client.copy("second");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return sent.size() >= 2; }));
  EXPECT_EQ(sent, (std::vector<std::string>{"grüße aus Wayland", "second"}));
  lock.unlock();
  watcher.request_stop();
  (*inj)->Close();
}

TEST(MutterClipboard, WithoutTheCompositorItIsAClearError) {
  Gnome g({{640, 480}});
  g.use();
  g.stopCompositor();
  auto board = openBoard();
  EXPECT_FALSE(board);
}

}  // namespace
}  // namespace tazu::clipboard
