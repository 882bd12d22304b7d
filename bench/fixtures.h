// What the benchmarks share to fill a queue with a long history.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/store.h"

namespace corvellan::bench {

// The job the queue holds once the recording just written at `path` (`name` under the recorder root, with
// `content`) was delivered to `config`'s destination.
inline base::Result<syncer::Job> deliveredJob(const syncer::Config& config, const std::string& name,
                                              const std::string& path, const std::string& content) {
  auto fingerprint = syncer::sampleFingerprint(base::Context::Background(), path);
  if (!fingerprint.ok()) return fingerprint.error();
  syncer::Job job;
  job.recorderId = config.recorderId;
  job.sourceFingerprint = *fingerprint;
  job.path = name;
  job.sha256 = base::Sha256Hex(content);
  job.md5 = base::Md5Hex(content);
  job.size = static_cast<int64_t>(content.size());
  job.fileDate = "2023-11-14";
  job.destination = config.destination;
  job.status = std::string(syncer::kStatusUploaded);
  job.id = syncer::jobID(job.recorderId, job.path, job.sha256, job.destination);
  return job;
}

}  // namespace corvellan::bench
