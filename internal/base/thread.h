// Detached helper threads, for work that ends by itself (a timer, the reaping of a started program).
#pragma once

#include <functional>

namespace corvellan::base {

// Runs `fn` on a thread of its own that nobody joins. False, with `fn` not run, when the system has no
// thread to give: the caller decides what to do instead, and no exception leaves.
bool StartDetached(std::function<void()> fn);

}  // namespace corvellan::base
