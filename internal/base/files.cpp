/*
 * Wraps the POSIX file calls behind the base API: stat results become FileInfo, File owns one
 * descriptor and retries EINTR, and free functions cover folders, renames, removal, listing and
 * path text. Exists, ReadAtMost, ReadFile and MkdirAll delegate to RealFileSystem, whose overrides
 * in fs.cpp call back into the free functions here. TempFile sends its writes, flush, rename and
 * removal through the FileSystem it was created on, so a test file system can fail them. Its path_
 * is the ownership flag: RenameOnto and Keep clear it so that Discard, run by the destructor,
 * leaves the name alone. Errors carry the operation and path through Error::Path.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"

namespace corvellan::base {

namespace {

// Keeps the nanosecond parts of both times, so SameVersion can tell apart two writes within the
// same second.
FileInfo FromStat(const struct stat& st) {
  FileInfo info;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mtimeSec = st.st_mtim.tv_sec;
  info.mtimeNsec = st.st_mtim.tv_nsec;
  info.ctimeSec = st.st_ctim.tv_sec;
  info.ctimeNsec = st.st_ctim.tv_nsec;
  return info;
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

// The change time is not compared: a chmod alone changes ctime but not mtime, so the file still
// counts as the same version.
bool FileInfo::SameVersion(const FileInfo& other) const {
  return dev == other.dev && ino == other.ino && size == other.size && mtimeSec == other.mtimeSec &&
         mtimeNsec == other.mtimeNsec;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Path("stat", path, errno);
  return FromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::Path("lstat", path, errno);
  return FromStat(st);
}

// Any lstat error other than ENOENT counts as present, and a dangling link is present because
// lstat does not follow it.
bool Exists(const std::string& path) { return RealFileSystem().Exists(path); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source's descriptor becomes -1, so only one of the two destructors closes it.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

// Without the self-check, closing fd_ first would close the very descriptor about to be taken
// over.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// O_CLOEXEC is always added, so child processes never inherit the descriptor; an open interrupted
// by a signal is retried.
Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::Path("open", path, errno);
  return File(fd, path);
}

// With O_CREAT and O_EXCL any existing name fails with EEXIST, even a symbolic link, and
// O_NOFOLLOW adds to that.
Result<File> File::CreateExclusive(const std::string& path, mode_t mode) {
  auto file = Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file.ok()) return file.error();
  // The umask may have taken bits away; the mode asked for is the mode wanted.
  if (Error err = file->Chmod(mode)) {
    // The file is ours and empty: do not leave it behind with the wrong bits.
    ::unlink(path.c_str());
    return err;
  }
  return file;
}

// May return fewer bytes than asked for, so callers loop until it returns 0.
Result<size_t> File::Read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::Path("read", path_, errno);
  }
}

// pread leaves the file position where it was, so this may be mixed with Read calls.
Result<size_t> File::ReadAt(void* buffer, size_t size, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::Path("read", path_, errno);
  }
}

// A write may take only part of the data; the written prefix is dropped and the rest written
// again. Example: 10 bytes, write takes 4, the next call writes the remaining 6. Empty data
// returns success without any system call.
Error File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return Error::Path("sync", path_, errno);
  return {};
}

Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::Path("stat", path_, errno);
  return FromStat(st);
}

Error File::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Error::Path("chmod", path_, errno);
  return {};
}

// ftruncate leaves the position alone; without the seek, the next write would land at the old
// offset and leave a hole of zeros before it.
Error File::TruncateAndRewind() {
  if (::ftruncate(fd_, 0) != 0) return Error::Path("truncate", path_, errno);
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::Path("seek", path_, errno);
  return {};
}

// fd_ is cleared before close, so a second Close or the destructor never closes a number that may
// already belong to another file.
Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // A close interrupted by a signal has still released the descriptor on Linux: never retry it.
  if (::close(fd) != 0 && errno != EINTR) return Error::Path("close", path_, errno);
  return {};
}

Result<std::string> ReadAtMost(const std::string& path, size_t limit) {
  return RealFileSystem().ReadAtMost(path, limit);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  return RealFileSystem().ReadFile(path, limit);
}

// fsync on a descriptor opened on the folder itself flushes its entries. If Sync fails, the File
// destructor still closes the descriptor; on success the close error is returned too.
Error SyncDir(const std::string& dir) {
  auto file = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!file.ok()) return file.error();
  if (Error err = file->Sync()) return err;
  return file->Close();
}

Error Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Error::Path("mkdir", path, errno);
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) { return RealFileSystem().MkdirAll(path, mode); }

// unlink refuses folders with EISDIR on Linux and EPERM elsewhere, so both fall back to rmdir.
// When rmdir answers ENOTDIR the path was not a folder after all, and the first error is kept: a
// regular file unlink refused with EPERM reports EPERM.
Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int saved = errno;
  if (saved == EISDIR || saved == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) saved = errno;
  }
  return Error::Path("remove", path, saved);
}

Error RemoveIfExists(const std::string& path) {
  Error err = Remove(path);
  if (err && err.Has(ENOENT)) return {};
  return err;
}

// The error names both paths, joined by a space.
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::Path("rename", from + " " + to, errno);
  return {};
}

// times[0] is the access time and times[1] the modification time; both get the same value.
// AT_SYMLINK_NOFOLLOW changes a link itself, not its target.
Error SetModTime(const std::string& path, int64_t sec, int64_t nsec) {
  struct timespec times[2];
  times[0].tv_sec = sec;
  times[0].tv_nsec = nsec;
  times[1].tv_sec = sec;
  times[1].tv_nsec = nsec;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::Path("chtimes", path, errno);
  }
  return {};
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Path("open", dir, errno);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only a nonzero errno, cleared before
    // each call, tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int saved = errno;
      ::closedir(d);
      if (saved != 0) return Error::Path("readdirent", dir, saved);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryType type = e->d_type == DT_DIR   ? EntryType::kDir
                     : e->d_type == DT_REG ? EntryType::kFile
                     : e->d_type == DT_LNK ? EntryType::kSymlink
                                           : EntryType::kOther;
    // Some file systems report DT_UNKNOWN, which the ternary has mapped to kOther; lstat settles
    // it, and an entry gone meanwhile stays kOther.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(JoinPath(dir, name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode)   ? EntryType::kDir
               : S_ISREG(st.st_mode) ? EntryType::kFile
               : S_ISLNK(st.st_mode) ? EntryType::kSymlink
                                     : EntryType::kOther;
      }
    }
    out.push_back({std::move(name), type});
  }
  return out;
}

// Each attempt draws a new name from RandomHex(8); only EEXIST retries, any other error returns at
// once. After 100 clashes it reports EEXIST on "<dir>/<prefix>".
Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix, FileSystem* fs) {
  if (fs == nullptr) fs = &RealFileSystem();
  // A random suffix with exclusive creation cannot take over an existing file; a clash only retries.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + RandomHex(8));
    auto file =
        fs->Open(path, OpenFlags::kReadWrite | OpenFlags::kCreate | OpenFlags::kExclusive | OpenFlags::kNoFollow, 0600);
    if (!file.ok()) {
      if (file.error().Has(EEXIST)) continue;
      return file.error();
    }
    // From here the returned object owns the name, so a caller that drops it removes the file.
    TempFile temp;
    temp.file_ = std::move(*file);
    temp.path_ = std::move(path);
    temp.fs_ = fs;
    return temp;
  }
  return Error::Path("open", JoinPath(dir, prefix), EEXIST);
}

TempFile::~TempFile() { Discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), fs_(other.fs_) {
  // A moved-from std::string is not guaranteed empty, so clearing it is what stops the source's
  // destructor from removing the file.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is closed and removed before it takes over the other one's.
    Discard();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    fs_ = other.fs_;
    other.path_.clear();
  }
  return *this;
}

Error TempFile::Write(std::string_view data) { return fs_->Write(file_, data); }

Error TempFile::Sync() { return fs_->Sync(file_); }

Error TempFile::RenameOnto(const std::string& target) {
  if (Error err = fs_->Rename(path_, target)) return err;
  // Cleared only on success: after a failed rename the destructor still removes the temporary
  // name.
  path_.clear();
  return {};
}

// Safe to call twice: the second call finds a closed File, whose Close returns success, and an
// empty path. A default-constructed TempFile has an empty path, so its null fs_ is never used.
void TempFile::Discard() {
  Ignore(file_.Close(), "the file is being thrown away");
  if (!path_.empty()) {
    // Best effort: a name that cannot be removed now is one nobody reads as a finished file.
    Ignore(fs_->Remove(path_), "a temporary name nobody reads as a finished file");
    path_.clear();
  }
}

// Examples: "/a/b" gives "/a", "a" gives ".", "/a" gives "/", and "a//b" gives "a" once the
// trailing separators are dropped.
std::string DirName(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  std::string_view dir = path.substr(0, pos);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// Trailing separators go first, so "/a/b/" gives "b"; "/" and a name without a separator come back
// unchanged.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(pos + 1));
}

// Exactly one separator joins the two: "/a/" and "/b" give "/a/b". Leading separators of b are
// dropped, so b never makes the result absolute.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs up to i equal to the size so that the last element, possibly empty, is seen; it
  // ends when i becomes j + 1 past the end.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." removes the name before it. At the root it is dropped ("/.." gives "/"); in a
      // relative path with nothing to remove it is kept ("a/../.." gives "..").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute path is only cleaned; a relative one is first joined to the working folder. getcwd
// fails when that folder does not fit in PATH_MAX.
Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return Error::Path("getwd", "", errno);
  return CleanPath(JoinPath(buffer, path));
}

// realpath with a null buffer allocates the result with malloc, hence the free.
Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Error::Path("lstat", path, errno);
  std::string out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace corvellan::base
