// The update manager: the state behind the panel's update card, the check against the distribution, and
// the installation run (freeze the engine, download and verify, hand off to the helper, stop).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/updates/apply.h"
#include "internal/updates/updates.h"

namespace corvellan::updates {

// What the panel shows about updates.
struct State {
  bool Available = false;
  bool Supported = false;
  std::string Version;
  std::string Url;
  std::string Phase;  // "idle", "checking", "downloading", "installing" or "error"; empty reads "idle"
  int Percent = 0;
  std::string Message;
};

// The panel's JSON form: available, supported, version, url, phase, percent, message; version, url and
// message are left out when empty.
base::json::Value stateValue(const State& state);

class Manager {
 public:
  Manager() = default;
  // Waits for a run in progress (bounded by its own time limit and by Context) and for a pending stop.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set before the first call, never changed afterwards.
  updates::Verifier Verifier;
  std::string Current;  // version of the running program
  std::string Platform;  // empty: this build's own key
  std::string Dir;  // the data directory
  std::string Target;  // the running executable
  std::vector<std::string> RestartArgs;
  base::Context Context = base::Context::Background();
  std::function<base::Error()> Freeze;  // close the engine's update gate
  std::function<void()> Thaw;  // open it again
  std::function<void()> Stop;  // stop the application
  std::function<bool()> Supported;  // runs under the manager's lock: must not call back into it
  std::function<base::Error(const Plan&)> Launch;  // absent: LaunchHelper
  std::function<void(const std::string& kind)> Record;  // a diagnostics event of operation "app_update"
  // The stage folders, the result file and the helper's copy; and the stop's delay and the hand-off's
  // limit. Both outlive the manager.
  base::FileSystem* FS = &base::RealFileSystem();
  base::Clock* TimeSource = &base::RealClock();

  updates::State State() const;
  // Asks the distribution what it publishes (only for a "windows/" key; otherwise answers at once).
  base::Result<updates::State> Check(const base::Context& ctx);
  // Starts an installation run on a thread of its own.
  base::Error Start();
  // Reads the result file the helper left and removes it.
  void ReadResult();

  // The platform key in use: Platform, or this build's own.
  std::string platform() const;

 private:
  bool supportedLocked() const;
  updates::State stateLocked() const;
  void change(const std::function<void(updates::State&)>& fn);
  void download();
  void record(const std::string& kind) const;

  mutable std::mutex mu;
  updates::State state;
  bool busy = false;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
};

// This build's own platform key, "linux/amd64" or "linux/arm64".
std::string OwnPlatform();

// Removes the stage folders under "updates" in `dir` whose helper left a regular file "complete"; never
// follows a link. Errors are ignored.
void CleanCompleted(const std::string& dir, base::FileSystem& fs = base::RealFileSystem());

// The arguments for the restarted program: `args` without port, update-ready and no-browser options, then
// "--port", `port` and "--no-browser=false".
std::vector<std::string> RestartArguments(const std::vector<std::string>& args, int port);

}  // namespace corvellan::updates
