// The rename that never replaces: every file the program moves into its final place on the recorder or in
// the personal archive goes through it, so that a file already bearing the target name survives.
#pragma once

#include <string>

#include "internal/base/fs.h"

namespace corvellan::syncer {

// See base::RenameNoReplace and base::RenameOverClaim.
inline base::Error renameNoReplace(const std::string& source, const std::string& target) {
  return base::RenameNoReplace(source, target);
}
inline base::Error renameOverClaim(const std::string& source, const std::string& target) {
  return base::RenameOverClaim(source, target);
}

}  // namespace corvellan::syncer
