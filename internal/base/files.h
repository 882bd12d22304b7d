// The file-system seam: descriptors, stat with device and inode, flushes, exclusive creation and temporary
// files whose removal is structural.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace corvellan::base {

class FileSystem;

struct FileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits as stat reports them
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  // The last change of the file's content or status (a write, a rename, a chmod). Only the system sets it:
  // unlike the modification time, no copy or restore of a file can date it back.
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  Time ModTime() const { return Time::FromUnix(mtimeSec, static_cast<int32_t>(mtimeNsec)); }
  // The modification time in nanoseconds since the epoch. Beyond the years 1678 to 2262 it wraps around
  // instead of overflowing: a file with a wild date must not crash the program, and a wrapped value still
  // tells two versions apart.
  int64_t ModTimeNanos() const {
    return static_cast<int64_t>(static_cast<uint64_t>(mtimeSec) * 1000000000u + static_cast<uint64_t>(mtimeNsec));
  }
  // The same file: same device and inode.
  bool SameFile(const FileInfo& other) const { return dev == other.dev && ino == other.ino; }
  // Same file (device and inode), same size and modification time.
  bool SameVersion(const FileInfo& other) const;
};

Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
// True when lstat finds something at the path (any error other than absence counts as present).
bool Exists(const std::string& path);

// An owned file descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);
  // Creates the file, failing when any file of that name exists.
  static Result<File> CreateExclusive(const std::string& path, mode_t mode);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Reads up to `size` bytes; 0 at the end of the file. EINTR is retried.
  Result<size_t> Read(void* buffer, size_t size);
  Result<size_t> ReadAt(void* buffer, size_t size, int64_t offset);
  Error WriteAll(std::string_view data);
  Error Sync();
  Result<FileInfo> Stat() const;
  Error Chmod(mode_t mode);
  // Empties the file and puts the position back at its start.
  Error TruncateAndRewind();
  Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads a whole file, failing when it holds more than `limit` bytes (the error then says so; callers that
// need their own message use ReadAtMost).
Result<std::string> ReadFile(const std::string& path, size_t limit);
// Reads at most `limit` bytes of a file.
Result<std::string> ReadAtMost(const std::string& path, size_t limit);

// Flushes a folder's entries to disk.
Error SyncDir(const std::string& dir);
// Creates one folder with `mode`.
Error Mkdir(const std::string& path, mode_t mode);
// Creates a folder and its missing parents with `mode`; an existing folder is fine.
Error MkdirAll(const std::string& path, mode_t mode);
Error Remove(const std::string& path);
// Removes a file; its absence counts as success.
Error RemoveIfExists(const std::string& path);
// Renames, replacing an existing target.
Error Rename(const std::string& from, const std::string& to);
// Sets a file's times without following a link. Code that is given a FileSystem sets them through it.
Error SetModTime(const std::string& path, int64_t sec, int64_t nsec);

// What a folder entry is, as the listing reports it; an entry the listing does not type is resolved with
// lstat, and kOther covers everything else (devices, sockets, FIFOs) and entries gone meanwhile.
enum class EntryType { kOther, kFile, kDir, kSymlink };
struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
};
// The entries of a folder, without "." and "..", in the order the system gives.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// A temporary file created beside its target. It is removed when the owner goes away unless Keep was
// called after it was moved into place.
class TempFile {
 public:
  // Creates "<dir>/<prefix><unique>" with mode 0600, on `fs` (the real file system when null); its writes,
  // flush, rename and removal go through `fs` too.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix, FileSystem* fs = nullptr);
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;

  File& file() { return file_; }
  Error Write(std::string_view data);
  Error Sync();
  const std::string& path() const { return path_; }
  // Renames the file onto `target` (replacing it) and gives up ownership of the name.
  Error RenameOnto(const std::string& target);
  // Gives up ownership without removing: the name now belongs to someone else.
  void Keep() { path_.clear(); }
  // Closes and removes the file now.
  void Discard();

 private:
  File file_;
  std::string path_;
  FileSystem* fs_ = nullptr;
};

// Path text helpers on "/"-separated paths.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// Absolute path against the working folder, cleaned lexically (no links resolved).
Result<std::string> AbsPath(const std::string& path);
// Lexical clean-up: repeated separators, "." and ".." elements.
std::string CleanPath(std::string_view path);
// Absolute path with every symbolic link resolved; the path must exist.
Result<std::string> RealPath(const std::string& path);

}  // namespace corvellan::base
