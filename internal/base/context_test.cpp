#include "internal/base/context.h"

#include <atomic>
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
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Has(Tag::kDeadlineExceeded));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(), Context::Clock::duration::zero());
}

TEST(ContextTest, WaitForEndsAtTimeoutOrCancel) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  canceller.join();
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
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace corvellan::base
