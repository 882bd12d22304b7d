// The queue store of one data directory: the configuration that ties the program to one recorder and one
// destination, the queue of recordings to deliver, and the verified local copies (blobs) beside them.
// Every change is a transaction that reaches state.json before it becomes visible in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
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
  int64_t attempts = 0;
  base::Time nextAttempt;
  std::string error;

  // Delivered, or removed by the site: nothing remains to do, and it never becomes pending again.
  bool Completed() const { return status == kStatusUploaded || status == kStatusRemoved; }
};

struct State {
  int64_t version = 1;
  Config config;
  std::vector<Job> jobs;
};

class Store;
// Opens the store of `dir`. Every file it and the units working on its queue (staging, the scan) touch is
// reached through `fs`, and they read the time from `clock`; both must outlive the store.
Result<std::shared_ptr<Store>> OpenStore(const std::string& dir, base::FileSystem& fs = base::RealFileSystem(),
                                         base::Clock& clock = base::RealClock());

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

  // Questions about the committed state, answered under the state lock without copying all of it, so that
  // their cost does not grow with the history of the queue.
  Config CurrentConfig() const;
  // Copies of the jobs whose path is `path`, in queue order.
  std::vector<Job> JobsAt(std::string_view path) const;
  // A copy of the first job with this id, in queue order.
  std::optional<Job> JobByID(std::string_view id) const;
  // True when some job with this content is not completed, so its blob is still needed.
  bool BlobNeeded(std::string_view sha256) const;
  // The committed state's text in the form of state.json, with only the jobs that `keep` accepts. `keep`
  // sees every job once, in queue order, under the state lock (so it can also count what it leaves out) and
  // must not call back into the store.
  std::string EncodeKept(const std::function<bool(const Job&)>& keep) const;

  const std::string& Dir() const { return dir; }
  base::FileSystem& FS() const { return fs_; }
  base::Clock& TimeSource() const { return clock_; }
  std::string Blob(std::string_view sha256) const;

  // Recorder-only scope.
  bool InScope(std::string_view path) const;
  int ExcludedCount() const;

  // Borrowed computer, blob clean-up and the personal archive.
  Error SetBorrowed(bool value);
  bool Borrowed() const;
  int Pending() const;
  bool CleanupPending() const;
  Error CleanUploaded();
  // On a borrowed computer, removes what the run leaves behind. A blob that no job names goes only when it is
  // surely the leftover of a staging cut short, whose recording was therefore never reported safe to eject;
  // any other may be the only copy of a recording whose job was lost with the queue file, and stays.
  Error CloseBorrowed();
  // On a borrowed computer, the report of the blobs that no job names and that the close keeps: their count
  // and folder, as an error to show; none when there are none or the computer is trusted, and the folder's
  // own error when it cannot be listed.
  Error KeptBlobs();
  Error SetPersonalArchive(const std::string& folder);
  Error RestorePersonalArchive();
  std::string PersonalArchive() const;
  // The registered recorder's mirror folder inside the personal archive; "" when there is none (backup.h).
  std::string BackupFolder() const;
  Error RetainPersonal(const std::string& name, const Job& job);

  // The blob lock: held while blob files are created or removed. When both locks are needed it is taken
  // before any state operation (which takes the state lock inside).
  std::mutex& BlobMutex() { return blobMu; }

 private:
  friend Result<std::shared_ptr<Store>> OpenStore(const std::string& dir, base::FileSystem& fs, base::Clock& clock);
  Store(std::string path, base::FileSystem& fs, base::Clock& clock) : dir(std::move(path)), fs_(fs), clock_(clock) {}

  // Writes `next` in the form the computer's mode calls for; the state lock is held.
  Error persist(const State& next);
  // The blobs that no job of `snapshot` names, as leftovers of an interrupted staging (`leftovers`, file names)
  // and as the number of the others; the blob lock is held.
  struct unnamedBlobs {
    std::vector<std::string> leftovers;
    int kept = 0;
  };
  Result<unnamedBlobs> findUnnamedBlobs(const State& snapshot);
  // Brings the lookups by path and by id up to date with state; the state lock is held.
  void indexLocked() const;
  // After a commit: keeps the lookups when the jobs they hold are unchanged in place and new ones were only
  // added at the end (what staging does), and drops them otherwise; `before` is the state before the commit.
  void reindexLocked(const State& before);
  void addToIndexLocked(size_t from) const;

  static constexpr uint32_t kNoJob = UINT32_MAX;
  struct pathEntry {
    uint32_t first, last;  // the first and last job with that path, in queue order
  };
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  template <typename T>
  using textMap = std::unordered_map<std::string, T, textHash, std::equal_to<>>;

  mutable std::mutex mu;  // guards state, borrowed, personalDir and everything below them
  std::mutex blobMu;
  const std::string dir;
  base::FileSystem& fs_;
  base::Clock& clock_;
  State state;
  bool borrowed = false;
  std::string personalDir;

  // The data directory as the store found it, before any save of this run. A staging moves its blob into
  // place and then saves its job, so the leftover of one cut short between the two is a blob that was not
  // there at open (this run's), or one written after the queue file's last change (a crashed run's; the
  // change time, which no restore of the file can date back) but not after the open. Times are (seconds,
  // nanoseconds).
  bool queueFileAtOpen_ = false;
  std::pair<int64_t, int64_t> queueChanged_, openedAt_;
  bool blobsAtOpenListed_ = false;
  std::unordered_set<std::string> blobsAtOpen_;  // lower-case names

  // A transaction's working copy. Between transactions it holds a copy of state made while state was
  // being written (workingFresh_), or, after a failure, whatever the failed transaction left there; the next
  // transaction then assigns state into it, which reuses its buffers instead of allocating every job afresh.
  State working_;
  bool workingFresh_ = false;
  // The buffers of the state before the last commit, into which the next fresh copy is made.
  State spare_;
  // The encoded state of the last write, its part before the job list and the slices of the list, kept for
  // their buffers (which may be longer than what the last write used).
  std::string encodedHead_;
  std::vector<std::string> encodedParts_;
  // Lookups into state.jobs by position: made on first use, carried over commits that only add jobs.
  mutable bool indexed_ = false;
  mutable textMap<pathEntry> byPath_;
  mutable std::vector<uint32_t> nextSamePath_;  // per job: the next job with the same path, or kNoJob
  mutable textMap<uint32_t> byId_;              // the first job with that id
};

// Writes `data` to `path` atomically: a private temporary file beside the target, flushed, renamed over
// the target, and the folder flushed. No temporary file is left behind on any path.
Error WritePrivate(const std::string& path, std::string_view data, base::FileSystem& fs = base::RealFileSystem());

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
