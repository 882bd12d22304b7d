#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace corvellan::base::json {
namespace {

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

TEST(JsonReadTest, OnlyFirstValueIsReadAndErrorsDoNotQuoteInput) {
  auto v = Parse("{\"a\":1} trailing secret-token");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], 1);
  auto bad = Parse("{\"token\":\"secret-token\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos);
  EXPECT_FALSE(Parse("").ok());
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
  EXPECT_EQ(Encode(m), R"({"B":3,"a":2,"b":1})");
}

}  // namespace
}  // namespace corvellan::base::json
