/*
 * Table and round-trip tests of form escaping, encoding and decoding, including stray "%"
 * sequences.
 */
#include "internal/base/form.h"

#include <gtest/gtest.h>

namespace corvellan::base {
namespace {

TEST(FormTest, Escape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"http://127.0.0.1:43187/oauth/callback", "http%3A%2F%2F127.0.0.1%3A43187%2Foauth%2Fcallback"},
      {"x&y=z", "x%26y%3Dz"},
      {"ç\n", "%C3%A7%0A"},
      {std::string("\0*!", 3), "%00%2A%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEscape(c.in), c.want) << c.in;
}

TEST(FormTest, EncodeSortsNamesAndEscapesBothSides) {
  EXPECT_EQ(FormEncode({}), "");
  // The names come out in byte order, "a name" before "code" before "state", whatever the order of
  // the list.
  EXPECT_EQ(FormEncode({{"state", "a b"}, {"code", ""}, {"a name", "1/2"}}), "a+name=1%2F2&code=&state=a+b");
}

TEST(FormTest, DecodeUndoesEncodeAndKeepsStrayPercents) {
  std::map<std::string, std::string> values{{"state", "a b+c"}, {"code", "4/0A&x=y"}, {"ç", "\r\n"}};
  auto decoded = FormDecode(FormEncode(values));
  std::map<std::string, std::string> back(decoded.begin(), decoded.end());
  EXPECT_EQ(back, values);

  // "%zz" has bad digits and "%4" is too short, so both stay as written; "&&" gives no pair,
  // "flag" gets an empty value and "%41%62" becomes "Ab", four pairs in all.
  auto odd = FormDecode("a=%zz&a=%4&&flag&b=%41%62");
  ASSERT_EQ(odd.count("a"), 2u);
  EXPECT_EQ(odd.find("a")->second, "%zz");
  EXPECT_EQ(std::next(odd.find("a"))->second, "%4");
  EXPECT_EQ(odd.find("flag")->second, "");
  EXPECT_EQ(odd.find("b")->second, "Ab");
  EXPECT_EQ(odd.size(), 4u);
}

}  // namespace
}  // namespace corvellan::base
