// The panel's own request and reply: what the routes read and write, whatever HTTP library carries them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvellan::web {

// A header list in the order it was given, with names matched without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Adds one more value for `name`.
  void Add(std::string name, std::string value);
  // Replaces every value of `name` by this one, in the place of the first.
  void Set(std::string name, std::string value);
  void Erase(std::string_view name);

  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  size_t Count(std::string_view name) const;
  bool Has(std::string_view name) const { return Count(name) > 0; }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  // As sent: "GET", "POST", or any other token.
  std::string method;
  // As sent: the path and the query.
  std::string target;
  // The target's path, percent-decoded.
  std::string path;
  Headers headers;
  std::string body;
  // The peer's address and port ("127.0.0.1:54321").
  std::string peer;

  // The first value of a query parameter, decoded; "" when the target has none of that name.
  std::string Query(std::string_view name) const;
};

struct Response {
  // 0 until somebody sets it.
  int status = 0;
  Headers headers;
  std::string body;

  // The body and its one content type.
  void SetBody(std::string body, std::string_view contentType);
};

// The path of a request target, percent-decoded ("%2F" too); the query is left out.
std::string TargetPath(std::string_view target);

}  // namespace corvellan::web
