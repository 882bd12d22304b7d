#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvellan::base {
namespace {

// ASCII is checked eight bytes at a time, so every sequence is tried at every offset of that stride, with
// ASCII before and after it, where a fault at the seam between the two ways of reading would show.
TEST(Utf8Test, ValidAtEveryOffset) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"gravação", true},
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x8e\x99", true},      // U+1F399
      {"\x80", false},                 // a continuation byte alone
      {"\xc3", false},                 // cut short
      {"\xe2\x82", false},             // cut short
      {"\xc0\xaf", false},             // an overlong "/"
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xf4\x90\x80\x80", false},     // past U+10FFFF
      {"\xff", false},
      {"a\xc3(b", false},              // a lead byte followed by ASCII
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 8}) {
        std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        // A sequence cut short at the very end is invalid; followed by ASCII, it still is.
        EXPECT_EQ(ValidUTF8(text), c.valid) << "case " << testing::PrintToString(c.bytes) << " after " << before
                                            << " ASCII bytes and before " << after;
      }
    }
  }
}

}  // namespace
}  // namespace corvellan::base
