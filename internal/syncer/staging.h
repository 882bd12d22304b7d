// Staging: one recording on the recorder becomes a verified local copy (a blob) and a queued job.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

// Succeeds when the file at `path` has exactly job.size bytes and its SHA-256 is job.sha256. The whole file
// is always read, whatever else is going on: a finished copy is checked to the end, never cut short.
Error VerifyFile(const std::string& path, const Job& job);

}  // namespace corvellan::syncer
