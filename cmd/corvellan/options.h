// The command line: one or two dashes, "name=value" or "name value" (booleans only with "="), the last
// value wins, and reading stops at the first argument that is not an option.
#pragma once

#include <string>
#include <vector>

#include "cmd/corvellan/app.h"

namespace corvellan::app {

enum class ParseOutcome {
  kOk,
  kHelp,   // -h or -help: the usage listing was asked for (status 0)
  kError,  // an unknown option, a missing or bad value (status 2)
};

// Parses `args` (the command line after the program name) into `options`, whose fields hold the defaults on
// entry. On kHelp and kError, `out` receives what to print on standard error: the error line (on kError)
// and the usage listing.
ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& options, std::string* out);

}  // namespace corvellan::app
