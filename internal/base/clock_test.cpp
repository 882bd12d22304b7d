/*
 * Tests FakeClock with real threads. Its times stand still until Advance, and a waiter sleeps
 * through 59 minutes of fake time and wakes at the 60th. A deadline already reached returns
 * without registering a waiter, and SleepFor ends only once the full duration has been advanced.
 */
#include "internal/base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace corvellan::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, StandsStillUntilMovedAndWakesItsWaiters) {
  FakeClock clock(*Time::Parse("2026-03-01T10:00:00-03:00"));
  const auto start = clock.SteadyNow();
  EXPECT_EQ(clock.Now().Format(), "2026-03-01T10:00:00-03:00");
  EXPECT_EQ(clock.NowUTC().Format(), "2026-03-01T13:00:00Z");

  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    // A whole hour of fake time; the test passes in a moment of real time.
    while (clock.SteadyNow() < start + 1h) clock.WaitUntil(lock, cv, start + 1h);
    woke = true;
  });
  clock.Advance(59min);
  // woke is read under mu, which the waiter holds whenever it is not inside a wait, so the read
  // cannot race with its write.
  EXPECT_FALSE([&] { std::lock_guard lock(mu); return woke; }());
  clock.Advance(1min);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.SteadyNow() - start, 1h);
  EXPECT_EQ(clock.Now().Format(), "2026-03-01T11:00:00-03:00");
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClockTest, PastDeadlineReturnsAtOnce) {
  FakeClock clock(Time::FromUnix(0));
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  clock.WaitUntil(lock, cv, clock.SteadyNow());
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClockTest, SleepEndsOnlyWhenTheClockHasMovedFarEnough) {
  FakeClock clock(Time::FromUnix(0));
  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    clock.SleepFor(1min);
    slept = true;
  });
  while (clock.Waiters() == 0) std::this_thread::yield();
  clock.Advance(59s);
  EXPECT_FALSE(slept);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept);
}

}  // namespace
}  // namespace corvellan::base
