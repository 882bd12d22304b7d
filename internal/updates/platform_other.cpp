#include "internal/updates/platform_other.h"

namespace corvellan::updates {

HelperRun RunHelper(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--finish-update") return {};
  // This build cannot install a package, so a hand-off start ends here, before any data is touched.
  return {true, base::Error::New("updates are not installed by this build")};
}

}  // namespace corvellan::updates
