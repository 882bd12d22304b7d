// The rename that never replaces: every file the program moves into its final place on the recorder or in
// the personal archive goes through it, so that a file already bearing the target name survives.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace corvellan::syncer {

// Moves `source` to `target` atomically, or fails without any change when `target` exists. The error is
// the system's own (an existing target gives "file exists"), not wrapped with the paths. A target that is
// only another spelling of the source on a case-insensitive file system ("aula.mp3" to "Aula.mp3") is
// renamed, through a unique temporary name beside it.
base::Error renameNoReplace(const std::string& source, const std::string& target);

// The form for file systems that refuse the no-replace flag: `target` is claimed by an exclusive create,
// then `source` renamed over the claim; the claim is removed when the rename fails. An existing target
// fails with "file exists" and no change.
base::Error renameOverClaim(const std::string& source, const std::string& target);

}  // namespace corvellan::syncer
