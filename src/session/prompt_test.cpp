#include "session/prompt.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tazu::session {
namespace {

Prompt samplePrompt(std::string sid = "s1") {
  Prompt p;
  p.SID = std::move(sid);
  p.ViewerID = "123456789";
  p.ViewerName = "Lab PC";
  p.SafetyCode = "012345";
  p.KeyChanged = true;
  return p;
}

// Runs Ask on its own thread and waits until the prompt was shown.
struct Asking {
  Prompts& prompts;
  std::stop_source stop;
  Event shown;
  Prompt seen;
  std::future<Answer> answer;

  Asking(Prompts& p, Prompt prompt) : prompts(p) {
    answer = std::async(std::launch::async, [this, prompt] {
      return prompts.Ask(stop.get_token(), prompt, [this](const Prompt& q) {
        seen = q;
        shown.set();
      });
    });
    EXPECT_TRUE(shown.wait(Clock::real().now() + 5s));
  }
  ~Asking() { stop.request_stop(); }  // never leave Ask waiting on the fake clock
  Answer get() {
    EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
    return answer.get();
  }
  bool stillWaiting() { return answer.wait_for(30ms) == std::future_status::timeout; }
};

TEST(PromptRecord, JsonKeys) {
  Prompt p = samplePrompt();
  EXPECT_EQ(dumpCompact(toJson(p)),
            R"({"sid":"s1","viewerId":"123456789","viewerName":"Lab PC","safetyCode":"012345",)"
            R"("keyChanged":true,"rights":{"control":true,"files":true,"clipboard":true,)"
            R"("sound":true,"print":false,"restart":false}})");
  EXPECT_EQ(Answer{}, (Answer{false, Rights::None()}));
}

TEST(Prompts, AnswerReachesTheWaitingAdmission) {
  FakeClock clock;
  Prompts prompts(clock);
  Asking ask(prompts, samplePrompt());
  EXPECT_EQ(ask.seen, samplePrompt());
  // Allow with every right unticked: allowed, no rights.
  Answer allowNone{true, Rights::None()};
  EXPECT_TRUE(prompts.Reply("s1", allowNone));
  EXPECT_EQ(ask.get(), allowNone);
  // The prompt is closed once Ask returned.
  EXPECT_FALSE(prompts.Reply("s1", Answer{true, Rights::Defaults()}));
}

TEST(Prompts, FirstOfTwoAnswersCounts) {
  Prompts prompts;
  Asking ask(prompts, samplePrompt());
  Rights chosen = Rights::None();
  chosen.Restart = true;
  EXPECT_TRUE(prompts.Reply("s1", Answer{true, chosen}));
  // The prompt may already be closed by the first answer, or still open with
  // its answer taken: either way the second one changes nothing.
  (void)prompts.Reply("s1", Answer{false, Rights::None()});
  EXPECT_EQ(ask.get(), (Answer{true, chosen}));
}

TEST(Prompts, UnansweredForSixtySecondsIsARefusal) {
  FakeClock clock;
  Prompts prompts(clock);
  Asking ask(prompts, samplePrompt());
  clock.advance(59s);
  EXPECT_TRUE(ask.stillWaiting());
  clock.advance(1s);
  EXPECT_EQ(ask.get(), Answer{});
  EXPECT_FALSE(prompts.Reply("s1", Answer{true, Rights::Defaults()}));
}

TEST(Prompts, SessionEndIsARefusal) {
  FakeClock clock;
  Prompts prompts(clock);
  Asking ask(prompts, samplePrompt());
  ask.stop.request_stop();
  EXPECT_EQ(ask.get(), Answer{});
  EXPECT_FALSE(prompts.Reply("s1", Answer{true, Rights::Defaults()}));
}

TEST(Prompts, ReplyWithoutPromptAndSeparateSessions) {
  FakeClock clock;
  Prompts prompts(clock);
  EXPECT_FALSE(prompts.Reply("never", Answer{true, Rights::Defaults()}));
  Asking a(prompts, samplePrompt("a"));
  Asking b(prompts, samplePrompt("b"));
  EXPECT_TRUE(prompts.Reply("b", Answer{true, Rights::Defaults()}));
  EXPECT_EQ(b.get(), (Answer{true, Rights::Defaults()}));
  EXPECT_TRUE(a.stillWaiting());
  EXPECT_TRUE(prompts.Reply("a", Answer{false, Rights::None()}));
  EXPECT_EQ(a.get(), Answer{});
}

TEST(Prompts, EndOfAReplacedPromptLeavesTheNewerOneOpen) {
  FakeClock clock;
  Prompts prompts(clock);
  Asking older(prompts, samplePrompt());
  clock.advance(30s);
  Asking newer(prompts, samplePrompt());  // same session: takes the entry
  clock.advance(30s);                     // the older one times out
  EXPECT_EQ(older.get(), Answer{});
  EXPECT_TRUE(prompts.Reply("s1", Answer{true, Rights::Defaults()}));
  EXPECT_EQ(newer.get(), (Answer{true, Rights::Defaults()}));
}

}  // namespace
}  // namespace tazu::session
