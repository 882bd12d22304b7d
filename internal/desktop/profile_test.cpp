/*
 * Checks ParseProfile against line endings, surrounding blanks and line order, and against near
 * misses that must not count.
 */
#include <gtest/gtest.h>

#include "internal/desktop/desktop.h"

namespace corvellan::desktop {
namespace {

TEST(ProfileTest, Lines) {
  struct Case {
    const char* text;
    bool personal;
    bool keep;
  } cases[] = {
      {"", false, false},
      {"KeepRecordings=1\n", false, false},
      {"Personal=1\n", true, false},
      {"Personal=1\nKeepRecordings=1\n", true, true},
      {"KeepRecordings=1\nPersonal=1", true, true},
      {"Personal=1\r\nKeepRecordings=1\r\n", true, true},
      {"  Personal=1  \n\tKeepRecordings=1", true, true},
      {"personal=1\nKeepRecordings=1\n", false, false},
      {"Personal=0\n", false, false},
      {"Personal = 1\n", false, false},
      {"[Corvellan]\nPersonal=1\n# KeepRecordings=1\n", true, false},
  };
  // Keys are case-sensitive, and blanks around = are not trimmed. A section header or a # comment
  // is only an unmatched line, so "# KeepRecordings=1" leaves keepRecordings false.
  for (const auto& c : cases) {
    Profile p = ParseProfile(c.text);
    EXPECT_EQ(p.personal, c.personal) << c.text;
    EXPECT_EQ(p.keepRecordings, c.keep) << c.text;
  }
}

}  // namespace
}  // namespace corvellan::desktop
