// The helper entry of a build that does not install updates itself.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace corvellan::updates {

struct HelperRun {
  bool handled = false;  // the start was an update hand-off: the caller exits (status 1 on error)
  base::Error error;
};

// Claims a start whose first argument (after the program name) is exactly "--finish-update". This build
// installs nothing, so a claimed start always fails; the caller then exits with status 1 and prints nothing.
HelperRun RunHelper(const std::vector<std::string>& args);

}  // namespace corvellan::updates
