#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/fs.h"

namespace corvellan::base {

namespace {

// One move that never replaces: renameat2 with RENAME_NOREPLACE, where the kernel checks for the target and
// moves in one step. A file system that refuses the flag (FUSE ones without rename flags answer EINVAL)
// gets the claimed form instead; testing for the target and then renaming could replace a file that
// appeared in between.
Error moveRefusingTarget(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return Error::Sys(errno);
  return RenameOverClaim(source, target);
}

// Whether `target` names the file `source` names, as a case-insensitive file system (FAT recorders) lets
// "Aula.mp3" find "aula.mp3". Same device and inode says so; a FUSE file system may number each spelling
// of a name apart, so there it is the same folder, a target spelling that no entry of the folder bears,
// and the same size, type and modification time. A wrong guess costs only a move there and back: both
// steps of the move that follows refuse an existing target.
bool sameEntry(const std::string& source, const std::string& target) {
  if (source == target) return false;
  auto a = Lstat(source);
  auto b = Lstat(target);
  if (!a.ok() || !b.ok()) return false;
  if (a->SameFile(*b)) return true;
  if (a->dev != b->dev || a->size != b->size || a->mode != b->mode || a->mtimeSec != b->mtimeSec ||
      a->mtimeNsec != b->mtimeNsec || DirName(source) != DirName(target)) {
    return false;
  }
  auto entries = ReadDir(DirName(target));
  if (!entries.ok()) return false;
  const std::string sourceName = BaseName(source), targetName = BaseName(target);
  bool sourceListed = false;
  for (const DirEntry& entry : *entries) {
    if (entry.name == targetName) return false;
    if (entry.name == sourceName) sourceListed = true;
  }
  return sourceListed;
}

// A rename onto another spelling of the same file, in two moves through a unique name beside the target;
// the first is undone when the second fails.
Error renameThroughTemporary(const std::string& source, const std::string& target) {
  const std::string temporary = JoinPath(DirName(target), ".corvellan-rename-" + RandomHex(8));
  if (Error err = moveRefusingTarget(source, temporary)) return err;
  Error err = moveRefusingTarget(temporary, target);
  if (!err) return {};
  if (Error undo = moveRefusingTarget(temporary, source)) {
    return Error::Wrap("a gravação ficou em " + temporary, err);
  }
  return err;
}

}  // namespace

Error RenameOverClaim(const std::string& source, const std::string& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys(errno);
  ::close(fd);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return Error::Sys(err);
  }
  return {};
}

Error RenameNoReplace(const std::string& source, const std::string& target) {
  Error err = moveRefusingTarget(source, target);
  if (err.Has(EEXIST) && sameEntry(source, target)) return renameThroughTemporary(source, target);
  return err;
}

}  // namespace corvellan::base
