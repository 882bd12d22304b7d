/*
 * Checks Time: its zero value as year one, clamped conversion to the system clock, formatting and
 * parsing of text in both directions, rejection of malformed text, and arithmetic that carries
 * nanoseconds and clamps differences.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace corvellan::base {
namespace {

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, ToSystemSaturatesOutsideTheClocksRange) {
  using Clock = std::chrono::system_clock;
  EXPECT_EQ(Time().ToSystem(), Clock::time_point::min());
  auto far = Time::Parse("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far->ToSystem(), Clock::time_point::max());
  // Seconds beyond the clock's span clamp to its ends instead of wrapping around.
  EXPECT_EQ(Time::FromUnix(-10000000000).ToSystem(), Clock::time_point::min());  // 1653
  EXPECT_EQ(Time::FromUnix(10000000000).ToSystem(), Clock::time_point::max());   // 2286
  // Inside the range the conversion is exact, both ways.
  for (const Time& t : {Time::FromUnix(1700000000, 123456789), Time::FromUnix(-9000000000, 5),
                        Time::FromUnix(9000000000, 999999999)}) {
    EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);
  }
}

TEST(TimeTest, FormatAndParseRoundTrip) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
  } cases[] = {
      {"2026-12-12T14:37:33Z", 1797086253, 0},
      {"2026-12-12T14:37:33.5Z", 1797086253, 500000000},
      {"2026-12-12T11:37:33.000000001-03:00", 1797086253, 1},
      {"1970-01-01T00:00:00Z", 0, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    // Format gives back each text exactly, so a parsed -03:00 offset is kept for output, even
    // though that case names the same instant as the first.
    EXPECT_EQ(t->Format(), c.text);
  }
  // A +00:00 offset prints as Z, and trailing zeros of the fraction are dropped: .120 becomes .12.
  EXPECT_EQ(Time::Parse("2026-12-12T14:37:33.120+00:00")->Format(), "2026-12-12T14:37:33.12Z");
}

TEST(TimeTest, RejectsMalformedText) {
  for (const char* text : {"", "2026-12-12", "2026-12-12T14:37:33", "2026-13-01T00:00:00Z",
                           "2026-02-30T00:00:00Z", "2026-12-12T14:37:33.Z", "2026-12-12T14:37:33Zx",
                           "not a time at all!!"}) {
    EXPECT_FALSE(Time::Parse(text).ok()) << text;
  }
}

TEST(TimeTest, ArithmeticAndOrder) {
  Time t = Time::FromUnix(100, 900000000);
  Time later = t.Add(std::chrono::milliseconds(200));
  // 100.9 s plus 0.2 s is 101.1 s, so the nanoseconds carry into the seconds: 101 and 100000000.
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanos(), 100000000);
  EXPECT_LT(t, later);
  EXPECT_EQ(later.Sub(t), std::chrono::milliseconds(200));
  EXPECT_EQ(t.Add(std::chrono::seconds(-1)).Unix(), 99);
  EXPECT_EQ(Time::FromUnix(0).Date(), "1970-01-01");
  // The span from year one to now is more than nanoseconds can hold, so Sub clamps to the maximum,
  // and to the minimum when reversed.
  EXPECT_EQ(Time::NowUTC().Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().Sub(Time::NowUTC()), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace corvellan::base
