#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"

namespace tazu {
namespace {

TEST(Queue, OfferNeverWaitsAndKeepsOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));  // full: dropped, not waited for
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_EQ(q.pop(), 2);
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Queue, ClosedQueueHandsOutWhatItHolds) {
  Queue<int> q(4);
  q.tryPush(7);
  q.close();
  EXPECT_EQ(q.pop(), 7);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Queue, PopTimesOutOnFakeClockAndStops) {
  FakeClock clock;
  Queue<int> q(1);
  std::atomic<bool> done = false;
  // Starts with a value, so the empty result below must have come from pop.
  std::optional<int> got = 5;
  // Taken before the thread starts; computed inside it, the deadline could land after the advance
  // and never be reached.
  const Instant deadline = clock.now() + std::chrono::hours(1);
  std::thread t([&] {
    got = q.pop(deadline, {}, clock);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::hours(1));
  t.join();
  EXPECT_EQ(got, std::nullopt);

  std::stop_source stop;
  // Without a deadline, the stop request alone can end this pop, whether it comes before or during
  // the wait.
  std::thread t2([&] { got = q.pop(Instant::max(), stop.get_token()); });
  stop.request_stop();
  t2.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Queue, BlockingPushWaitsForRoom) {
  Queue<int> q(1);
  q.tryPush(1);
  // The queue is full, so this push can finish only after the pop below makes room.
  std::thread t([&] { EXPECT_TRUE(q.push(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(q.pop(), 1);
  t.join();
  EXPECT_EQ(q.pop(), 2);
}

TEST(WaitFirst, ReportsTheFirstReadyTimeoutOrStop) {
  FakeClock clock;
  Event a, b;
  Queue<int> q(1);
  // Already ready: lowest position wins.
  b.set();
  q.tryPush(1);
  // Positions 1 and 2 are ready and 0 is not, so the answer is 1.
  EXPECT_EQ(waitFirst({&a, &b, &q}, Instant::max(), {}, clock), 1);

  Event c;
  Queue<int> empty(1);
  std::atomic<int> r = -99;
  std::thread t([&] { r = waitFirst({&c, &empty}, clock.now() + 30s, {}, clock); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  empty.tryPush(3);
  t.join();
  EXPECT_EQ(r, 1);

  Event never;
  const Instant deadline = clock.now() + 30s;
  std::thread t2([&] { r = waitFirst({&never}, deadline, {}, clock); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The 1 is left over from the previous wait, which shows that t2 has not stored its result.
  EXPECT_EQ(r, 1);  // still waiting
  clock.advance(30s);
  t2.join();
  EXPECT_EQ(r, kWaitTimedOut);

  std::stop_source stop;
  std::thread t3([&] { r = waitFirst({&never}, Instant::max(), stop.get_token()); });
  stop.request_stop();
  t3.join();
  EXPECT_EQ(r, kWaitStopped);
}

TEST(WaitFirst, ManyConcurrentWakeupsAreNeverLost) {
  for (int round = 0; round < 200; ++round) {
    Event e;
    std::thread setter([&] { e.set(); });
    // Each round races set() against the waiter's registration. The time limit turns a lost wakeup
    // into a failed check instead of a hang.
    EXPECT_EQ(waitFirst({&e}, Clock::real().now() + 10s), 0);
    setter.join();
  }
}

TEST(Event, FiresOnce) {
  Event e;
  EXPECT_FALSE(e.wait(Clock::real().now() + 1ms));
  EXPECT_TRUE(e.set());
  EXPECT_FALSE(e.set());
  EXPECT_TRUE(e.wait());
}

TEST(Sleep, FakeClockSleepEndsWhenAdvancedToTheDeadline) {
  FakeClock clock;
  std::atomic<bool> woke = false;
  const Instant deadline = clock.now() + 15min;
  std::thread t([&] {
    sleepUntil(clock, deadline);
    woke = true;
  });
  // Stops one minute short of the 15, so the sleeper must stay asleep until the second advance.
  clock.advance(14min);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(woke);
  clock.advance(1min);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(TaskGroup, StopsJoinsAndMaySelfDestruct) {
  std::atomic<int> stopped = 0;
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i)
      g.spawn([&](std::stop_token st) {
        Event never;
        waitFirst({&never}, Instant::max(), st);
        ++stopped;
      });
  }
  EXPECT_EQ(stopped, 3);

  // A task that destroys its own group must not deadlock.
  auto* g = new TaskGroup;
  Event done;
  g->spawn([&](std::stop_token) {
    delete g;
    done.set();
  });
  EXPECT_TRUE(done.wait(Clock::real().now() + 5s));

  // A task started by a task as it stops is joined as well: nothing of the
  // group runs once stopAndJoin has returned.
  {
    TaskGroup late;
    std::atomic<bool> innerDone = false;
    late.spawn([&](std::stop_token st) {
      Event never;
      waitFirst({&never}, Instant::max(), st);
      late.spawn([&](std::stop_token) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        innerDone = true;
      });
    });
    late.stopAndJoin();
    EXPECT_TRUE(innerDone);
  }

  // A parent token stops the group.
  std::stop_source parent;
  TaskGroup child(parent.get_token());
  parent.request_stop();
  EXPECT_TRUE(child.stopRequested());
}

}  // namespace
}  // namespace tazu
