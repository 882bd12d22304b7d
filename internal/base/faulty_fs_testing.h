// For tests: a file system that passes every call on to another one, except the calls it was told to fail.
// Header only, so that nothing of it reaches the program.
#pragma once

#include <array>
#include <cerrno>
#include <mutex>

#include "internal/base/fs.h"

namespace corvellan::base {

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Call {
    kOpen, kWrite, kSync, kChmod, kSyncDir, kRename, kRenameNoReplace, kRemove, kMkdir, kSetModTime, kCount
  };

  explicit FaultyFileSystem(FileSystem& inner = RealFileSystem()) : inner_(inner) {}

  // The `nth` call of `call` from now on (1 for the next one) fails with `errnum`. A failed write has
  // written the first half of its bytes; every other failed call has done nothing.
  void FailNth(Call call, int nth, int errnum) {
    std::lock_guard lock(mu_);
    plan_[index(call)] = {calls_[index(call)] + nth, errnum};
  }
  // Forgets every failure planned and not yet reached: the disk behaves from now on.
  void Heal() {
    std::lock_guard lock(mu_);
    plan_ = {};
  }
  // The calls of that kind made so far.
  int Calls(Call call) {
    std::lock_guard lock(mu_);
    return calls_[index(call)];
  }
  // How many calls were failed so far, of every kind.
  int Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

  Result<File> Open(const std::string& path, OpenFlags flags, mode_t mode) override {
    if (int err = fault(Call::kOpen)) return Error::Path("open", path, err);
    return inner_.Open(path, flags, mode);
  }
  Result<FileInfo> Stat(const std::string& path) override { return inner_.Stat(path); }
  Result<FileInfo> Lstat(const std::string& path) override { return inner_.Lstat(path); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override { return inner_.ReadDir(dir); }
  Error Write(File& file, std::string_view data) override {
    if (int err = fault(Call::kWrite)) {
      (void)inner_.Write(file, data.substr(0, data.size() / 2));
      return Error::Path("write", file.path(), err);
    }
    return inner_.Write(file, data);
  }
  Error Sync(File& file) override {
    if (int err = fault(Call::kSync)) return Error::Path("sync", file.path(), err);
    return inner_.Sync(file);
  }
  Error Chmod(File& file, mode_t mode) override {
    if (int err = fault(Call::kChmod)) return Error::Path("chmod", file.path(), err);
    return inner_.Chmod(file, mode);
  }
  Error SyncDir(const std::string& dir) override {
    if (int err = fault(Call::kSyncDir)) return Error::Path("sync", dir, err);
    return inner_.SyncDir(dir);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (int err = fault(Call::kRename)) return Error::Path("rename", from + " " + to, err);
    return inner_.Rename(from, to);
  }
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (int err = fault(Call::kRenameNoReplace)) return Error::Sys(err);
    return inner_.RenameNoReplace(from, to);
  }
  Error Remove(const std::string& path) override {
    if (int err = fault(Call::kRemove)) return Error::Path("remove", path, err);
    return inner_.Remove(path);
  }
  Error Mkdir(const std::string& path, mode_t mode) override {
    if (int err = fault(Call::kMkdir)) return Error::Path("mkdir", path, err);
    return inner_.Mkdir(path, mode);
  }
  Error SetModTime(const std::string& path, int64_t sec, int64_t nsec) override {
    if (int err = fault(Call::kSetModTime)) return Error::Path("chtimes", path, err);
    return inner_.SetModTime(path, sec, nsec);
  }
  Result<std::string> RealPath(const std::string& path) override { return inner_.RealPath(path); }

 private:
  struct planned {
    int at = 0;  // the call number that fails; 0 for none
    int errnum = 0;
  };
  static size_t index(Call call) { return static_cast<size_t>(call); }
  // The error the current call of `call` is to fail with, or 0.
  int fault(Call call) {
    std::lock_guard lock(mu_);
    const int n = ++calls_[index(call)];
    planned& p = plan_[index(call)];
    if (p.at == 0 || p.at != n) return 0;
    p.at = 0;
    ++failed_;
    return p.errnum;
  }

  FileSystem& inner_;
  std::mutex mu_;
  std::array<int, static_cast<size_t>(Call::kCount)> calls_{};
  std::array<planned, static_cast<size_t>(Call::kCount)> plan_{};
  int failed_ = 0;
};

}  // namespace corvellan::base
