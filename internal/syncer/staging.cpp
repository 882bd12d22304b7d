#include "internal/syncer/staging.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/syncer/blob.h"
#include "internal/syncer/context_reader.h"
#include "internal/syncer/tags.h"

namespace corvellan::syncer {

namespace {

// Recorder files are opened without following a link in the last element: the scan only hands over regular
// files, and a file swapped for a link in the meantime must not lead the read elsewhere.
constexpr base::OpenFlags kSourceFlags = base::OpenFlags::kRead | base::OpenFlags::kNoFollow;

std::mutex hookMu;
ReadHook readHook;

ReadHook currentHook() {
  std::lock_guard lock(hookMu);
  return readHook;
}

std::string localDate(const base::FileInfo& info) { return info.ModTime().Local().Date(); }

struct copied {
  int64_t size = 0;
  std::string sha256, md5;
};

// Copies `source` from its current position to `target`, one read feeding the file and both digests.
Result<copied> copyInto(const base::Context& ctx, base::File& source, const std::string& path, base::TempFile& target) {
  const ReadHook hook = currentHook();
  copied out;
  digestPipeline digests({base::Digest::Algorithm::kSha256, base::Digest::Algorithm::kMd5});
  contextReader reader(ctx, source);
  for (;;) {
    char* buffer = digests.Acquire();
    auto n = reader.Read(buffer, digestPipeline::kChunk);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (Error err = target.Write(std::string_view(buffer, *n))) return err;
    digests.Publish(*n);
    out.size += static_cast<int64_t>(*n);
    if (hook) hook(ReadStep::kCopy, path, out.size);
  }
  auto hex = digests.Finish();
  out.sha256 = std::move(hex[0]);
  out.md5 = std::move(hex[1]);
  return out;
}

// The full SHA-256 of a recording whose path already has a job, with the source checked before and after.
Result<std::string> fullHash(const base::Context& ctx, base::FileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, kSourceFlags);
  if (!file.ok()) return file.error();
  auto before = file->Stat();
  if (!before.ok()) return before.error();
  const ReadHook hook = currentHook();
  base::Digest sha(base::Digest::Algorithm::kSha256);
  contextReader reader(ctx, *file);
  int64_t total = 0;
  auto read = drainReader(reader, [&](std::string_view chunk) {
    sha.Update(chunk);
    total += static_cast<int64_t>(chunk.size());
    if (hook) hook(ReadStep::kFullHash, path, total);
    return Error();
  });
  if (!read.ok()) return read.error();
  auto after = fs.Stat(path);
  if (!after.ok()) return after.error();
  if (!before->SameFile(*after) || total != before->size || total != after->size ||
      before->ModTimeNanos() != after->ModTimeNanos()) {
    return Error::Tagged(kFileChanged, std::string(kHashChanged));
  }
  return sha.FinishHex();
}

}  // namespace

void SetReadHookForTesting(ReadHook hook) {
  std::lock_guard lock(hookMu);
  readHook = std::move(hook);
}

std::string jobID(std::string_view recorderId, std::string_view rel, std::string_view sha256,
                  std::string_view destination) {
  std::string text;
  text.reserve(recorderId.size() + rel.size() + sha256.size() + destination.size() + 3);
  text.append(recorderId).push_back('\0');
  text.append(rel).push_back('\0');
  text.append(sha256).push_back('\0');
  text.append(destination);
  return base::Sha256Hex(text);
}

Result<bool> stageAndRecord(const base::Context& ctx, Store& store, const std::string& path, const std::string& rel,
                            const Config& config, const std::string& fingerprint, bool thorough) {
  // The decision, the copy, the move into place and the job are one step for every other writer of blobs.
  std::lock_guard blobLock(store.BlobMutex());

  auto known = knownRecording(ctx, store, path, rel, config, fingerprint, thorough);
  if (!known.ok()) return known.error();
  if (*known) {
    auto info = store.FS().Stat(path);
    if (!info.ok()) return info.error();
    auto lacksDate = [&](const Job& job) {
      return job.path == rel && job.recorderId == config.recorderId && job.fileDate.empty();
    };
    const std::vector<Job> samePath = store.JobsAt(rel);
    if (std::any_of(samePath.begin(), samePath.end(), lacksDate)) {
      const std::string date = localDate(*info);
      Error err = store.Update([&](State& state) {
        for (Job& job : state.jobs) {
          if (lacksDate(job)) job.fileDate = date;
        }
        return Error();
      });
      if (err) return err;
    }
    return false;
  }

  auto job = stage(ctx, store, path, rel, config);
  if (!job.ok()) return job.error();
  job->recorderId = config.recorderId;
  job->sourceFingerprint = fingerprint;

  bool appended = false;
  Error err = store.Update([&](State& state) {
    appended = false;
    for (Job& existing : state.jobs) {
      if (existing.id == job->id) {
        // The job was there and only its blob had to be made again.
        existing.recorderId = job->recorderId;
        existing.sourceFingerprint = job->sourceFingerprint;
        return Error();
      }
    }
    state.jobs.push_back(*job);
    appended = true;
    return Error();
  });
  // On failure the blob stays where it is: the next attempt verifies and reuses it.
  if (err) return err;

  // The job that needed this blob may have become final meanwhile.
  cleanupBlobLocked(store, job->sha256);
  return appended;
}

