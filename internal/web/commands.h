// Helpers of the panel's command routes that stand on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace corvellan::web {

// The destination text of a Google Drive folder: "corvellan:" and the folder as a clean relative path;
// an empty folder is the default one.
base::Result<std::string> folderDestination(std::string_view folder);

// What the login item needs to know of the current run.
struct RunMode {
  bool borrowed = false;
  std::string site;               // the site address, "" in Drive and local-folder mode
  bool localOnly = false;         // local-folder mode
  std::string localDestination;   // the stored destination in local-folder mode
  std::string personalArchive;    // "" when none is set
};

// The program arguments that make the login start come up in the same mode as this run.
std::vector<std::string> startupArguments(const RunMode& mode);

}  // namespace corvellan::web
