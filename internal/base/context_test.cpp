/*
 * Tests the context tree: cancel flows only downward, and deadlines are inherited and end contexts
 * lazily. Ended contexts report localized texts with tags, waits end on timeout or cancel, and
 * OnCancel callbacks run once.
 */
#include "internal/base/context.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvellan::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  Context root = Context::Background();
  Context mid = root.WithCancel();
  Context leaf = mid.WithTimeout(1h);
  mid.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(mid.Done());
  // leaf has its own 1h deadline, yet it ends at once through its parent's cancel.
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(leaf.Err().Has(Tag::kCanceled));
  EXPECT_FALSE(leaf.Err().Has(Tag::kDeadlineExceeded));
  // A child of an ended context is born ended.
  EXPECT_TRUE(mid.WithCancel().Done());
}

TEST(ContextTest, DeadlineEndsContextAndIsInherited) {
  Context ctx = Context::Background().WithTimeout(30ms);
  Context child = ctx.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for 1h but keeps its parent's 30ms deadline, the earlier one.
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  // Nothing cancels here: only the deadline passing can end the wait within 5s.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Has(Tag::kDeadlineExceeded));
  EXPECT_TRUE(ctx.Done());
  // Remaining is clamped to zero, never negative, once the deadline has passed.
  EXPECT_EQ(ctx.Remaining(), Context::Clock::duration::zero());
}

// The reason a context ended reaches the user as it is (a one-shot run's last line, a panel reply), so it
// reads in the user's language; diagnostics go by its tag, never by its text.
TEST(ContextTest, EndedContextSaysWhyInPortugueseWithItsTag) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  Context late = Context::Background().WithTimeout(1ms);
  // The wait lets late's deadline pass and be recorded before its Err is read below.
  ASSERT_TRUE(late.WaitFor(5s));
  struct Case {
    const char* name;
    Error err;
    std::string text;
    Tag tag, other;
  } cases[] = {
      {"cancelled", cancelled.Err(), "operação cancelada", Tag::kCanceled, Tag::kDeadlineExceeded},
      {"child of a cancelled one", cancelled.WithTimeout(1h).Err(), "operação cancelada", Tag::kCanceled,
       Tag::kDeadlineExceeded},
      {"past its deadline", late.Err(), "tempo esgotado", Tag::kDeadlineExceeded, Tag::kCanceled},
      {"wrapped", Error::Wrap("RECORDER/a.wav", cancelled.Err()), "RECORDER/a.wav: operação cancelada",
       Tag::kCanceled, Tag::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_TRUE(c.err.Has(c.tag));
    EXPECT_FALSE(c.err.Has(c.other));
  }
}

TEST(ContextTest, WaitForEndsAtTimeoutOrCancel) {
  Context ctx = Context::Background().WithCancel();
  // With no cancel and no deadline, the wait runs its full 10ms and reports false.
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  canceller.join();
  // Wait returns at once on a context that has already ended.
  ctx.Wait();
}

TEST(ContextTest, OnCancelRunsOnceAndCanBeDropped) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0}, dropped{0};
  auto keep = ctx.OnCancel([&] { ++calls; });
  { auto gone = ctx.OnCancel([&] { ++dropped; }); }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once, on this thread.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace corvellan::base
