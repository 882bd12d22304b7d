// The rename that never replaces: every file the program moves into its final place on the recorder or in
// the personal archive goes through it, so that a file already bearing the target name survives.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace corvellan::syncer {

// Moves `source` to `target` atomically, or fails without any change when `target` exists. The error is
// the system's own (an existing target gives "file exists"), not wrapped with the paths.
base::Error renameNoReplace(const std::string& source, const std::string& target);

}  // namespace corvellan::syncer
