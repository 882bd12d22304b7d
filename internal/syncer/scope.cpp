// The recorder-only scope: only recordings inside the recorder's RECORDER folder are queued and delivered.
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

bool validRelativePath(std::string_view path) {
  if (path.empty() || !base::ValidUTF8(path)) return false;
  // One pass over the bytes: the panel asks this of every job in the queue every two seconds.
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    const char c = i < path.size() ? path[i] : '/';
    if (c == '\\' || c == '\0') return false;
    if (c != '/') continue;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = i + 1;
  }
  return true;
}

bool InRecorder(std::string_view path) {
  if (!validRelativePath(path) || path.find(':') != std::string_view::npos) return false;
  size_t slash = path.find('/');
  return slash != std::string_view::npos && base::json::EqualFold(path.substr(0, slash), "RECORDER");
}

bool Store::InScope(std::string_view path) const {
  bool recorderOnly;
  {
    std::lock_guard lock(mu);
    recorderOnly = state.config.recorderOnly;
  }
  return !recorderOnly || InRecorder(path);
}

int Store::ExcludedCount() const {
  std::lock_guard lock(mu);
  if (!state.config.recorderOnly) return 0;
  int count = 0;
  for (const Job& job : state.jobs) {
    if (!InRecorder(job.path)) ++count;
  }
  return count;
}

}  // namespace corvellan::syncer
