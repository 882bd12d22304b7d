/*
 * Implements the real clock and a fake clock behind the Clock interface. Real forwards to the
 * system clocks and waits on the given condition variable. FakeClock keeps its wall and steady
 * time under mu_ and moves them only in Advance, which notifies every condition variable
 * registered in waiting_. A fake waiter also wakes every kFakePoll of real time, so it still
 * catches a notify sent just before its wait began. SleepFor calls WaitUntil in a loop on a
 * private condition variable until the clock's steady time passes the deadline.
 */
#include "internal/base/clock.h"

namespace corvellan::base {

namespace {

class Real final : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  Steady::time_point SteadyNow() override { return Steady::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Steady::time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// How long a fake-clock waiter sleeps in real time before it looks again.
constexpr auto kFakePoll = std::chrono::milliseconds(5);

}  // namespace

Clock& RealClock() {
  static Real* real = new Real();  // never destroyed: threads may still wait on it while the program exits
  return *real;
}

void Clock::SleepFor(Steady::duration d) {
  const Steady::time_point deadline = SteadyNow() + d;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  while (SteadyNow() < deadline) WaitUntil(lock, cv, deadline);
}

FakeClock::FakeClock(Time start) : wall_(start), steady_(Steady::now()) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::Steady::time_point FakeClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Steady::time_point deadline) {
  {
    std::lock_guard own(mu_);
    if (steady_ >= deadline) return;
    waiting_.insert(&cv);
  }
  cv.wait_for(lock, kFakePoll);
  std::lock_guard own(mu_);
  // Erasing through find removes only this wait's entry; erase(&cv) would drop every entry for
  // that condition variable, including other threads waiting on it.
  waiting_.erase(waiting_.find(&cv));
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ = wall_.Add(d);
  steady_ += std::chrono::duration_cast<Steady::duration>(d);
  for (std::condition_variable* cv : waiting_) cv->notify_all();
}

int FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

}  // namespace corvellan::base
