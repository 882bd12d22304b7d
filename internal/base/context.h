// A cancellation context: a tree of handles that end when cancelled, when their deadline passes, or when
// their parent ends. Long operations take one and give up promptly once it is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/error.h"

namespace corvellan::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  // A child that ends when Cancel is called on it or when this context ends.
  Context WithCancel() const;
  // A child that also ends after `timeout` (or at this context's deadline, whichever is first).
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and all its descendants; later calls have no effect.
  void Cancel() const;

  bool Done() const;
  // Empty while running; afterwards an error tagged kCanceled or kDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The time left before the deadline, if there is one (never negative).
  std::optional<Clock::duration> Remaining() const;

  // Waits until the context ends or `timeout` passes; true when the context ended.
  bool WaitFor(Clock::duration timeout) const;
  // Waits until the context ends.
  void Wait() const;

  // Calls `fn` once when the context is cancelled (by Cancel here or above), from the cancelling thread;
  // at once when it already ended. Deadlines do not call it: waiters notice those by themselves. The
  // callback stays registered while the returned handle lives.
  [[nodiscard]] std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

 // Opaque shared state of one node of the tree.
  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvellan::base
