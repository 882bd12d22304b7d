/*
 * Implements the cancellation tree: each Context shares one State, and a parent holds only weak
 * pointers to its children. Cancel walks the subtree in CancelTree, marking each state done under
 * its own mutex and running its callbacks after releasing it. Deadlines have no timer:
 * CheckDeadline marks a state done when a reader or waiter finds the clock past it. So expiry runs
 * no callbacks and visits no children, which hold the same or an earlier deadline.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <list>
#include <vector>

namespace corvellan::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  // A list, so the iterator an OnCancel handle keeps stays valid while other callbacks are added
  // or removed.
  std::list<std::shared_ptr<std::function<void()>>> callbacks;

  // Marks the state done with `why`; returns false when it already was.
  bool Finish(Error why, std::vector<std::shared_ptr<State>>* toCancel,
              std::vector<std::shared_ptr<std::function<void()>>>* toCall) {
    if (done) return false;
    done = true;
    err = std::move(why);
    for (auto& weak : children) {
      if (auto child = weak.lock()) toCancel->push_back(std::move(child));
    }
    children.clear();
    // Children and callbacks are handed out, not acted on here, so the caller acts on them after
    // releasing mu, where a callback may lock this context again.
    toCall->assign(callbacks.begin(), callbacks.end());
    callbacks.clear();
    cv.notify_all();
    return true;
  }

  // Must be called with mu held.
  bool CheckDeadline() {
    if (!done && deadline && Clock::now() >= *deadline) {
      done = true;
      err = Error::DeadlineExceeded();
      cv.notify_all();
    }
    return done;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  Error inherited;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    // An ended parent passes its error to the child at once and does not list it, since no later
    // Cancel could reach it.
    if (state_->CheckDeadline()) {
      inherited = state_->err;
    } else {
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  if (!inherited.ok()) {
    // No lock is needed: the child is not yet shared with another thread.
    child->done = true;
    child->err = inherited;
  }
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  std::lock_guard lock(child.state_->mu);
  // The earlier deadline wins: under a parent ending in 30ms, a 1h timeout leaves the child at the
  // parent's deadline.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

namespace {

void CancelTree(const std::shared_ptr<Context::State>& root, const Error& why) {
  // A loop with its own stack rather than recursion; a state already done is skipped, together
  // with any children it still lists.
  std::vector<std::shared_ptr<Context::State>> pending{root};
  while (!pending.empty()) {
    auto state = std::move(pending.back());
    pending.pop_back();
    std::vector<std::shared_ptr<Context::State>> kids;
    std::vector<std::shared_ptr<std::function<void()>>> calls;
    {
      std::lock_guard lock(state->mu);
      if (!state->Finish(why, &kids, &calls)) continue;
    }
    for (auto& fn : calls) (*fn)();
    for (auto& kid : kids) pending.push_back(std::move(kid));
  }
}

}  // namespace

void Context::Cancel() const { CancelTree(state_, Error::Canceled()); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->CheckDeadline();
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  state_->CheckDeadline();
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *deadline - Clock::now());
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + timeout;
  // The wait ends at the deadline at the latest; CheckDeadline then records the deadline as the
  // reason.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->done; });
  return state_->CheckDeadline();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  while (!state_->CheckDeadline()) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
  auto entry = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      auto it = state_->callbacks.insert(state_->callbacks.end(), entry);
      std::weak_ptr<State> weak = state_;
      // The handle owns no object; its deleter unregisters the callback when the last copy goes,
      // and does nothing once the state is gone or done.
      return std::shared_ptr<void>(nullptr, [weak, it](void*) {
        if (auto state = weak.lock()) {
          std::lock_guard lock(state->mu);
          if (!state->done) state->callbacks.erase(it);
        }
      });
    }
  }
  (*entry)();
  return nullptr;
}

}  // namespace corvellan::base
