// Error values. An error is either empty (success) or a message with an optional cause, a system error
// number and a tag. The message already contains the cause's text ("what: cause"), as the user reads it;
// the chain is kept so that later code can ask what lies underneath (a refused connection, a cancelled
// context, a deadline) without parsing text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvellan::base {

// Tags name conditions that code tests for anywhere in a chain.
enum class Tag {
  kNone,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kNotExist,          // a file that was looked for is absent (set with ENOENT)
  kFileChanged,       // a source file changed while it was read
  kRemovedBySite,     // the site's administrator removed the recording
  kHttp,              // a failed HTTP exchange; details in the HTTP client's error
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own message.
  static Error New(std::string message);
  // A new error whose message is `message`, holding `cause` beneath it; the cause's text is not added.
  static Error Replace(std::string message, Error cause);
  // "message: cause text", with cause kept as the cause (the "%w" form).
  static Error Wrap(std::string_view message, Error cause);
  // A bare system error: its text is the system's own (strerror, first letter in lower case).
  static Error Sys(int errnum);
  // A system error of an operation on a path: "op path: text", the number kept.
  static Error Path(std::string_view op, std::string_view path, int errnum);
  // An error that carries a tag.
  static Error Tagged(Tag tag, std::string message);

  static Error Canceled();
  static Error DeadlineExceeded();

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The whole text; empty for success.
  const std::string& Message() const;
  // The error directly beneath, or an empty error.
  Error Cause() const;
  // The system error number of this link (0 when none).
  int Errno() const;
  Tag OwnTag() const;
  // Extra integers that a producer attaches for classification (HTTP client details).
  long Detail(std::string_view key) const;
  Error WithDetail(std::string key, long value) const;

  // True when this error or any cause carries the number or tag.
  bool Has(int errnum) const;
  bool Has(Tag tag) const;
  // The first detail of that name in the chain.
  std::optional<long> FindDetail(std::string_view key) const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The system's own text of an error number, first letter in lower case.
std::string SysText(int errnum);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) error_ = Error::New("internal error: empty error as a result");
  }

  bool ok() const { return error_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  // A temporary result gives its value away by value, so `for (x : *Make())` never reads a dead object.
  T value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace corvellan::base
