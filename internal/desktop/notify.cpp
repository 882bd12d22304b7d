#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

void Notify(const std::string& title, const std::string& message, base::Clock& clock) {
  std::vector<std::string> command = platform::NotifyCommand(title, message);
  // Without a thread to run it on, the notification is simply not shown.
  base::StartDetached([command = std::move(command), &clock] {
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
    const auto deadline = clock.SteadyNow() + kNotifyLimit;
    // Nothing notifies this wait: it only paces the polls of the process.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    while (!(*child)->TryWait()) {
      const auto now = clock.SteadyNow();
      if (now >= deadline) {
        (*child)->Kill();
        break;
      }
      clock.WaitUntil(lock, cv, std::min(deadline, now + kNotifyPoll));
    }
    base::Ignore((*child)->Wait(), "a notification that failed has nothing left to report");
  });
}

}  // namespace corvellan::desktop
