#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "internal/syncer/rename.h"

namespace corvellan::syncer {

// One renameat2 call with RENAME_NOREPLACE: the kernel checks for the target and moves in one step. A file
// system that does not know the flag answers EINVAL, and that error is returned as it is: testing for the
// target first and renaming afterwards could replace a file that appeared in between.
base::Error renameNoReplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Error::Sys(errno);
  }
  return {};
}

}  // namespace corvellan::syncer
