// Child processes: the one way the program starts another program (rclone, desktop commands, the update
// helper). Arguments are an argument vector, never a shell line; the child gets /dev/null as its standard
// input and inherits no descriptor of ours beyond 0-2, so it can never hold the instance lock or a
// listening socket; it runs in its own process group, which is killed when the context ends.
#pragma once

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
  size_t max_output = size_t{64} << 20;
  // Standard error is collected (bounded) only for the error's detail when asked; it is never shown.
  bool keep_stderr = false;
};

struct ProcessOutput {
  std::string out;
  std::string err;  // only when keep_stderr
};

// Runs the program and waits for it. Fails when it cannot start, when it ends with a status other than 0
// ("exit status N"), when a signal ends it ("signal: killed"), or when the context ends (the child is
// killed; the error is the run's, callers test the context themselves).
Result<ProcessOutput> RunProcess(const Context& ctx, const ProcessOptions& options);

// Finds an executable by name on the search path (PATH), as a shell would; a name with a "/" is taken as
// it is. Empty when none is found.
std::string LookPath(const std::string& name);

// The path of the running executable, or empty when it cannot be told.
std::string ExecutablePath();

// The caller's environment as "NAME=value" texts.
std::vector<std::string> Environ();

}  // namespace corvellan::base
