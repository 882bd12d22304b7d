// The queue store of one data directory: the configuration that ties the program to one recorder and one
// destination, the queue of recordings to deliver, and the verified local copies (blobs) beside them.
// Every change is a transaction that reaches state.json before it becomes visible in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace corvellan::syncer {

using base::Error;
using base::Result;

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusUploaded = "uploaded";
inline constexpr std::string_view kStatusRemoved = "removed";

struct Config {
  bool recorderOnly = false;
  std::string recorderId;
  std::string recorderName;
  std::string lastRoot;
  std::string destination;
};

struct Job {
  std::string recorderId;
  std::string sourceFingerprint;
  std::string id;
  std::string path;
  std::string sha256;
  std::string md5;
  int64_t size = 0;
  std::string fileDate;
  std::string destination;
  std::string status;
  std::string remotePath;
  int attempts = 0;
  base::Time nextAttempt;
  std::string error;

  // Delivered, or removed by the site: nothing remains to do, and it never becomes pending again.
  bool Completed() const { return status == kStatusUploaded || status == kStatusRemoved; }
};

struct State {
  int version = 1;
  Config config;
  std::vector<Job> jobs;
};

class Store;
Result<std::shared_ptr<Store>> OpenStore(const std::string& dir);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A private copy of the committed state.
  State Snapshot() const;
  // The only way to change the state: `fn` changes a working copy, which is written to disk and only
  // then becomes the committed state. An error from `fn` or from the write changes nothing. `fn` runs under
  // the state lock and must not call back into the store.
  Error Update(const std::function<Error(State&)>& fn);

  const std::string& Dir() const { return dir_; }
  std::string Blob(std::string_view sha256) const;

  // Recorder-only scope.
  bool InScope(std::string_view path) const;
  int ExcludedCount() const;

  // Borrowed computer, blob clean-up and the personal archive.
  Error SetBorrowed(bool borrowed);
  bool Borrowed() const;
  int Pending() const;
  bool CleanupPending() const;
  Error CleanUploaded();
  Error CloseBorrowed();
  Error SetPersonalArchive(const std::string& dir);
  Error RestorePersonalArchive();
  std::string PersonalArchive() const;
  // The registered recorder's mirror folder inside the personal archive; "" when there is none (backup.h).
  std::string BackupFolder() const;
  Error RetainPersonal(const std::string& name, const Job& job);

  // The blob lock: held while blob files are created or removed. When both locks are needed it is taken
  // before any state operation (which takes the state lock inside).
  std::mutex& BlobMutex() { return blobMu_; }

 private:
  friend Result<std::shared_ptr<Store>> OpenStore(const std::string& dir);
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  // Writes `state` in the form the computer's mode calls for; the state lock is held.
  Error persist(const State& state);

  mutable std::mutex mu_;  // guards state_, borrowed_, personalDir_
  std::mutex blobMu_;
  const std::string dir_;
  State state_;
  bool borrowed_ = false;
  std::string personalDir_;
};

// Writes `data` to `path` atomically: a private temporary file beside the target, flushed, renamed over
// the target, and the folder flushed. No temporary file is left behind on any path.
Error WritePrivate(const std::string& path, std::string_view data);

// 24 random bytes from the secure source as 48 lower-case hexadecimal characters.
std::string RandomID();

// True when `path` is a valid relative path inside the recorder's RECORDER folder.
bool InRecorder(std::string_view path);

// A valid relative path: valid UTF-8, not empty, no leading or trailing "/", no empty, "." or ".." element,
// and no "\".
bool validRelativePath(std::string_view path);

// True when one path lies within the other, or they are the same path (lexically).
bool overlap(const std::string& a, const std::string& b);

// The encoded forms of the state files.
std::string encodeState(const State& state);
std::string encodeConfig(const Config& config);

}  // namespace corvellan::syncer
