/*
 * Checks the reading rules (case-insensitive names, absent and null members keeping values, type
 * errors, the first-value and whole-input modes, the depth cap, error texts that never quote the
 * input) and the writing rules (escapes, layout, member order).
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace corvellan::base::json {
namespace {

// "recorderName" is absent and "flag" is null, so both targets keep their values; the unknown
// "extra" causes no error.
TEST(JsonReadTest, MembersMatchInAnyCaseAndAbsentOnesKeepValues) {
  auto v = Parse(R"({"RecorderID":"abc","size":7,"extra":{"x":1},"flag":null})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  auto obj = Object::From(*v, "config");
  ASSERT_TRUE(obj.ok());
  std::string id = "old", name = "keep";
  int64_t size = 0;
  bool flag = true;
  EXPECT_TRUE(obj->Get("recorderId", &id).ok());
  EXPECT_TRUE(obj->Get("recorderName", &name).ok());
  EXPECT_TRUE(obj->Get("size", &size).ok());
  EXPECT_TRUE(obj->Get("flag", &flag).ok());
  EXPECT_EQ(id, "abc");
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(size, 7);
  EXPECT_TRUE(flag);
}

// 1 is not a bool and 1.5 is not an int64. An array cannot be read as an object, while null can.
TEST(JsonReadTest, WrongTypesAreErrors) {
  auto v = Parse(R"({"size":"7","name":3,"ok":1,"f":1.5})");
  ASSERT_TRUE(v.ok());
  auto obj = Object::From(*v, "job");
  std::string name;
  int64_t size = 0, f = 0;
  bool ok = false;
  EXPECT_FALSE(obj->Get("size", &size).ok());
  EXPECT_FALSE(obj->Get("name", &name).ok());
  EXPECT_FALSE(obj->Get("ok", &ok).ok());
  EXPECT_FALSE(obj->Get("f", &f).ok());
  EXPECT_FALSE(Object::From(Value::array(), "job").ok());
  EXPECT_TRUE(Object::From(Value(), "job").ok());
}

// The unterminated text contains "secret-token"; the error message must not contain any of it.
TEST(JsonReadTest, OnlyFirstValueIsReadAndErrorsDoNotQuoteInput) {
  auto v = Parse("{\"a\":1} trailing secret-token");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], 1);
  auto bad = Parse("{\"token\":\"secret-token\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos);
  EXPECT_FALSE(Parse("").ok());
}

// Builds depth nested arrays, optionally around inner text.
std::string Nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonReadTest, NestingDeeperThanTheLimitIsASyntaxError) {
  EXPECT_TRUE(Parse(Nested(kMaxDepth)).ok());
  // The object counts as one level, so a member array kMaxDepth - 1 deep makes kMaxDepth in total.
  EXPECT_TRUE(Parse(R"({"a":)" + Nested(kMaxDepth - 1) + "}").ok());
  // The deep member is rejected even though nobody reads it, and the bare run of '[' is rejected
  // although it never closes.
  for (const std::string& text : {Nested(kMaxDepth + 1), Nested(100000),
                                  // in a member nobody reads, and unclosed
                                  R"({"version":1,"ignored":)" + Nested(65516) + "}",
                                  std::string(100000, '[')}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.ok()) << text.size();
    EXPECT_NE(v.error().Message().find("syntax error"), std::string::npos) << v.error().Message();
  }
  // What follows the first value is still not read.
  EXPECT_TRUE(Parse("[1] " + Nested(100000)).ok());
}

TEST(JsonReadTest, WholeInputMustBeOneValue) {
  EXPECT_TRUE(ParseWhole(" \n{\"a\":1}\r\n\t ").ok());
  for (const char* text : {"{\"a\":1} x", "{\"a\":1}{\"a\":2}", "{\"a\":1}\n[]", "1 2", "", "  "}) {
    EXPECT_FALSE(ParseWhole(text).ok()) << text;
  }
  // The parser takes a NUL byte for the end of the input; a NUL in a file of ours means damage wherever it
  // stands.
  using namespace std::string_literals;
  // The s suffix keeps the NUL byte inside each string, so the whole text reaches ParseWhole.
  for (const std::string& text : {"123\0"s, "{\"a\":1}\0"s, "{\"a\":1}\0trailing"s, "\0"s, "[1,\0 2]"s}) {
    EXPECT_FALSE(ParseWhole(text).ok()) << text.size();
  }
  auto bad = ParseWhole("{\"a\":1} secret-token");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos);
  EXPECT_TRUE(Parse("{\"a\":1} x").ok());
}

TEST(JsonReadTest, LargeObjectsKeepMemberOrderAndTheLastOfRepeatedNames) {
  constexpr int kMembers = 50000;
  std::string text = "{";
  // Members are written in descending order, so a sorted result would fail the order checks below.
  for (int i = kMembers - 1; i >= 0; --i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("m7":"again","last":{"x":[1,{"y":2}]}})";
  auto v = Parse(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // The repeated m7 adds no member and "last" adds one, giving kMembers + 1.
  ASSERT_EQ(v->size(), size_t{kMembers} + 1);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "m" + std::to_string(kMembers - 1));
  // m7 was written at position kMembers - 1 - 7 and keeps that place although its value was
  // replaced.
  EXPECT_EQ(keys[kMembers - 1 - 7], "m7");
  EXPECT_EQ(keys.back(), "last");
  EXPECT_EQ((*v)["m7"], "again");
  EXPECT_EQ(Encode((*v)["last"]), R"({"x":[1,{"y":2}]})");
  auto obj = Object::From(*v, "big");
  int64_t n = 0;
  // "M12345" finds "m12345" through the case-insensitive match.
  ASSERT_TRUE(obj->Get("M12345", &n).ok());
  EXPECT_EQ(n, 12345);
}

TEST(JsonWriteTest, EscapesAndLayout) {
  Value v = Value::object();
  v["version"] = 1;
  v["name"] = std::string("a<b>&c\u2028\xff\"\\\n\x01");
  v["list"] = Value::array();
  v["obj"] = Value::object();
  v["neg"] = -5;
  v["yes"] = false;
  EXPECT_EQ(Encode(v),
            R"({"version":1,"name":"a\u003cb\u003e\u0026c\u2028)"
            "\xEF\xBF\xBD"
            R"(\"\\\n\u0001","list":[],"obj":{},"neg":-5,"yes":false})");
  Value nested = Value::object();
  nested["a"] = Value::array({1, 2});
  EXPECT_EQ(Encode(nested, 2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonWriteTest, SortedMapsWriteInByteOrder) {
  nlohmann::json m = nlohmann::json::object();
  m["b"] = 1;
  m["a"] = 2;
  m["B"] = 3;
  // "B" is 0x42 and sorts before "a" (0x61).
  EXPECT_EQ(Encode(m), R"({"B":3,"a":2,"b":1})");
}

}  // namespace
}  // namespace corvellan::base::json
