// The verified local copies (blobs) at the bottom of the queue: the digests computed beside the reads of a
// copy or a check, the check of a copy against its job, and the removal of a copy no job needs any more.
// The store and staging both build on it; its header names the store and the job without their definitions.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace corvellan::syncer {

using base::Error;
struct Job;
class Store;

inline constexpr std::string_view kVerifyFailed = "a cópia local falhou na verificação; ela foi mantida para diagnóstico";

// Succeeds when the file at `path` has exactly job.size bytes and its SHA-256 is job.sha256. The whole file
// is always read, whatever else is going on: a finished copy is checked to the end, never cut short.
Error VerifyFile(const std::string& path, const Job& job, base::FileSystem& fs = base::RealFileSystem());

// Removes the blob of `sha256` from the store's blob folder when no unfinished job needs it any more;
// failures are ignored (a blob that stays is removed by a later clean-up). cleanupBlob takes the store's
// blob lock; cleanupBlobLocked is for a caller that already holds it, as staging does from start to end.
void cleanupBlob(Store& store, const std::string& sha256);
void cleanupBlobLocked(Store& store, const std::string& sha256);

// Digests computed on threads of their own, one per digest, from the buffers the caller reads into. Hashing
// dominates the cost of a copy or a check, and SHA-256 and MD5 each run on one core only: side by side, and
// beside the reads and writes, a copy costs about what the slower digest costs alone. The chunks pass
// through a small ring of slots, and a slot is filled again only after every digest took it in, so memory
// does not grow with the file.
class digestPipeline {
 public:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kSlots = 8;
  using Algorithm = base::Digest::Algorithm;

  explicit digestPipeline(std::initializer_list<Algorithm> algorithms) {
    for (Algorithm a : algorithms) workers_.push_back(std::make_unique<worker>(a));
    for (auto& slot : slots_) slot.data.resize(kChunk);
    try {
      for (auto& w : workers_) w->thread = std::thread([this, w = w.get()] { run(*w); });
    } catch (const std::system_error&) {
      // No thread to spare: hash on the caller's thread instead, which is slower but just as correct.
      stopWorkers();
      inline_ = true;
    }
  }

  ~digestPipeline() { stopWorkers(); }

  digestPipeline(const digestPipeline&) = delete;
  digestPipeline& operator=(const digestPipeline&) = delete;

  // The slot for the next chunk, once every digest is done with what it held before.
  char* Acquire() {
    std::unique_lock lock(mu_);
    space_.wait(lock, [this] { return published_ - slowest() < kSlots; });
    return slots_[published_ % kSlots].data.data();
  }

  // Hands the first `n` bytes of the acquired slot to every digest.
  void Publish(size_t n) {
    Slot& slot = slots_[published_ % kSlots];
    if (inline_) {
      for (auto& w : workers_) w->digest.Update(slot.data.data(), n);
      return;
    }
    {
      std::lock_guard lock(mu_);
      slot.size = n;
      ++published_;
    }
    data_.notify_all();
  }

  // Waits until every digest took in every chunk; returns them in lower-case hexadecimal, in the order of
  // the constructor's list.
  std::vector<std::string> Finish() {
    std::unique_lock lock(mu_);
    space_.wait(lock, [this] { return slowest() == published_; });
    std::vector<std::string> out;
    for (auto& w : workers_) out.push_back(w->digest.FinishHex());
    return out;
  }

 private:
  struct Slot {
    std::vector<char> data;
    size_t size = 0;
  };
  struct worker {
    explicit worker(Algorithm a) : digest(a) {}
    base::Digest digest;
    uint64_t consumed = 0;
    std::thread thread;
  };

  uint64_t slowest() const {
    uint64_t low = published_;
    for (auto& w : workers_) low = std::min(low, w->consumed);
    return low;
  }

  void run(worker& w) {
    std::unique_lock lock(mu_);
    for (;;) {
      data_.wait(lock, [&] { return stop_ || w.consumed < published_; });
      if (stop_) return;
      const Slot& slot = slots_[w.consumed % kSlots];
      lock.unlock();
      w.digest.Update(slot.data.data(), slot.size);
      lock.lock();
      ++w.consumed;
      space_.notify_one();
    }
  }

  void stopWorkers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    data_.notify_all();
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  std::mutex mu_;
  std::condition_variable data_;   // a chunk was published, or the workers are to stop
  std::condition_variable space_;  // a digest took in a chunk
  std::array<Slot, kSlots> slots_;
  std::vector<std::unique_ptr<worker>> workers_;
  uint64_t published_ = 0;
  bool stop_ = false;
  bool inline_ = false;
};

}  // namespace corvellan::syncer
