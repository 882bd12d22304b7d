// The engine: finds the registered recorder, runs passes over it (backup, site checks, scan, names,
// podcasts), delivers the queue one job at a time, and publishes what it is doing for the panel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/diagnostics/log.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/scan.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

// The live status record the panel shows.
struct Activity {
  bool Connected = false;
  bool Copying = false;
  bool SafeToEject = false;
  std::string File;
  int64_t Found = 0;
  std::string Error;
  base::Time LastScan;
  bool Uploading = false;
  std::string NamesWarning;
  bool Downloading = false;
  int64_t PodcastsSelected = 0;
  int64_t PodcastsReady = 0;
  std::string PodcastsFolder;
  std::string PodcastsWarning;
  int64_t BackupFiles = 0;
  int64_t BackupBytes = 0;
  base::Time BackupAt;
  bool ReadOnly = false;
};

// The record's JSON members in their order, for the panel.
base::json::Value activityValue(const Activity& activity);

class Engine;
std::shared_ptr<Engine> NewEngine(std::shared_ptr<Store> store, std::shared_ptr<Rclone> remote);

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Set by the shell before Run starts, never changed afterwards.
  std::shared_ptr<diagnostics::Log> Diagnostics;
  std::shared_ptr<syncer::Store> Store;
  std::shared_ptr<Rclone> Remote;
  std::function<void(const std::string& title, const std::string& body)> Notify;
  std::function<void()> OnAttach;

  syncer::Activity Activity() const;
  // The mount path of the registered recorder, or empty.
  std::string Root() const;
  // The device loop; returns when `ctx` ends and the upload loop has ended.
  void Run(const base::Context& ctx);

  // Configuration and commands.
  Error Configure(const std::string& root, const std::string& name, const std::string& destination);
  Error Retry();
  void Audit();
  Error ResolveNames(const std::string& preference);
  Error EnablePersonalBackup(const std::string& dir);

  // The update gate.
  Error BeginUpdate();
  void EndUpdate();
  bool Updating() const;

  // Asks the device loop for a pass now; at most one request is kept.
  void Wake();

 private:
  friend std::shared_ptr<Engine> NewEngine(std::shared_ptr<syncer::Store> store, std::shared_ptr<Rclone> remote);
  Engine() = default;

  void change(const std::function<void(syncer::Activity&)>& fn);
  void notify(const std::string& title, const std::string& body);
  void record(const char* operation, const char* kind);
  int pending() const;
  void uploadLoop(const base::Context& ctx);

  // One pass over the recorder at `root`; `destination` is the configured destination.
  void pass(const base::Context& ctx, const std::string& root, const std::string& destination, ScanCache& seen,
            bool earlierSafe);
  // Waits for the first of a wake-up, a tick or the end of `ctx`, and says which it was.
  enum class Woken { kWake, kTick, kDone };
  Woken wait(const base::Context& ctx, base::Clock::Steady::time_point& nextTick);
  // Waits `d` on the store's clock; true when `ctx` ended first.
  bool pause(const base::Context& ctx, base::Clock::Steady::duration d);

  mutable std::mutex mu;  // the status lock: activity, thorough, namePreference, updating
  std::mutex scanMu;      // the scan lock: held by a pass, Configure, BeginUpdate's checks
  syncer::Activity activity;
  bool thorough = false;
  std::string namePreference;
  bool updating = false;

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wakePending_ = false;

  std::mutex pauseMu_;
  std::condition_variable pauseCv_;
};

}  // namespace corvellan::syncer
