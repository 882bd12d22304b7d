/*
 * Checks a finished local copy against its job and removes blobs that the store no longer needs.
 * VerifyFile reads the file in plain reads into a one-digest SHA-256 digestPipeline and compares
 * the byte count and the hex digest with the job. The clean-up runs under the store's blob lock,
 * either taken here or already held by the caller.
 */
#include "internal/syncer/blob.h"

#include "internal/syncer/store.h"

namespace corvellan::syncer {

Error VerifyFile(const std::string& path, const Job& job, base::FileSystem& fs) {
  auto file = fs.Open(path, base::OpenFlags::kRead);
  if (!file.ok()) return file.error();
  // Plain reads, never cut short by a cancellation; the hashing runs beside them.
  digestPipeline sha({base::Digest::Algorithm::kSha256});
  int64_t total = 0;
  for (;;) {
    // Blocks until the SHA-256 worker has taken in the chunk this slot held before.
    char* buffer = sha.Acquire();
    auto n = file->Read(buffer, digestPipeline::kChunk);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    sha.Publish(*n);
    total += static_cast<int64_t>(*n);
  }
  // Finish is the only digest here, so index 0 is the SHA-256; it waits until every published
  // chunk is hashed.
  if (total != job.size || sha.Finish()[0] != job.sha256) return Error::New(std::string(kVerifyFailed));
  return {};
}

void cleanupBlob(Store& store, const std::string& sha256) {
  std::lock_guard blobLock(store.BlobMutex());
  cleanupBlobLocked(store, sha256);
}

void cleanupBlobLocked(Store& store, const std::string& sha256) {
  // With the blob lock held, the need check and the removal cannot interleave with another holder
  // of that lock.
  if (store.BlobNeeded(sha256)) return;
  base::Ignore(store.FS().RemoveIfExists(store.Blob(sha256)),
               "a blob no job needs that stays is removed by a later clean-up");
}

}  // namespace corvellan::syncer
