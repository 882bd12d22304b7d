/*
 * Implements the panel's header list and its request and response helpers. Headers keeps its
 * fields in a vector in the order they came, and every lookup compares names with EqualFold, so
 * "content-type" and "Content-Type" count as one name. Request::Query and TargetPath both split
 * the target at its first '?': Query decodes what follows as a form, and TargetPath decodes what
 * comes before it.
 */
#include "internal/web/message.h"

#include <algorithm>

#include "internal/base/form.h"
#include "internal/base/json.h"

namespace corvellan::web {

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Overwrites the first case-insensitive match in place, so it keeps its position, then drops every
// later match; the removal compares against the name just written, which matches the same fields.
// With no match it appends the field as Add does.
void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return base::json::EqualFold(f.first, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  *first = Field(std::move(name), std::move(value));
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return base::json::EqualFold(f.first, first->first); }),
                fields_.end());
}

void Headers::Erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return base::json::EqualFold(f.first, name); }),
                fields_.end());
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::json::EqualFold(f.first, name)) return f.second;
  }
  // An absent header and one present with an empty value both give ""; Has tells them apart.
  return "";
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return base::json::EqualFold(f.first, name); }));
}

std::string Request::Query(std::string_view name) const {
  size_t mark = target.find('?');
  if (mark == std::string::npos) return "";
  // The whole query after the first '?' is decoded again on each call, so a later '?' stays part
  // of a value.
  auto values = base::FormDecode(std::string_view(target).substr(mark + 1));
  auto it = values.find(std::string(name));
  return it == values.end() ? "" : it->second;
}

void Response::SetBody(std::string text, std::string_view contentType) {
  headers.Set("Content-Type", std::string(contentType));
  body = std::move(text);
}

std::string TargetPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // A "+" in a path is a plus sign; only the query writes a space that way.
  std::string out;
  size_t at = 0;
  // Each piece between plus signs is unescaped on its own and the '+' is appended as it is:
  // "/a+b%20c?x" gives "/a", then "+", then "b c".
  for (size_t plus; (plus = path.find('+', at)) != std::string_view::npos; at = plus + 1) {
    out += base::FormUnescape(path.substr(at, plus - at));
    out += '+';
  }
  out += base::FormUnescape(path.substr(at));
  return out;
}

}  // namespace corvellan::web
