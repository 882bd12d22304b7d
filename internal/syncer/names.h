// Recording names on the recorder: the one rule that turns any title into a file name the recorder
// accepts, and the verified rename of one recording to a name agreed with the site.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace corvellan::syncer {

// The recorder-safe form of `title` followed by `extension`, which is appended as it is. Never fails.
std::string RecordingName(std::string_view title, std::string_view extension);

// Renames the recording at `rel` (slash-separated, below the mount point `root`) to `name` in the same
// folder, once its content is proven to have the lower-case hexadecimal SHA-256 `sha256`. Succeeds when
// the file bears `name` at the end; on any failure the recorder is left as it was.
base::Error ApplyRecordingName(const base::Context& ctx, const std::string& root, const std::string& rel,
                               const std::string& sha256, const std::string& name,
                               base::FileSystem& fs = base::RealFileSystem());

}  // namespace corvellan::syncer
