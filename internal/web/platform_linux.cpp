/*
 * Answers platform.h on Linux: the open-file soft limit from getrlimit, reported as 0 when
 * unlimited or unreadable, and a socket's unacknowledged bytes via the SIOCOUTQ ioctl.
 */
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include "internal/web/platform.h"

namespace corvellan::web::platform {

long DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(limit.rlim_cur);
}

std::optional<size_t> Unacknowledged(int fd) {
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
  return static_cast<size_t>(unacknowledged);
}

}  // namespace corvellan::web::platform
