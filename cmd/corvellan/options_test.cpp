/*
 * Checks ParseOptions through the parse helper, which starts from a non-empty site so that an
 * empty assignment shows, and asserts the outcome. The cases cover dash and value forms, boolean
 * and integer spellings, where reading stops, and the error and help texts.
 */
#include "cmd/corvellan/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvellan::app {
namespace {

Options parse(const std::vector<std::string>& args, ParseOutcome want = ParseOutcome::kOk) {
  Options o;
  o.site = "https://default.example";
  std::string out;
  // On a wrong outcome the failure shows the first argument and whatever ParseOptions wrote to
  // out.
  EXPECT_EQ(ParseOptions(args, o, &out), want) << (args.empty() ? "" : args[0]) << "\n" << out;
  return o;
}

TEST(OptionsTest, DashesAndValueForms) {
  EXPECT_EQ(parse({"-port", "1"}).port, 1);
  EXPECT_EQ(parse({"--port", "2"}).port, 2);
  EXPECT_EQ(parse({"-port=3"}).port, 3);
  EXPECT_EQ(parse({"--port=4"}).port, 4);
  EXPECT_EQ(parse({"--data-dir", "-x"}).dataDir, "-x");  // a value may begin with a dash
  // Empty texts: "=" with nothing after it, or an empty argument.
  EXPECT_EQ(parse({"--site="}).site, "");
  EXPECT_EQ(parse({"--site", ""}).site, "");
  EXPECT_EQ(parse({}).site, "https://default.example");
  // The last value wins.
  EXPECT_EQ(parse({"--port=1", "-port", "9"}).port, 9);
  EXPECT_EQ(parse({"--source=a", "--source=b=c"}).source, "b=c");
}

TEST(OptionsTest, Booleans) {
  struct Case {
    std::string arg;
    bool value;
  } cases[] = {{"--once", true},         {"--once=1", true},     {"--once=t", true},     {"--once=T", true},
               {"--once=true", true},    {"--once=TRUE", true},  {"--once=True", true},  {"--once=0", false},
               {"--once=f", false},      {"--once=F", false},    {"--once=false", false}, {"--once=FALSE", false},
               {"--once=False", false}};
  for (const auto& c : cases) EXPECT_EQ(parse({c.arg}).once, c.value) << c.arg;
  // --once= fails because an empty text is not a boolean spelling, and tRUE fails because case
  // must match a listed form.
  for (const char* bad : {"--once=yes", "--once=tRUE", "--once=", "--once=2"}) parse({bad}, ParseOutcome::kError);
  // A bare boolean takes no next argument: "false" is where options end.
  Options o = parse({"--no-browser", "false", "--once"});
  EXPECT_TRUE(o.noBrowser);
  EXPECT_FALSE(o.once);
  // The last occurrence wins for booleans too.
  EXPECT_FALSE(parse({"--trusted-computer", "--trusted-computer=false"}).trustedComputer);
}

TEST(OptionsTest, Integers) {
  struct Case {
    std::string text;
    int64_t value;
  } cases[] = {{"0", 0},      {"43187", 43187}, {"+5", 5},   {"-5", -5},   {"0x1F", 31},
               {"0X1f", 31},  {"0o17", 15},     {"017", 15}, {"0b101", 5}, {"-0x10", -16},
               {"9223372036854775807", INT64_MAX},           {"-9223372036854775808", INT64_MIN}};
  // -9223372036854775808 parses because 2^63 is allowed with a minus sign; 0o17 and 017 are both
  // octal 15.
  for (const auto& c : cases) EXPECT_EQ(parse({"--port=" + c.text}).port, c.value) << c.text;
  // 08 has no octal digit 8, 0x has no digits after its prefix, and 9223372036854775808 is 2^63
  // without a sign.
  for (const char* bad : {"", "x", "0x", "08", "0b2", "1_000", "9223372036854775808", "1.5", " 1", "--1"}) {
    parse({std::string("--port=") + bad}, ParseOutcome::kError);
  }
}

TEST(OptionsTest, WhereParsingStops) {
  // At the first argument that is not an option, a lone dash, or after "--".
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--once", "file", "--port=1"},
                                                {"--once", "-", "--port=1"},
                                                {"--once", "--", "--port=1"}}) {
    // Each of the three stops reading before --port=1, so port keeps its default.
    Options o = parse(args);
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.port, kDefaultPort);
  }
  // Nothing after the stop is read, not even an unknown option.
  parse({"x", "--nope"});
}

TEST(OptionsTest, ErrorsAndHelp) {
  Options o;
  std::string out;
  EXPECT_EQ(ParseOptions({"--nope"}, o, &out), ParseOutcome::kError);
  EXPECT_THAT(out, ::testing::StartsWith("opção não definida: -nope\n"));
  EXPECT_EQ(ParseOptions({"--port"}, o, &out), ParseOutcome::kError);
  EXPECT_THAT(out, ::testing::StartsWith("a opção precisa de um valor: -port\n"));
  // ---x leaves a name starting with a dash, and -=x and --=1 leave a name starting with =.
  for (const char* bad : {"---x", "-=x", "--=1"}) EXPECT_EQ(ParseOptions({bad}, o, &out), ParseOutcome::kError) << bad;
  // Both dash counts reach help, and the =1 in -help=1 is dropped before the lookup.
  for (const char* help : {"-h", "--help", "-help=1", "--h"}) {
    EXPECT_EQ(ParseOptions({help}, o, &out), ParseOutcome::kHelp) << help;
    EXPECT_THAT(out, ::testing::StartsWith("Uso de corvellan:\n"));
  }
  // The listing is alphabetical.
  EXPECT_LT(out.find("-allow-local-site"), out.find("-data-dir"));
  EXPECT_LT(out.find("-trusted-computer"), out.find("-update-ready"));
  // version is registered before update-ready, so this check holds only because usage sorts.
  EXPECT_LT(out.find("-update-ready"), out.find("-version"));
}

}  // namespace
}  // namespace corvellan::app
