#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/thread.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/platform.h"

namespace corvellan::desktop {

namespace {

// Starts the opener with the one argument; a detached thread waits for it, whatever it does.
base::Error open(const std::string& argument) {
  std::string path = base::LookPath(platform::kOpener);
  if (path.empty()) {
    return base::Error::New(std::string("não foi possível iniciar ") + platform::kOpener +
                            ": programa não encontrado no PATH");
  }
  base::ProcessOptions options;
  options.path = path;
  options.args = {argument};
  auto child = base::StartProcess(options);
  if (!child.ok()) return child.error();
  // Without a thread to reap it, the opener stays a zombie until the program ends; it was started all the same.
  base::StartDetached([child = *child] {
    base::Ignore(child->Wait(), "only reaps the opener; whether it showed the folder is its own business");
  });
  return {};
}

}  // namespace

base::Result<std::string> PersonalArchiveDir() {
  auto home = platform::HomeDir();
  if (!home.ok()) return home.error();
  return base::JoinPath(base::JoinPath(*home, "Music"), "Corvellan");
}

base::Result<std::string> ConfigDir() { return platform::ConfigDir(); }

base::Error OpenFolder(const std::string& path) { return open(path); }
base::Error OpenBrowser(const std::string& address) { return open(address); }

}  // namespace corvellan::desktop
