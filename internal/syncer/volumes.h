// Mounted volumes, and the entries of the recorder picker built from them.
#pragma once

#include <string>
#include <vector>

namespace corvellan::syncer {

struct DeviceChoice {
  std::string Root;
  std::string Label;
  bool Suggested = false;
};

// The mounted volumes as absolute paths, sorted in byte order. A folder that cannot be listed is not an
// error: what was read (possibly nothing) is used.
std::vector<std::string> Volumes();

// The folders whose entries are the mounted volumes on this platform.
std::vector<std::string> volumeFolders();
// Points the listing at other folders (tests); an empty list restores the platform's folders.
void SetVolumeFolders(std::vector<std::string> folders);

std::vector<DeviceChoice> DeviceChoices();
DeviceChoice deviceChoice(const std::string& root, const std::string& name);

}  // namespace corvellan::syncer
