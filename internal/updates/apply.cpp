/*
 * Hands an update over to a helper process. The running executable is copied into the plan's stage
 * folder, the plan is written beside it as JSON, and the copy is started with --finish-update and
 * the path of that task file. The launcher then polls until the helper creates the ready entry,
 * the helper exits, or the limit passes. A detached thread waits on the process and reports its
 * end through a shared Outcome, which the polling loop reads under the same mutex.
 */
#include "internal/updates/apply.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/process.h"

namespace corvellan::updates {

namespace {

// The interval between checks for the ready entry; a limit of 1 s allows at most 20 of them.
constexpr std::chrono::milliseconds kTick{50};

// The helper's end as the waiting thread reports it: room for one value.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> ended;
};

}  // namespace

base::json::Value planValue(const Plan& p) {
  base::json::Value v = base::json::Value::object();
  v["envelope"] = envelopeValue(p.Envelope);
  v["current"] = p.Current;
  v["platform"] = p.Platform;
  v["installer"] = p.Installer;
  v["target"] = p.Target;
  v["parentPid"] = p.ParentPid;
  v["args"] = p.Args;
  v["result"] = p.Result;
  v["stage"] = p.Stage;
  return v;
}

// Copies in 32 KiB chunks and syncs before closing, so all the bytes are written out before the
// copy is started. Mode 0700 lets the owner run it.
base::Error copyFile(const std::string& source, const std::string& destination, base::FileSystem& fs) {
  using base::OpenFlags;
  auto in = fs.Open(source, OpenFlags::kRead);
  if (!in.ok()) return in.error();
  auto out = fs.Open(destination, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kTruncate, 0700);
  if (!out.ok()) return out.error();
  char buffer[32 * 1024];
  while (true) {
    auto n = in->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (base::Error err = fs.Write(*out, std::string_view(buffer, *n))) return err;
  }
  if (base::Error err = fs.Sync(*out)) return err;
  return out->Close();
}

base::Error LaunchHelper(const Plan& plan, std::chrono::milliseconds limit, const std::string& executable,
                         base::FileSystem& fs, base::Clock& clock) {
  std::string self = executable.empty() ? base::ExecutablePath() : executable;
  if (self.empty()) return base::Error::New("cannot find the running executable");
  const std::string helper = base::JoinPath(plan.Stage, kHelperName);
  if (base::Error err = copyFile(self, helper, fs)) return err;
  const std::string task = base::JoinPath(plan.Stage, kTaskName);
  {
    using base::OpenFlags;
    // 0600 keeps the plan, with its arguments and paths, readable only by its owner.
    auto file = fs.Open(task, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kTruncate, 0600);
    if (!file.ok()) return file.error();
    if (base::Error err = fs.Write(*file, base::json::Encode(planValue(plan)))) return err;
    if (base::Error err = file->Close()) return err;
  }
  base::ProcessOptions options;
  options.path = helper;
  options.args = {"--finish-update", task};
  auto child = base::StartProcess(options);
  if (!child.ok()) return child.error();

  // The waiting thread outlives a confirmed hand-off: it keeps only shared state, never this frame.
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, process = *child] {
      base::Error err = process->Wait();
      std::lock_guard<std::mutex> lock(outcome->mu);
      outcome->ended = std::move(err);
      outcome->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Without the waiting thread nobody would notice the helper's end: it must not outlive the failure.
    (*child)->Kill();
    base::Ignore((*child)->Wait(), "only reaps the helper just killed; the start failure is what is reported");
    return base::Error::New(std::string("start helper wait: ") + e.what());
  }

  const std::string ready = base::JoinPath(plan.Stage, kReadyName);
  const auto deadline = clock.SteadyNow() + limit;
  auto nextTick = clock.SteadyNow() + kTick;
  std::unique_lock<std::mutex> lock(outcome->mu);
  while (true) {
    // Sleeps until the next poll or the deadline, whichever comes first, unless the helper has
    // already ended; a notification from the waiting thread cuts the sleep short.
    if (!outcome->ended) clock.WaitUntil(lock, outcome->cv, std::min(nextTick, deadline));
    if (outcome->ended) {
      // The helper ended before any ready entry was seen. A failed wait is passed on as it is, and
      // a clean exit still counts as a failure.
      if (*outcome->ended) return *outcome->ended;
      return base::Error::New("helper exited before handoff");
    }
    auto now = clock.SteadyNow();
    if (now >= nextTick) {
      // Any kind of entry confirms: the helper decides what it writes.
      if (fs.Exists(ready)) return base::Error();
      nextTick += kTick;
    }
    // After the kill, the loop waits for the waiting thread to report, so the helper has been
    // reaped before the timeout is returned.
    if (now >= deadline) {
      (*child)->Kill();
      outcome->cv.wait(lock, [&] { return outcome->ended.has_value(); });
      return base::Error::New("helper handoff timed out");
    }
  }
}

}  // namespace corvellan::updates
