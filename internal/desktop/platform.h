// What differs from one desktop to another, all defined in the one platform file (platform_linux.cpp), so
// a port replaces only that file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace corvellan::desktop::platform {

// The program that opens a folder or a page with the user's default application.
extern const char* const kOpener;
// The program and its arguments that show one notification.
std::vector<std::string> NotifyCommand(const std::string& title, const std::string& message);
// The platform key of the login item text this platform uses (see StartupContent).
extern const char* const kStartupKey;
// The login item's path.
base::Result<std::string> StartupPath();
// The user's configuration folder.
base::Result<std::string> ConfigDir();
// The user's home folder; fails when it is not set.
base::Result<std::string> HomeDir();
// The running executable's path as the system reports it.
base::Result<std::string> Executable();

}  // namespace corvellan::desktop::platform
