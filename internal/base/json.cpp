/*
 * Parses JSON text into an insertion-ordered value tree through the parser's event callbacks, and
 * writes values back out with its own escaping and number format. ParseValue drives TreeBuilder,
 * which keeps a stack of open containers, puts each scalar into the innermost one, caps the
 * nesting at kMaxDepth and keeps the first error message, so that message reaches the caller
 * instead of the parser's text. Write walks a value recursively and uses AppendQuoted for strings
 * and member names and AppendFloat for doubles. Object reads typed members from a parsed object,
 * matches names with EqualFold, and leaves an output as it is when its member is absent or null.
 */
#include "internal/base/json.h"

#include "internal/base/utf8.h"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

namespace corvellan::base::json {

namespace {

// Gives the word used for a value's kind in error messages; all three number kinds say "number",
// so no error tells integers from floats.
const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

void AppendQuoted(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int cp = DecodeRune(s, i, &len);
    if (cp < 0) {
      out->append("\xEF\xBF\xBD");  // U+FFFD
    } else if (cp == '"') {
      out->append("\\\"");
    } else if (cp == '\\') {
      out->append("\\\\");
    } else if (cp == '\n') {
      out->append("\\n");
    } else if (cp == '\r') {
      out->append("\\r");
    } else if (cp == '\t') {
      out->append("\\t");
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out->append("\\u00");
      out->push_back(kHex[cp >> 4]);
      out->push_back(kHex[cp & 0xF]);
    } else if (cp == 0x2028 || cp == 0x2029) {
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      // Valid runes are copied as their original bytes, so multi-byte UTF-8 passes through
      // unchanged.
      out->append(s.substr(i, len));
    }
    i += len;
  }
  out->push_back('"');
}

// NaN and the infinities have no JSON form, so they are written as null. Nonzero magnitudes below
// 1e-6 or from 1e21 upward use scientific notation and everything else uses fixed notation.
// Example: 0.5 is written as 0.5, and 0 is written in fixed form.
void AppendFloat(std::string* out, double d) {
  if (!std::isfinite(d)) {
    out->append("null");
    return;
  }
  char buf[64];
  double abs = std::fabs(d);
  std::to_chars_result r;
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  out->append(buf, r.ptr);
}

// A template, so the same writer serves the insertion-ordered Value and nlohmann::json, whose
// objects iterate sorted by key; each is written in its own iteration order. With indent 0 no line
// breaks or spaces are emitted. Otherwise each level adds indent spaces, and empty containers stay
// {} or [].
template <typename J>
void Write(std::string* out, const J& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent <= 0) return;
    out->push_back('\n');
    out->append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case J::value_t::object: {
      if (v.empty()) {
        out->append("{}");
        return;
      }
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        newline(depth + 1);
        AppendQuoted(out, it.key());
        out->append(indent > 0 ? ": " : ":");
        Write(out, it.value(), indent, depth + 1);
      }
      // The closing brace goes on its own line at the parent's depth, lined up with the line that
      // opened the object.
      newline(depth);
      out->push_back('}');
      return;
    }
    case J::value_t::array: {
      if (v.empty()) {
        out->append("[]");
        return;
      }
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out->push_back(']');
      return;
    }
    case J::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    case J::value_t::boolean:
      out->append(v.template get<bool>() ? "true" : "false");
      return;
    case J::value_t::number_integer:
      // Signed and unsigned integers are printed separately, so values above INT64_MAX print
      // exactly.
      out->append(std::to_string(v.template get<int64_t>()));
      return;
    case J::value_t::number_unsigned:
      out->append(std::to_string(v.template get<uint64_t>()));
      return;
    case J::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    // Null, and any other kind such as binary, is written as null.
    default:
      out->append("null");
      return;
  }
}

