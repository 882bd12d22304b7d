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

// A tag names a condition that code tests for anywhere in a chain. A tag is the address of its name, so a
// package declares its own conditions beside the code that raises them, and base knows only those every
// package meets:
//   inline constexpr base::Tag::Name kFileChangedName{"file changed"};
//   inline constexpr base::Tag kFileChanged{kFileChangedName};
class Tag {
 public:
  struct Name {
    const char* text;
  };

  constexpr Tag() = default;
  constexpr explicit Tag(const Name& name) : name_(&name) {}

  // The tag's name, for messages and tests; "" for no tag.
  const char* Text() const { return name_ != nullptr ? name_->text : ""; }
  friend constexpr bool operator==(Tag a, Tag b) { return a.name_ == b.name_; }

  static const Tag kNone;
  static const Tag kCanceled;          // the context was cancelled
  static const Tag kDeadlineExceeded;  // the context's deadline passed
  static const Tag kNotExist;          // a file that was looked for is absent (set with ENOENT)
  static const Tag kHttp;              // a failed HTTP exchange; details in the HTTP client's error

 private:
  const Name* name_ = nullptr;
};

namespace tag_names {
inline constexpr Tag::Name kCanceled{"canceled"};
inline constexpr Tag::Name kDeadlineExceeded{"deadline exceeded"};
inline constexpr Tag::Name kNotExist{"not exist"};
inline constexpr Tag::Name kHttp{"http"};
}  // namespace tag_names

inline constexpr Tag Tag::kNone{};
inline constexpr Tag Tag::kCanceled{tag_names::kCanceled};
inline constexpr Tag Tag::kDeadlineExceeded{tag_names::kDeadlineExceeded};
inline constexpr Tag Tag::kNotExist{tag_names::kNotExist};
inline constexpr Tag Tag::kHttp{tag_names::kHttp};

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

namespace internal {
// Ends the program: a caller asked for the value of a result that holds an error. Reading on would be
// undefined behaviour; stopping here names the error that should have been handled.
[[noreturn]] void ValueOfError(const Error& error);
}  // namespace internal

// A value or an error. The value is there only when ok(); asking for it otherwise ends the program with the
// error's text, as a bug that must not read garbage.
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
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  // A temporary result gives its value away by value, so `for (x : *Make())` never reads a dead object.
  T value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T operator*() && { return std::move(checked()); }

 private:
  T& checked() {
    if (!value_.has_value()) internal::ValueOfError(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_.has_value()) internal::ValueOfError(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

// Drops an error on purpose. The reason says why losing it is harmless ("best effort: the folder is swept on
// the next start"); it is there for the reader, so a drop is never silent.
inline void Ignore(const Error& /*error*/, std::string_view /*reason*/) {}
template <typename T>
void Ignore(const Result<T>& /*result*/, std::string_view /*reason*/) {}

}  // namespace corvellan::base
