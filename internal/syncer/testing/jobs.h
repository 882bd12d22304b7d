// Jobs for tests: a recording with the given path and content, its digests filled in.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer::testjobs {

inline Job Make(const std::string& path, const std::string& content, std::string_view status = kStatusPending,
                const std::string& destination = "/dest", const std::string& recorderId = std::string(48, 'a')) {
  Job job;
  job.recorderId = recorderId;
  job.id = base::Sha256Hex(path + '\0' + content + '\0' + destination);
  job.path = path;
  job.sha256 = base::Sha256Hex(content);
  job.md5 = base::Md5Hex(content);
  job.size = static_cast<int64_t>(content.size());
  job.destination = destination;
  job.status = std::string(status);
  return job;
}

}  // namespace corvellan::syncer::testjobs
