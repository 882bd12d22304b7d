#include <chrono>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/thread.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/platform.h"

namespace corvellan::desktop {

namespace {
// A notifier that hangs (no notification daemon answering) is killed after this long.
constexpr std::chrono::seconds kNotifyLimit{12};
constexpr std::chrono::milliseconds kNotifyPoll{50};
}  // namespace

void Notify(const std::string& title, const std::string& message) {
  std::vector<std::string> command = platform::NotifyCommand(title, message);
  // Without a thread to run it on, the notification is simply not shown.
  base::StartDetached([command = std::move(command)] {
    std::string path = base::LookPath(command[0]);
    if (path.empty()) return;
    base::ProcessOptions options;
    options.path = path;
    options.args.assign(command.begin() + 1, command.end());
    // The title and message are arguments, never parsed as script or shell text. Every outcome is ignored.
    auto child = base::StartProcess(options);
    if (!child.ok()) return;
    // The limit is kept on the process itself, not on its output: a notifier that gave its streams away (or
    // left them to a helper it started) and then hangs is still killed on time.
    const auto deadline = std::chrono::steady_clock::now() + kNotifyLimit;
    while (!(*child)->TryWait()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        (*child)->Kill();
        break;
      }
      std::this_thread::sleep_for(kNotifyPoll);
    }
    base::Ignore((*child)->Wait(), "a notification that failed has nothing left to report");
  });
}

}  // namespace corvellan::desktop