// Builds the value tree from parser events. Objects are filled through an index of their member names, so
// reading costs O(n log n) in the number of members (the ordered map's own insertion searches linearly), and
// nesting is capped, so no later walk over the tree can run out of stack.
class TreeBuilder {
 public:
  // Each scalar callback places one value and returns true; a false return from any callback stops
  // the parser.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("json: invalid input"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Example: {"a":1,"a":2}. The first key adds "a" at position 0, and 1 is stored there. The
  // second key finds index 0, so 2 overwrites the value and the object keeps one member. slot_ is
  // taken after the emplace_back and used before the next one, so a reallocation of members cannot
  // leave it dangling.
  bool key(std::string& name) {
    Frame& frame = stack_.back();
    // The map's underlying vector: its own insertion would search every member for the name first.
    Value::object_t::Container& members = frame.container->get_ref<Value::object_t&>();
    auto [it, added] = frame.index.try_emplace(name, members.size());
    if (added) members.emplace_back(std::move(name), Value());
    slot_ = &members[it->second].second;  // a repeated name: the last value wins, in the first one's place
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // nlohmann's own text quotes the input; say only where it failed.
    return fail("json: syntax error at offset " + std::to_string(position));
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // container points into the tree being built; index stays empty for arrays.
  struct Frame {
    Value* container;
    std::map<std::string, size_t> index;  // member name -> position (objects only)
  };

  // Keeps only the first message, so a later callback cannot hide the cause, and returns false so
  // the parse stops.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // A top-level value becomes root_, an array element is appended, and an object member goes into
  // the slot set by the preceding key call. The return value is where the value now lives, and
  // open uses it as the new container.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* container = stack_.back().container;
    if (container->is_array()) {
      container->get_ref<Value::array_t&>().push_back(std::move(v));
      return &container->get_ref<Value::array_t&>().back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  // The stack holds one frame per open container. Example with kMaxDepth 256: 256 nested '[' are
  // accepted, and the 257th finds 256 frames and fails.
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      return fail("json: syntax error: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // Only the innermost open container grows, so pointers to the outer ones stay valid.
    stack_.push_back(Frame{place(std::move(v)), {}});
    return true;
  }

  // The finished container already sits in its parent, so closing only drops its frame.
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Frame> stack_;
  Value* slot_ = nullptr;
  std::string error_;
};

// whole is passed as the parser's strict flag, which turns anything after the first value other
// than white space into an error. Any exception from the parser becomes the generic message, so no
// input text reaches the caller.
Result<Value> ParseValue(std::string_view text, bool whole) {
  TreeBuilder builder;
  bool ok;
  try {
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &builder, nlohmann::json::input_format_t::json,
                          whole);
  } catch (const std::exception&) {
    return Error::New("json: invalid input");
  }
  if (!ok) return Error::New(builder.error().empty() ? "json: invalid input" : builder.error());
  return std::move(builder.root());
}

}  // namespace

// Non-strict: for "[1] x" the result is [1] and the rest is never read.
Result<Value> Parse(std::string_view text) { return ParseValue(text, false); }

Result<Value> ParseWhole(std::string_view text) {
  // The parser takes a NUL byte for the end of the input, so "123", NUL, anything would pass as the whole
  // of it. No JSON text holds a raw NUL, inside a string or out; in a file of ours it can only be damage.
  if (text.find('\0') != std::string_view::npos) return Error::New("json: syntax error: NUL byte in the input");
  return ParseValue(text, true);
}

std::string Encode(const Value& value, int indent) {
  std::string out;
  Write(&out, value, indent, 0);
  return out;
}

// nlohmann::json keeps object keys sorted, so this overload writes members in byte order of their
// names.
std::string Encode(const nlohmann::json& value, int indent) {
  std::string out;
  Write(&out, value, indent, 0);
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(&out, text);
  return out;
}

// Folds only ASCII A–Z; every other byte, including UTF-8, must match exactly. Example:
// "RecorderID" equals "recorderId".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Null gives an Object without a value, whose lookups find nothing, so every Get leaves its output
// alone. Other non-object kinds are errors that name the kind but not the content.
Result<Object> Object::From(const Value& value, std::string_view what) {
  if (value.is_null()) return Object(nullptr, std::string(what));
  if (!value.is_object()) {
    return Error::New("json: cannot read " + std::string(TypeName(value)) + " as " + std::string(what));
  }
  return Object(&value, std::string(what));
}

// Scans every member and keeps the last match, so with both "Size" and "size" present the later
// one wins; each lookup costs time linear in the member count.
const Value* Object::Find(std::string_view name) const {
  if (value_ == nullptr) return nullptr;
  const Value* found = nullptr;
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

// Looks the member up again to name its actual kind; "value" when it is absent or null.
Error Object::TypeError(std::string_view name, std::string_view want) const {
  const Value* v = Find(name);
  std::string got = v != nullptr ? TypeName(*v) : "value";
  return Error::New("json: cannot read " + got + " into " + what_ + "." + std::string(name) + " of type " +
                    std::string(want));
}

Error Object::Get(std::string_view name, std::string* out) const {
  const Value* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(name, "string");
  *out = v->get<std::string>();
  return {};
}

// The parser stores non-negative integers as unsigned, and is_number_integer is also true for
// those, hence the exclusion and the range check. Example: 9223372036854775808 is an error. A
// float member, even 2.0, is a type error.
Error Object::Get(std::string_view name, int64_t* out) const {
  const Value* v = Find(name);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(name, "int64");
    *out = static_cast<int64_t>(u);
    return {};
  }
  return TypeError(name, "int64");
}

Error Object::Get(std::string_view name, int* out) const {
  // Starting from *out means an absent member copies the old value back unchanged. Example:
  // 3000000000 fits int64 but exceeds INT32_MAX, so it is an error and *out is left untouched.
  int64_t wide = *out;
  if (Error err = Get(name, &wide)) return err;
  if (wide < INT32_MIN || wide > INT32_MAX) return TypeError(name, "int");
  *out = static_cast<int>(wide);
  return {};
}

Error Object::Get(std::string_view name, bool* out) const {
  const Value* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return TypeError(name, "bool");
  *out = v->get<bool>();
  return {};
}

// Accepts every number kind, and integers are converted to double.
Error Object::Get(std::string_view name, double* out) const {
  const Value* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_number()) return TypeError(name, "number");
  *out = v->get<double>();
  return {};
}

}  // namespace corvellan::base::json
