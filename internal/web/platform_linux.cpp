#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/web/platform.h"

namespace corvellan::web::platform {

// The kernel lists a process's descriptors as the entries of /proc/self/fd.
std::vector<int> OpenSockets() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return out;
}

}  // namespace corvellan::web::platform
