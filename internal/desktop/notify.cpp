#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/platform.h"

namespace corvellan::desktop {

namespace {
// A notifier that hangs (no notification daemon answering) is killed after this long.
constexpr std::chrono::seconds kNotifyLimit{12};
}  // namespace

void Notify(const std::string& title, const std::string& message) {
  std::vector<std::string> command = platform::NotifyCommand(title, message);
  std::thread([command = std::move(command)] {
    std::string path = base::LookPath(command[0]);
    if (path.empty()) return;
    base::ProcessOptions options;
    options.path = path;
    options.args.assign(command.begin() + 1, command.end());
    // The title and message are arguments, never parsed as script or shell text. Every outcome is ignored.
    (void)base::RunProcess(base::Context::Background().WithTimeout(kNotifyLimit), options);
  }).detach();
}

}  // namespace corvellan::desktop
