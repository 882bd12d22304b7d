// Staging: one recording on the recorder becomes a verified local copy (a blob) and a queued job.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/syncer/blob.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

// Files of at most this size are fingerprinted whole; larger ones by three samples of kSampleSize bytes.
inline constexpr int64_t kSampleSize = 32 * 1024;
inline constexpr int64_t kWholeFingerprintLimit = 3 * kSampleSize;

inline constexpr std::string_view kCopyChanged = "arquivo mudou durante a cópia; o original foi preservado";
inline constexpr std::string_view kHashChanged = "arquivo mudou durante a leitura; nova tentativa em breve";
inline constexpr std::string_view kFingerprintChanged = "arquivo mudou durante a leitura";

// Brings the file at `path` (relative path `rel`) into the queue unless it is queued already. Holds the
// blob lock throughout. True when a new job was added; false when the recording was known (its missing
// details filled in) or its job already existed and only its blob was made again.
Result<bool> stageAndRecord(const base::Context& ctx, Store& store, const std::string& path, const std::string& rel,
                            const Config& config, const std::string& fingerprint, bool thorough);

// Whether the queue already holds this recording: by fingerprint where it can, by a full SHA-256 of the
// file where it must (a thorough scan, a changed fingerprint, a blob that fails verification). A pending
// job whose blob proves damaged or missing has that blob removed and counts as not queued, so that the
// recording is copied again under the same job; the caller therefore holds the blob lock.
Result<bool> knownRecording(const base::Context& ctx, Store& store, const std::string& path, const std::string& rel,
                            const Config& config, const std::string& fingerprint, bool thorough);

// Copies the file into the blob folder, reading it once for the copy and both digests, and returns its
// job without recorderId and sourceFingerprint. The copy counts only once the source proved unchanged and
// the copy was read back. On failure no temporary file remains and the job means nothing.
Result<Job> stage(const base::Context& ctx, Store& store, const std::string& path, const std::string& rel,
                  const Config& config);

// "size:mtime-ns:sha256" of the file, the SHA-256 over the whole file up to kWholeFingerprintLimit bytes and
// over three samples (start, middle, end) above it.
Result<std::string> sampleFingerprint(const base::Context& ctx, const std::string& path,
                                      base::FileSystem& fs = base::RealFileSystem());

// The job's identity: the SHA-256 of recorder ID, relative path, content SHA-256 and destination, joined by
// zero bytes.
std::string jobID(std::string_view recorderId, std::string_view rel, std::string_view sha256,
                  std::string_view destination);

// A seam for tests, which the program leaves empty: called on the reading thread at fixed points of the
// long reads of a recorder file, so that a test can change the file or cancel in the middle of a read.
enum class ReadStep {
  kFingerprint,  // after the fingerprint read the open file's information, before any sample (done = 0)
  kFullHash,     // after each chunk of the full hash of a known recording (done = bytes so far)
  kCopy,         // after each chunk of the copy reached the temporary file (done = bytes so far)
};
using ReadHook = std::function<void(ReadStep step, const std::string& path, int64_t done)>;
void SetReadHookForTesting(ReadHook hook);

}  // namespace corvellan::syncer
