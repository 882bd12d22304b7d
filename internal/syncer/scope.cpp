// The recorder-only scope: only recordings inside the recorder's RECORDER folder are queued and delivered.
#include <vector>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

bool validRelativePath(std::string_view path) {
  if (path.empty() || !base::ValidUTF8(path) || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (std::string_view part : splitPath(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

bool InRecorder(std::string_view path) {
  if (!validRelativePath(path) || path.find(':') != std::string_view::npos) return false;
  auto parts = splitPath(path);
  return parts.size() >= 2 && base::json::EqualFold(parts[0], "RECORDER");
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
