// The file system the program works on, behind one interface so that a test can put faults between the
// program and the disk. Everything the store, staging, the scan, the backup, podcasts and the engine do to
// files goes through it; RealFileSystem() is the one the program runs on.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace corvellan::base {

// How a file is opened. One of kRead, kWrite, kReadWrite, combined with any of the rest.
enum class OpenFlags : unsigned {
  kRead = 0,
  kWrite = 1u << 0,
  kReadWrite = 1u << 1,
  kCreate = 1u << 2,
  kExclusive = 1u << 3,  // with kCreate: fail when any file of that name exists
  kTruncate = 1u << 4,
  kNoFollow = 1u << 5,   // a symbolic link in the last element fails instead of being followed
  kNonBlock = 1u << 6,   // a FIFO does not stall the open
  kDirectory = 1u << 7,  // only a folder opens
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool operator&(OpenFlags a, OpenFlags b) {
  return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0;
}
// The system's open flags for `flags` (close-on-exec always added by File::Open).
int SystemOpenFlags(OpenFlags flags);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<File> Open(const std::string& path, OpenFlags flags, mode_t mode = 0) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of a folder, without "." and "..", in the order the system gives.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& dir) = 0;
  // Writes all of `data` at the file's position.
  virtual Error Write(File& file, std::string_view data) = 0;
  // Flushes a file's bytes to disk.
  virtual Error Sync(File& file) = 0;
  // Sets an open file's permission bits.
  virtual Error Chmod(File& file, mode_t mode) = 0;
  // Flushes a folder's entries to disk.
  virtual Error SyncDir(const std::string& dir) = 0;
  // Renames, replacing an existing target.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Renames atomically, or fails with "file exists" and no change when `to` exists (see RenameNoReplace).
  virtual Error RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty folder.
  virtual Error Remove(const std::string& path) = 0;
  // Creates one folder; an existing one fails with EEXIST.
  virtual Error Mkdir(const std::string& path, mode_t mode) = 0;
  // Sets a file's access and modification times; a link in the last element is not followed.
  virtual Error SetModTime(const std::string& path, int64_t sec, int64_t nsec) = 0;
  // The absolute path with every symbolic link resolved; the path must exist.
  virtual Result<std::string> RealPath(const std::string& path) = 0;

  // Built on the calls above.
  Error RemoveIfExists(const std::string& path);
  // Creates a folder and its missing parents; an existing folder is fine.
  Error MkdirAll(const std::string& path, mode_t mode);
  // Reads at most `limit` bytes of a file.
  Result<std::string> ReadAtMost(const std::string& path, size_t limit);
  // Reads a whole file, failing when it holds more than `limit` bytes.
  Result<std::string> ReadFile(const std::string& path, size_t limit);
  // True when lstat finds something at the path (any error other than absence counts as present).
  bool Exists(const std::string& path);
};

// A whole-file read (FileSystem::ReadAtMost, ReadFile) found something other than a regular file or a folder
// there: a FIFO, a device, a socket.
inline constexpr Tag::Name kNotRegularName{"not a regular file"};
inline constexpr Tag kNotRegular{kNotRegularName};

// The real file system. It lives as long as the program.
FileSystem& RealFileSystem();

// Moves `source` to `target` atomically, or fails without any change when `target` exists. The error is
// the system's own (an existing target gives "file exists"), not wrapped with the paths. A target that is
// only another spelling of the source on a case-insensitive file system ("aula.mp3" to "Aula.mp3") is
// renamed, through a unique temporary name beside it.
Error RenameNoReplace(const std::string& source, const std::string& target);
// The form for file systems that refuse the no-replace flag: `target` is claimed by an exclusive create,
// then `source` renamed over the claim; the claim is removed when the rename fails. An existing target
// fails with "file exists" and no change.
Error RenameOverClaim(const std::string& source, const std::string& target);

}  // namespace corvellan::base