Result<bool> knownRecording(const base::Context& ctx, Store& store, const std::string& path, const std::string& rel,
                            const Config& config, const std::string& fingerprint, bool thorough) {
  bool fullCheck = false;
  for (const Job& job : store.JobsAt(rel)) {
    if (job.destination != config.destination) continue;
    if (thorough || job.recorderId != config.recorderId || job.sourceFingerprint != fingerprint) {
      fullCheck = true;
      continue;
    }
    // A final job is recognised without touching its blob, which may be long gone.
    if (job.Completed()) return true;
    if (VerifyFile(store.Blob(job.sha256), job, store.FS()).ok()) return true;
    fullCheck = true;
  }
  // No job has this path and destination: a new recording, and the file is not read here.
  if (!fullCheck) return false;

  auto sha = fullHash(ctx, store.FS(), path);
  if (!sha.ok()) return sha.error();
  const std::string id = jobID(config.recorderId, rel, *sha, config.destination);
  const std::optional<Job> match = store.JobByID(id);
  if (!match) return false;

  if (match->sourceFingerprint != fingerprint) {
    Error err = store.Update([&](State& state) {
      for (Job& job : state.jobs) {
        if (job.id != id) continue;
        job.sourceFingerprint = fingerprint;
        job.recorderId = config.recorderId;
      }
      return Error();
    });
    if (err) return err;
  }
  if (match->Completed() || VerifyFile(store.Blob(match->sha256), *match, store.FS()).ok()) return true;

  // The recorder still holds exactly this content, so the damaged or missing blob is made again from it;
  // the job stays the same.
  if (Error err = store.FS().RemoveIfExists(store.Blob(match->sha256))) return err;
  return false;
}

Result<Job> stage(const base::Context& ctx, Store& store, const std::string& path, const std::string& rel,
                  const Config& config) {
  base::FileSystem& fs = store.FS();
  auto source = fs.Open(path, kSourceFlags);
  if (!source.ok()) return source.error();
  auto before = source->Stat();
  if (!before.ok()) return before.error();

  // The temporary copy's name goes with it on every path unless it was moved into place.
  const std::string blobs = base::JoinPath(store.Dir(), "blobs");
  auto part = base::TempFile::Create(blobs, ".part-", &fs);
  if (!part.ok()) return part.error();
  if (Error err = part->file().Chmod(0600)) return err;

  auto copy = copyInto(ctx, *source, path, *part);
  if (!copy.ok()) return copy.error();
  const int64_t copied = copy->size;

  // The flush waits on the disk and the read-back on the processor, so they run side by side; the outcome
  // is judged in the order of a flush followed by the checks, and nothing counts before both are done.
  Error syncErr;
  std::thread flusher;
  try {
    flusher = std::thread([&] { syncErr = part->Sync(); });
  } catch (const std::system_error&) {
    syncErr = part->Sync();
  }
  auto after = fs.Stat(path);
  const bool changed = after.ok() && (!before->SameFile(*after) || copied != before->size ||
                                      after->size != before->size || before->ModTimeNanos() != after->ModTimeNanos());
  Job job;
  job.path = rel;
  job.sha256 = std::move(copy->sha256);
  job.md5 = std::move(copy->md5);
  job.size = copied;
  job.fileDate = localDate(*before);
  job.destination = config.destination;
  job.status = std::string(kStatusPending);
  Error verifyErr;
  if (after.ok() && !changed) verifyErr = VerifyFile(part->path(), job, fs);
  if (flusher.joinable()) flusher.join();
  if (syncErr) return syncErr;
  if (Error err = part->file().Close()) return err;
  if (!after.ok()) return after.error();
  if (changed) return Error::Tagged(kFileChanged, std::string(kCopyChanged));
  if (verifyErr) return verifyErr;
  job.id = jobID(config.recorderId, rel, job.sha256, config.destination);

  const std::string target = store.Blob(job.sha256);
  auto existing = fs.Lstat(target);
  if (existing.ok()) {
    // An equal blob is shared; one that fails is kept for diagnosis, and so is this recording's source.
    if (Error err = VerifyFile(target, job, fs)) return err;
  } else if (existing.error().Has(ENOENT)) {
    if (Error err = part->RenameOnto(target)) return err;
  } else {
    return existing.error();
  }
  base::Ignore(fs.SyncDir(blobs), "the blob was read back whole; a folder flush is best effort");
  return job;
}

Result<std::string> sampleFingerprint(const base::Context& ctx, const std::string& path, base::FileSystem& fs) {
  auto file = fs.Open(path, kSourceFlags);
  if (!file.ok()) return file.error();
  auto before = file->Stat();
  if (!before.ok()) return before.error();
  if (const ReadHook hook = currentHook()) hook(ReadStep::kFingerprint, path, 0);

  base::Digest sha(base::Digest::Algorithm::kSha256);
  const int64_t size = before->size;
  if (size <= kWholeFingerprintLimit) {
    contextReader reader(ctx, *file);
    auto read = digestReader(reader, sha);
    if (!read.ok()) return read.error();
  } else {
    std::vector<char> buffer(kSampleSize);
    for (int64_t offset : {int64_t{0}, size / 2 - kSampleSize / 2, size - kSampleSize}) {
      int64_t position = offset;
      contextReader reader(ctx, [&](void* out, size_t n) {
        auto got = file->ReadAt(out, n, position);
        if (got.ok()) position += static_cast<int64_t>(*got);
        return got;
      });
      size_t filled = 0;
      while (filled < buffer.size()) {
        auto n = reader.Read(buffer.data() + filled, buffer.size() - filled);
        if (!n.ok()) return n.error();
        if (*n == 0) return Error::New("read " + path + ": unexpected end of file");
        filled += *n;
      }
      sha.Update(buffer.data(), buffer.size());
    }
  }

  auto after = fs.Stat(path);
  if (!after.ok()) return after.error();
  if (!before->SameVersion(*after)) return Error::Tagged(kFileChanged, std::string(kFingerprintChanged));
  return std::to_string(size) + ":" + std::to_string(before->ModTimeNanos()) + ":" + sha.FinishHex();
}

}  // namespace corvellan::syncer
