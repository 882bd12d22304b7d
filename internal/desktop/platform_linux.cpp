// The Linux desktop: xdg-open opens folders and pages, notify-send shows notifications, and the login item
// is an XDG autostart entry in the user's configuration folder.
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/desktop/platform.h"

namespace corvellan::desktop::platform {

const char* const kOpener = "xdg-open";
// Any key other than "darwin" and "windows" gives the desktop-entry form.
const char* const kStartupKey = "linux";

std::vector<std::string> NotifyCommand(const std::string& title, const std::string& message) {
  // "--" keeps a title that begins with a dash from being read as an option.
  return {"notify-send", "--", title, message};
}

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error::New("a variável HOME não está definida");
  return std::string(home);
}

base::Result<std::string> ConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Error::New("as variáveis XDG_CONFIG_HOME e HOME não estão definidas");
  }
  return base::JoinPath(home, ".config");
}

base::Result<std::string> StartupPath() {
  auto config = ConfigDir();
  if (!config.ok()) return config.error();
  return base::JoinPath(base::JoinPath(*config, "autostart"), "com.corvellan.app.desktop");
}

base::Result<std::string> Executable() {
  // The kernel reports /proc/self/exe with every symbolic link resolved.
  std::string path = base::ExecutablePath();
  if (path.empty()) return base::Error::New("não foi possível localizar o executável");
  return path;
}

}  // namespace corvellan::desktop::platform
