/*
 * Maps OpenFlags onto open flags, provides the Real file system that forwards to the free
 * functions in files.cpp, and defines the FileSystem helpers built from virtual calls. Because
 * MkdirAll, ReadAtMost, ReadFile, Exists and RemoveIfExists call Stat, Open, Mkdir, Lstat or
 * Remove on this, a subclass such as FaultyFileSystem sees and can fail the steps inside them.
 */
#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace corvellan::base {

int SystemOpenFlags(OpenFlags flags) {
  // kReadWrite is tested first, so flags holding both it and kWrite open read-write. File::Open
  // adds O_CLOEXEC.
  int out = flags & OpenFlags::kReadWrite ? O_RDWR : flags & OpenFlags::kWrite ? O_WRONLY : O_RDONLY;
  if (flags & OpenFlags::kCreate) out |= O_CREAT;
  if (flags & OpenFlags::kExclusive) out |= O_EXCL;
  if (flags & OpenFlags::kTruncate) out |= O_TRUNC;
  if (flags & OpenFlags::kNoFollow) out |= O_NOFOLLOW;
  if (flags & OpenFlags::kNonBlock) out |= O_NONBLOCK;
  if (flags & OpenFlags::kDirectory) out |= O_DIRECTORY;
  return out;
}

namespace {

class Real final : public FileSystem {
 public:
  Result<File> Open(const std::string& path, OpenFlags flags, mode_t mode) override {
    return File::Open(path, SystemOpenFlags(flags), mode);
  }
  Result<FileInfo> Stat(const std::string& path) override { return base::Stat(path); }
  Result<FileInfo> Lstat(const std::string& path) override { return base::Lstat(path); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override { return base::ReadDir(dir); }
  Error Write(File& file, std::string_view data) override { return file.WriteAll(data); }
  Error Sync(File& file) override { return file.Sync(); }
  Error Chmod(File& file, mode_t mode) override { return file.Chmod(mode); }
  Error SyncDir(const std::string& dir) override { return base::SyncDir(dir); }
  Error Rename(const std::string& from, const std::string& to) override { return base::Rename(from, to); }
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    return base::RenameNoReplace(from, to);
  }
  Error Remove(const std::string& path) override { return base::Remove(path); }
  Error Mkdir(const std::string& path, mode_t mode) override { return base::Mkdir(path, mode); }
  Error SetModTime(const std::string& path, int64_t sec, int64_t nsec) override {
    return base::SetModTime(path, sec, nsec);
  }
  Result<std::string> RealPath(const std::string& path) override { return base::RealPath(path); }
};

}  // namespace

FileSystem& RealFileSystem() {
  static Real* real = new Real();  // never destroyed: threads may still use it while the program exits
  return *real;
}

// The same rule as the free RemoveIfExists, but removal goes through the virtual Remove.
Error FileSystem::RemoveIfExists(const std::string& path) {
  Error err = Remove(path);
  if (err && err.Has(ENOENT)) return {};
  return err;
}

// Recurses to the parent until "/" or "." before creating each level. Example: "a/b/c" with
// nothing present creates "a", then "a/b", then "a/b/c". An EEXIST from Mkdir is accepted when a
// folder now stands there, made by a concurrent creator.
Error FileSystem::MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::Path("mkdir", path, ENOENT);
  if (auto info = Stat(path); info.ok()) {
    if (info->IsDir()) return {};
    return Error::Path("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (Error err = Mkdir(path, mode)) {
    if (err.Has(EEXIST)) {
      if (auto info = Stat(path); info.ok() && info->IsDir()) return {};
    }
    return err;
  }
  return {};
}

Result<std::string> FileSystem::ReadAtMost(const std::string& path, size_t limit) {
  // Only a regular file is read. A FIFO would hold the open, and then the read, until some writer came, and
  // a device may never end; kNonBlock lets the open return at once and changes nothing for a regular file.
  auto file = Open(path, OpenFlags::kRead | OpenFlags::kNonBlock);
  if (!file.ok()) return file.error();
  auto info = file->Stat();
  if (!info.ok()) return info.error();
  if (info->IsDir()) return Error::Path("read", path, EISDIR);
  if (!info->IsRegular()) return Error::Tagged(kNotRegular, "read " + path + ": not a regular file");
  std::string out;
  char buffer[65536];
  // Reads in chunks of at most 64 KiB, each capped to the room left: with limit 100000, 65536
  // bytes and then 34464.
  while (out.size() < limit) {
    auto n = file->Read(buffer, std::min(sizeof buffer, limit - out.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

Result<std::string> FileSystem::ReadFile(const std::string& path, size_t limit) {
  // Asks for one byte more than the limit; getting it proves the file is larger. Example: limit 4
  // on "12345" reads 5 bytes and fails.
  auto data = ReadAtMost(path, limit + 1);
  if (!data.ok()) return data;
  if (data->size() > limit) return Error::New("read " + path + ": file too large");
  return data;
}

// Lstat, so a dangling link counts as present; errors other than ENOENT count as present too.
bool FileSystem::Exists(const std::string& path) {
  auto info = Lstat(path);
  return info.ok() || !info.error().Has(ENOENT);
}

}  // namespace corvellan::base
