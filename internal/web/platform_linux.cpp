#include <sys/resource.h>

#include "internal/web/platform.h"

namespace corvellan::web::platform {

long DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace corvellan::web::platform
