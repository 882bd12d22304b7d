// SIGINT and SIGTERM cancel the application context. The handler only writes the signal's number to a
// pipe; a watcher thread reads it and cancels. No signal mask is blocked, since a child would inherit it.
#pragma once

#include <thread>

#include "internal/base/context.h"

namespace corvellan::app {

class SignalWatcher {
 public:
  // Starts catching SIGINT and SIGTERM; each cancels `ctx`.
  explicit SignalWatcher(base::Context ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Gives SIGINT and SIGTERM back their default effect; a further signal ends the process at once. Safe from
  // any thread, and more than once.
  void Release();

 private:
  base::Context ctx_;
  std::thread thread_;
};

// A write to a closed pipe or socket must fail with EPIPE instead of ending the program. The signal gets
// an empty handler rather than SIG_IGN: an ignored signal would be ignored by every child started too,
// while a handler falls back to the default across exec.
void IgnoreBrokenPipes();

}  // namespace corvellan::app
