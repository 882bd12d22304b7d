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

bool AllSentAcknowledged(int fd) {
  int unacknowledged = 0;
  return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

}  // namespace corvellan::web::platform
