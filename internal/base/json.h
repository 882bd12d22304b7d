// JSON reading and writing with the rules every file and reply of the program follows.
//
// Reading: only the first JSON value of the input is read (`ParseWhole`: the whole input is one value); member names are matched without regard to
// letter case; members the target does not know are ignored; a target whose member is absent (or null)
// keeps the value it holds; a member of the wrong type is an error; no error text quotes the input, so a
// damaged file or credential never leaks into a message.
//
// Writing: members in the order they were added (callers add them in their documented order), compact or
// indented by two spaces, no final line break; "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8
// written as U+FFFD. Writing never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace corvellan::base::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that reading accepts; deeper input is a syntax error. Far more
// than any document of ours uses, and shallow enough for every recursive walk over a value.
inline constexpr size_t kMaxDepth = 256;

// Parses the first JSON value of `text`; anything after it is not read.
Result<Value> Parse(std::string_view text);
// Parses `text` as one JSON value with nothing but white space around it. For files of our own, where
// anything after the value means the file is damaged.
Result<Value> ParseWhole(std::string_view text);

// Encodes a value; indent 0 gives the compact form, otherwise that many spaces per level.
std::string Encode(const Value& value, int indent = 0);
std::string Encode(const nlohmann::json& value, int indent = 0);
// Encodes one string as a JSON string literal.
std::string Quote(std::string_view text);

// Reads the members of one JSON object into fields, following the reading rules.
class Object {
 public:
  // `value` must be an object or null (null leaves every field as it is); `what` names the target in
  // errors ("state", "job").
  static Result<Object> From(const Value& value, std::string_view what);

  // The member of that name in any letter case (the last one when several match), or nullptr when it is
  // absent or null.
  const Value* Find(std::string_view name) const;

  Error Get(std::string_view name, std::string* out) const;
  Error Get(std::string_view name, int64_t* out) const;
  Error Get(std::string_view name, int* out) const;
  Error Get(std::string_view name, bool* out) const;
  Error Get(std::string_view name, double* out) const;

  // An error saying that member `name` has the wrong type.
  Error TypeError(std::string_view name, std::string_view want) const;

 private:
  Object(const Value* value, std::string what) : value_(value), what_(std::move(what)) {}
  const Value* value_;  // nullptr for JSON null
  std::string what_;
};

// Case-insensitive comparison of ASCII member names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace corvellan::base::json
