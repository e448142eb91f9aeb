// The "session" events of one session reach the page in the order of its
// changes: whatever runs at the same time as the end, "ended" comes exactly
// once and nothing comes after it.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "session/manager.h"
#include "support/tempdir.h"

namespace tazu::session {
namespace {

TEST(SessionEvents, EndedComesOnceAndLast) {
  test::TempDir dir;
  const peer::Key key = peer::Key::generate();
  peer::Client client(key);  // never signed in: these sessions have no link
  auto pins = peer::LoadPins(dir.path() / "pins.json").value();
  auto passwords = NewPasswords(std::nullopt);

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> states;  // per session, in order raised
  auto manager = NewManager(Options{
      .Signal = client,
      .Key = key,
      .Pins = *pins,
      .Passwords = *passwords,
      .Emit =
          [&](std::string_view name, const Json& p) {
            if (name != "session") return;
            std::lock_guard g(mu);
            states[p["sid"].get<std::string>()].push_back(p["state"].get<std::string>());
          },
  });

  constexpr int kSessions = 400;
  for (int n = 0; n < kSessions; ++n) {
    auto s = std::make_shared<Session>(
        *manager, Session::Params{.sid = "s" + std::to_string(n), .viewer = true, .peerID = "123456789"});
    // Changes keep coming (as the path watcher's do) while the session ends.
    std::latch go(2);
    std::jthread changer([&] {
      go.arrive_and_wait();
      for (int64_t i = 1; !s->ended(); ++i) s->set([i](Info& info) { info.RTT = i; });
    });
    std::jthread ender([&] {
      go.arrive_and_wait();
      s->end("The connection was lost");
    });
  }

  std::lock_guard g(mu);
  ASSERT_EQ(states.size(), size_t(kSessions));
  for (const auto& [sid, list] : states) {
    ASSERT_FALSE(list.empty()) << sid;
    EXPECT_EQ(list.back(), kEnded) << sid;
    EXPECT_EQ(std::count(list.begin(), list.end(), std::string(kEnded)), 1) << sid;
  }
}

}  // namespace
}  // namespace tazu::session
