/*
 * Implements Error as a shared, immutable Rep that holds a message, a cause Error, an errno, a tag
 * and named details, so a chain of causes is a linked list of Reps. Constructors build a fresh
 * Rep, while WithDetail copies one rather than change a Rep that other copies share. Has and
 * FindDetail walk the chain from the outer link inward, and the accessors return neutral values
 * for an empty error.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace corvellan::base {

struct Error::Rep {
  std::string message;
  Error cause;
  int errnum = 0;
  Tag tag = Tag::kNone;
  std::map<std::string, long, std::less<>> details;
};

namespace {
// Message returns a reference, so an empty error needs a string that outlives the call.
const std::string kEmpty;
}

void internal::ValueOfError(const Error& error) {
  std::fprintf(stderr, "corvellan: the value of a failed result was read; its error: %s\n",
               error.Message().c_str());
  std::abort();
}

std::string SysText(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string out = text != nullptr ? text : "unknown error";
  // Only the first letter is lowered, and only when the second is not also a capital: "No such
  // file" becomes "no such file", while text that opens with two capitals keeps its case.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Replace(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view message, Error cause) {
  // Wrapping an empty cause gives a plain error with the message alone, without a trailing ": ".
  if (cause.ok()) return New(std::string(message));
  std::string text(message);
  text += ": ";
  text += cause.Message();
  return Replace(std::move(text), std::move(cause));
}

Error Error::Sys(int errnum) {
  auto rep = std::make_shared<Rep>();
  rep->message = SysText(errnum);
  rep->errnum = errnum;
  // Only ENOENT gets a tag, kNotExist; other numbers are found through Has(errnum).
  if (errnum == ENOENT) rep->tag = Tag::kNotExist;
  return Error(std::move(rep));
}

Error Error::Path(std::string_view op, std::string_view path, int errnum) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(op) + " " + std::string(path) + ": " + SysText(errnum);
  rep->errnum = errnum;
  if (errnum == ENOENT) rep->tag = Tag::kNotExist;
  return Error(std::move(rep));
}

Error Error::Tagged(Tag tag, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->tag = tag;
  return Error(std::move(rep));
}

// These texts reach the user unchanged (the last line of a one-shot run, a panel reply), so they are in the
// user's language; code and diagnostics tell the two apart by their tags.
Error Error::Canceled() { return Tagged(Tag::kCanceled, "operação cancelada"); }
Error Error::DeadlineExceeded() { return Tagged(Tag::kDeadlineExceeded, "tempo esgotado"); }

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }
Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }
int Error::Errno() const { return rep_ ? rep_->errnum : 0; }
Tag Error::OwnTag() const { return rep_ ? rep_->tag : Tag::kNone; }

long Error::Detail(std::string_view key) const {
  if (!rep_) return 0;
  auto it = rep_->details.find(key);
  return it == rep_->details.end() ? 0 : it->second;
}

Error Error::WithDetail(std::string key, long value) const {
  if (!rep_) return *this;
  // The Rep is shared and const, so the detail goes on a copy; the copy's cause shares its Rep
  // with the original's.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->details[std::move(key)] = value;
  return Error(std::move(rep));
}

bool Error::Has(int errnum) const {
  // Zero stands for no system error, so it must not match the zero errnum of every link that has
  // none.
  if (errnum == 0) return false;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->errnum == errnum) return true;
  }
  return false;
}

bool Error::Has(Tag tag) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->tag == tag) return true;
  }
  return false;
}

std::optional<long> Error::FindDetail(std::string_view key) const {
  // The outermost link that holds the key wins.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    auto it = r->details.find(key);
    if (it != r->details.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace corvellan::base
