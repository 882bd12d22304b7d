// The parts of the status reply, apart from the server, so that the reply's form can be built from a fixed
// picture (tests, the benchmark).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/syncer/engine.h"
#include "internal/syncer/store.h"
#include "internal/syncer/volumes.h"

namespace corvellan::web {

// The jobs the page lists, and on a borrowed computer the finished ones left out of the list.
struct StatusParts {
  std::vector<syncer::Job> jobs;
  int64_t completed = 0;
  int64_t removed = 0;
};

// Everything the status reply shows, as read from its sources.
struct StatusSources {
  syncer::Activity activity;
  std::string backupBase;
  std::string backupFolder;
  bool borrowed = false;
  bool cleanupPending = false;
  std::vector<syncer::DeviceChoice> devices;
  bool driveConnected = false;
  int64_t excludedCount = 0;
  bool localMode = false;
  StatusParts listed;  // only the counts; the jobs are in state
  std::string siteURL;
  bool startup = false;
  syncer::State state;
  // The state's text as the store wrote it, listed jobs only; when empty, `state` is written instead.
  std::string stateText;
  base::json::Value update;
  std::string version;
  std::vector<std::string> volumes;
};

// The in-scope jobs in order; on a borrowed computer without the uploaded and removed ones, which are counted.
StatusParts listedJobs(const syncer::Store& store, std::vector<syncer::Job> jobs, bool borrowed);

// The reply object's JSON text: eighteen members in byte order of their names.
std::string statusText(const StatusSources& sources);

// The update member without an update manager.
base::json::Value emptyUpdateValue();

}  // namespace corvellan::web
