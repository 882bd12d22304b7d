// The hand-off: the running program copies itself into the run's stage folder as the update helper, writes
// the plan beside it, starts it and waits until it confirms that it has taken over.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/updates/updates.h"

namespace corvellan::updates {

inline constexpr const char* kHelperName = "Corvellan-UpdateHelper.exe";
inline constexpr const char* kTaskName = "task.json";
inline constexpr const char* kReadyName = "handoff.ready";
inline constexpr const char* kCompleteName = "complete";

// The task file "task.json" that the helper reads.
struct Plan {
  updates::Envelope Envelope;
  std::string Current;
  std::string Platform;
  std::string Installer;
  std::string Target;
  int64_t ParentPid = 0;
  std::vector<std::string> Args;
  std::string Result;
  std::string Stage;
};
base::json::Value planValue(const Plan& plan);

// Copies the running executable into the stage folder, writes the plan, starts the helper with
// "--finish-update" and the task file, and waits up to `limit` for "handoff.ready" to appear in the stage
// folder. A helper that ends first, or does not confirm in time (it is then killed), is an error.
// `executable` is the program to copy as the helper; empty means the running executable. The limit runs
// on `clock`.
base::Error LaunchHelper(const Plan& plan, std::chrono::milliseconds limit = std::chrono::seconds(10),
                         const std::string& executable = "", base::FileSystem& fs = base::RealFileSystem(),
                         base::Clock& clock = base::RealClock());

// Copies a file byte for byte into `destination` (created with mode 0700 or cut to length 0), flushed to
// disk. A partly written destination stays on failure.
base::Error copyFile(const std::string& source, const std::string& destination,
                     base::FileSystem& fs = base::RealFileSystem());

}  // namespace corvellan::updates
