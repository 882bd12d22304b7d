// Child processes: the one way the program starts another program (rclone, desktop commands, the update
// helper). Arguments are an argument vector, never a shell line; the child gets /dev/null as its standard
// input and inherits no descriptor of ours beyond 0-2, so it can never hold the instance lock or a
// listening socket; it runs in its own process group, which is killed when the context ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace corvellan::base {

struct ProcessOptions {
  std::string path;               // the executable, absolute or relative to the working folder
  std::vector<std::string> args;  // argv[1...]
  // The whole environment of the child; absent: the caller's own.
  std::optional<std::vector<std::string>> env;
  // At most this much of standard output is kept; a child that writes more is killed and the run fails.
  size_t maxOutput = size_t{64} << 20;
  // Standard error is collected (bounded) only for the error's detail when asked; it is never shown.
  bool keepStderr = false;
};

struct ProcessOutput {
  std::string out;
  std::string err;  // only when keepStderr
};

// Runs the program and waits for it. Fails when it cannot start, when it ends with a status other than 0
// ("exit status N"), when a signal ends it ("signal: killed"), or when the context ends (the child is
// killed; the error is the run's, callers test the context themselves).
Result<ProcessOutput> RunProcess(const Context& ctx, const ProcessOptions& options);

// A child started without waiting for it, under the same rules as RunProcess (argument vector, no
// descriptor beyond 0-2, its own process group); its standard output and error go to /dev/null as well.
// Wait, TryWait and Kill may be called from any thread: Kill never signals a process that was already
// reaped, since reaping happens only under the handle's lock. A child whose handle is dropped without a
// wait stays a zombie until the program ends, so a caller that does not care about the outcome still
// keeps a thread that waits (see StartProcess).
class ChildProcess {
 public:
  ~ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until the child ends; its outcome as RunProcess reports it (empty for status 0, "exit status N",
  // "signal: killed").
  Error Wait();
  // The outcome when the child has ended, without blocking; nothing while it runs.
  std::optional<Error> TryWait();
  // SIGKILL to the child's process group; nothing once it was reaped.
  void Kill();

 private:
  friend Result<std::shared_ptr<ChildProcess>> StartProcess(const ProcessOptions& options);
  explicit ChildProcess(int pid) : pid_(pid) {}
  // Reaps when ended (blocking or not), under mu_; true when reaped.
  bool reap(bool block);

  const int pid_;
  std::mutex mu_;
  bool reaped_ = false;
  bool lost_ = false;
  int status_ = 0;
};

// Starts the program and returns once it runs (an exec failure is reported here, as RunProcess would);
// maxOutput and keepStderr do not apply. For a fire-and-forget start, hand the handle to a thread that
// calls Wait.
Result<std::shared_ptr<ChildProcess>> StartProcess(const ProcessOptions& options);

// Finds an executable by name on the search path (PATH), as a shell would; a name with a "/" is taken as
// it is. Empty when none is found.
std::string LookPath(const std::string& name);

// The path of the running executable, or empty when it cannot be told.
std::string ExecutablePath();

// The caller's environment as "NAME=value" texts.
std::vector<std::string> Environ();

}  // namespace corvellan::base
