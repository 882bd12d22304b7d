// The recorder scan: walks the registered recorder's RECORDER folder and brings every new recording into
// the queue through staging.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

// Relative path -> "size:mtime-ns" of every file recognised or staged by an earlier scan. The caller owns
// it: kept across passes it lets unchanged files be skipped without being opened; a fresh one makes every
// file be examined again.
using ScanCache = std::unordered_map<std::string, std::string>;
// Called on the scanning thread with a file's relative path just before the file is fingerprinted.
using ScanProgress = std::function<void(const std::string& rel)>;

// What a scan reached: the audio files met by the walk (cached ones included), the recordings newly added to
// the queue, and the error that stopped the walk (empty when it went through). The counts are those reached
// when it stopped.
struct [[nodiscard]] ScanResult {
  int found = 0;
  int staged = 0;
  Error error;
};

// The thorough scan: every file whose path already has a job is hashed in full.
ScanResult Scan(const base::Context& ctx, Store& store, const std::string& root, ScanCache& seen,
                const ScanProgress& progress);
// The quick scan: a matching fingerprint proves that a queued recording is the same file.
ScanResult ScanQuick(const base::Context& ctx, Store& store, const std::string& root, ScanCache& seen,
                     const ScanProgress& progress);
// Both scans share the signature, so the engine can pick one as a value.
using ScanFunc = ScanResult (*)(const base::Context&, Store&, const std::string&, ScanCache&, const ScanProgress&);

// The common body of both scans; `thorough` is only passed on to staging.
ScanResult scan(const base::Context& ctx, Store& store, const std::string& root, ScanCache& seen,
                const ScanProgress& progress, bool thorough);

// The one real RECORDER folder (any letter case) directly under `root`, as spelled on disk.
Result<std::string> recorderRoot(const std::string& root, base::FileSystem& fs = base::RealFileSystem());

// True when the extension of the path's last element, lower-cased, is one the recorder records in.
bool Audio(std::string_view path);

}  // namespace corvellan::syncer
