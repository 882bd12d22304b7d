/*
 * Checks that StartDetached runs its work on a thread other than the caller's, waiting at most
 * five seconds for the promise it sets.
 */
#include "internal/base/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace corvellan::base {
namespace {

TEST(ThreadTest, StartDetachedRunsTheWorkOnAnotherThread) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  ASSERT_TRUE(StartDetached([&ran] { ran.set_value(std::this_thread::get_id()); }));
  ASSERT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace corvellan::base
