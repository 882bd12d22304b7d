// The clock the program reads and waits on, behind one interface so that tests can move time forward
// instead of sleeping. RealClock() is the one the program runs on; FakeClock stands still until moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/base/time.h"

namespace corvellan::base {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  virtual ~Clock() = default;

  // The wall time, in the local offset.
  virtual Time Now() = 0;
  Time NowUTC() { return Now().UTC(); }
  // The time that only moves forward, for intervals and deadlines.
  virtual Steady::time_point SteadyNow() = 0;
  // Waits on `cv` (its `lock` held) until it is notified or this clock's steady time reaches `deadline`.
  // Like every condition wait it may return early: callers test their condition again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Steady::time_point deadline) = 0;
  // Waits until this clock's steady time has moved on by `d`.
  void SleepFor(Steady::duration d);
};

// The system's clock. It lives as long as the program.
Clock& RealClock();

// A clock that moves only when told. Advance wakes every waiter; a waiter whose wake-up was missed between
// its test and its wait notices within a few milliseconds of real time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start);

  Time Now() override;
  Steady::time_point SteadyNow() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Steady::time_point deadline) override;

  void Advance(std::chrono::nanoseconds d);
  // How many threads wait on this clock now.
  int Waiters();

 private:
  std::mutex mu_;
  Time wall_;
  Steady::time_point steady_;
  std::multiset<std::condition_variable*> waiting_;
};

}  // namespace corvellan::base
