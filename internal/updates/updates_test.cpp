#include "internal/updates/updates.h"

#include <gtest/gtest.h>

namespace corvellan::updates {
namespace {

TEST(VersionTest, Order) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},  {"10.0.0", "9.9.9", true},   {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.4", false},  {"2.0.0", "1.99.99", true},  {"1.2", "1.0.0", false},
      {"1.2.3.4", "1.0.0", false}, {"01.2.3", "1.0.0", false}, {"1.2.3", "x", false},
      {"+1.2.3", "1.0.0", false}, {"-1.2.3", "0.0.0", false},  {"1..3", "1.0.0", false},
      {"1.2.3 ", "1.0.0", false}, {"9223372036854775807.0.0", "1.0.0", true},
      {"9223372036854775808.0.0", "1.0.0", false}, {"0.0.1", "0.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

TEST(VersionTest, ReadsThreeNumbersOrRefuses) {
  auto read = version("10.0.42");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, (std::array<int64_t, 3>{10, 0, 42}));
  for (const char* text : {"", "1.2", "1.2.3.4", "1.02.3", "+1.2.3", "1.2.3-beta", "v1.2.3", "1.-0.3", "1. 2.3"}) {
    auto refused = version(text);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().Message(), "versão inválida") << text;
  }
}

}  // namespace
}  // namespace corvellan::updates
