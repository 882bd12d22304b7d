// Desktop automounters on Linux mount removable media under /media/<user>/<label> (udisks2 on most
// distributions) or /run/media/<user>/<label> (udisks2 with the newer layout); both are listed.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "internal/base/files.h"
#include "internal/syncer/volumes.h"

namespace corvellan::syncer {

namespace {

std::mutex overrideMu;
std::vector<std::string> overrideFolders;

std::string userName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) return pw.pw_name;
  return "";
}

}  // namespace

std::vector<std::string> volumeFolders() {
  {
    std::lock_guard lock(overrideMu);
    if (!overrideFolders.empty()) return overrideFolders;
  }
  std::string user = userName();
  if (user.empty()) return {};
  return {"/media/" + user, "/run/media/" + user};
}

void SetVolumeFolders(std::vector<std::string> folders) {
  std::lock_guard lock(overrideMu);
  overrideFolders = std::move(folders);
}

std::vector<std::string> Volumes() {
  std::vector<std::string> out;
  for (const std::string& folder : volumeFolders()) {
    auto entries = base::ReadDir(folder);
    if (!entries.ok()) continue;
    for (const auto& entry : *entries) out.push_back(base::JoinPath(folder, entry.name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvellan::syncer
