// The program's thin layer over the desktop: open a folder or a page, show a notification, read the
// installation profile beside the executable, name the default personal archive folder, and write or remove
// the program's own login item. No state; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace corvellan::desktop {

// The text that marks a login item file as the program's own; a file without it is never changed.
inline constexpr std::string_view kStartupMarker = "Corvellan managed startup";
inline constexpr std::string_view kStartupLabel = "com.corvellan.app";

// The user's home folder joined with "Music" and "Corvellan"; fails when the home folder is unknown.
base::Result<std::string> PersonalArchiveDir();

// The user's configuration folder, under which the data directory lives; fails when it cannot be told.
base::Result<std::string> ConfigDir();

// Starts the desktop's opener with the one argument and returns once it started; a background thread
// collects its exit. Fails only when the opener cannot be started.
base::Error OpenFolder(const std::string& path);
base::Error OpenBrowser(const std::string& address);

// Shows a notification in the background and returns at once; the notifier is killed after 12 seconds of
// `clock` and every outcome is ignored. The clock must outlive the notifier.
void Notify(const std::string& title, const std::string& message, base::Clock& clock = base::RealClock());

// The installation profile "launch.ini" beside the running executable. keepRecordings counts only together
// with personal; every problem reads as no profile.
struct Profile {
  bool personal = false;
  bool keepRecordings = false;
};
Profile InstalledProfile(base::FileSystem& fs = base::RealFileSystem());
// The profile of a given launch.ini text, for tests and for InstalledProfile.
Profile ParseProfile(std::string_view text);

// The login item's path; fails when the home folder is unknown.
base::Result<std::string> StartupPath();
// True when the login item file can be read and carries the marker.
bool StartupEnabled(base::FileSystem& fs = base::RealFileSystem());
// Writes (enabled) or removes the managed login item; a file there without the marker is left untouched
// and the call fails.
base::Error SetStartup(bool enabled, const std::string& dataDir, const std::vector<std::string>& extra,
                       base::FileSystem& fs = base::RealFileSystem());
// The login item text: "darwin" gives a property list, "windows" a script-host script, any other key a
// desktop entry. The program started is `executable --no-browser --data-dir <dataDir> <extra...>`.
std::string StartupContent(std::string_view platform, const std::string& executable, const std::string& dataDir,
                           const std::vector<std::string>& extra);

}  // namespace corvellan::desktop
