/*
 * Runs two loops over one engine: Run's device loop, which looks for the registered recorder at
 * each tick or wake-up and runs a pass over it, and uploadLoop on its own thread, which hands one
 * due job at a time to ProcessOne. A pass does a backup, the site checks, the scan, name
 * reconciliation, podcasts and a second backup. Both loops publish into the Activity record under
 * mu, which the panel reads through Activity and activityValue. scanMu keeps a pass, Configure and
 * BeginUpdate apart, and the updating flag holds back new passes and uploads. Commands change the
 * store or a flag and call Wake, so the device loop runs its next round at once.
 */
#include "internal/syncer/engine.h"

#include <chrono>
#include <thread>

#include "internal/base/files.h"
#include "internal/syncer/backup.h"
#include "internal/syncer/podcasts.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_names.h"
#include "internal/syncer/volumes.h"

namespace corvellan::syncer {

namespace {

using namespace std::chrono_literals;
using Clock = base::Clock::Steady;

// How often the device loop looks for the recorder when nothing wakes it, so an unplugged recorder
// shows as disconnected within about one tick.
constexpr auto kTick = 3s;
// On an unchanged root and key, a pass repeats only once more than this has passed since the last
// one ended, which with 3 s ticks is at the first tick after 30 s.
constexpr auto kPassInterval = 30s;
// Bounds the site's name reconciliation inside a pass, which holds the scan lock meanwhile.
constexpr auto kNamesLimit = 15s;
constexpr auto kUploadCycle = 1s;

bool siteDestination(const std::string& destination) { return destination.rfind("site:", 0) == 0; }

}  // namespace

// Optional text members are left out when empty, while both times always go through Format, so a
// zero BackupAt still appears as a formatted value.
base::json::Value activityValue(const Activity& a) {
  base::json::Value v = base::json::Value::object();
  v["connected"] = a.Connected;
  v["copying"] = a.Copying;
  v["safeToEject"] = a.SafeToEject;
  v["file"] = a.File;
  v["found"] = a.Found;
  if (!a.Error.empty()) v["error"] = a.Error;
  v["lastScan"] = a.LastScan.Format();
  v["uploading"] = a.Uploading;
  if (!a.NamesWarning.empty()) v["namesWarning"] = a.NamesWarning;
  v["downloading"] = a.Downloading;
  v["podcastsSelected"] = a.PodcastsSelected;
  v["podcastsReady"] = a.PodcastsReady;
  if (!a.PodcastsFolder.empty()) v["podcastsFolder"] = a.PodcastsFolder;
  if (!a.PodcastsWarning.empty()) v["podcastsWarning"] = a.PodcastsWarning;
  v["backupFiles"] = a.BackupFiles;
  v["backupBytes"] = a.BackupBytes;
  v["backupAt"] = a.BackupAt.Format();
  v["readOnly"] = a.ReadOnly;
  return v;
}

// The constructor is private, so every engine is made here and owned by a shared_ptr; the hooks
// are left for the caller to set.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<syncer::Store> store, std::shared_ptr<Rclone> remote) {
  std::shared_ptr<Engine> engine(new Engine());
  engine->Store = std::move(store);
  engine->Remote = std::move(remote);
  return engine;
}

// Returns a copy taken under mu, so a reader never sees a record half written by change.
Activity Engine::Activity() const {
  std::lock_guard lock(mu);
  return activity;
}

// fn runs with mu held, and mu is not recursive: fn must not call Activity, change or Updating.
void Engine::change(const std::function<void(syncer::Activity&)>& fn) {
  std::lock_guard lock(mu);
  fn(activity);
}

void Engine::notify(const std::string& title, const std::string& body) {
  if (Notify) Notify(title, body);
}

void Engine::record(const char* operation, const char* kind) {
  diagnostics::Event event;
  event.operation = operation;
  event.kind = kind;
  diagnostics::Record(Diagnostics, event);
}

// The last known mount path is tried first, then every current volume, so a recorder mounted again
// under another name is still found by its marker ID.
std::string Engine::Root() const {
  Config config = Store->Snapshot().config;
  if (config.recorderId.empty()) return "";
  std::vector<std::string> candidates{config.lastRoot};
  for (std::string& volume : Volumes()) candidates.push_back(std::move(volume));
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    auto marker = ReadMarker(candidate);
    if (marker.ok() && marker->ID == config.recorderId) return candidate;
  }
  return "";
}

void Engine::Wake() {
  {
    // The flag is set under wakeMu_ so a waiter that has just checked it cannot miss the
    // notification; several calls before the loop wakes collapse into one.
    std::lock_guard lock(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_all();
}

Engine::Woken Engine::wait(const base::Context& ctx, Clock::time_point& nextTick) {
  // The context's end must interrupt the wait at once, not at the next tick.
  auto subscription = ctx.OnCancel([this] {
    std::lock_guard lock(wakeMu_);
    wakeCv_.notify_all();
  });
  base::Clock& clock = Store->TimeSource();
  std::unique_lock lock(wakeMu_);
  for (;;) {
    if (ctx.Done()) return Woken::kDone;
    if (wakePending_) {
      wakePending_ = false;
      return Woken::kWake;
    }
    auto now = clock.SteadyNow();
    // Example: with nextTick at 10 s and now at 17 s, nextTick moves to 13, 16, then 19 s, and a
    // single tick is reported.
    if (now >= nextTick) {
      // One pending tick at most: ticks missed during a long pass are not made up.
      while (nextTick <= now) nextTick += kTick;
      return Woken::kTick;
    }
    auto until = nextTick;
    // The context's deadline is on the system's steady clock; what remains of it is measured on ours.
    if (auto remaining = ctx.Remaining(); remaining && now + *remaining < until) until = now + *remaining;
    // Early returns are harmless: each round checks the end, a wake-up and the tick again.
    clock.WaitUntil(lock, wakeCv_, until);
  }
}

void Engine::Run(const base::Context& ctx) {
  // ctx is captured by value and the thread is joined at the end, so Run returns only after both
  // loops have stopped.
  std::thread uploads([this, ctx] { uploadLoop(ctx); });
  ScanCache seen;
  std::string prevRoot, prevKey;
  std::optional<Clock::time_point> lastScan;
  base::Clock& clock = Store->TimeSource();
  auto nextTick = clock.SteadyNow() + kTick;

  // A wake-up empties the scan cache and forgets the last scan time, so the next round is due at
  // once and looks at every file again.
  auto waitNext = [&]() {
    switch (wait(ctx, nextTick)) {
      case Woken::kDone: return false;
      case Woken::kWake:
        seen.clear();
        lastScan.reset();
        return true;
      case Woken::kTick: return true;
    }
    return true;
  };

  for (;;) {
    if (ctx.Done()) break;
    if (Updating()) {
      // The gate is closed: wait without touching the loop's state.
      auto held = wait(ctx, nextTick);
      if (held == Woken::kDone) break;
      continue;
    }
    // Root and config are read afresh each round, so a Configure takes effect at the next one.
    const std::string root = Root();
    const Config config = Store->Snapshot().config;
    if (root.empty()) {
      seen.clear();
      change([](syncer::Activity& a) {
        a.Connected = false;
        a.Copying = false;
        a.SafeToEject = false;
        a.Downloading = false;
        a.File.clear();
        a.Error.clear();
      });
      // With prevRoot cleared, the next attach counts as a new root: OnAttach fires and a pass
      // runs at once.
      prevRoot.clear();
      if (!waitNext()) break;
      continue;
    }
    const std::string key = config.recorderId + config.destination;
    // Example: same root and key with the last pass ending 20 s ago is not due; 31 s ago it is.
    bool due = root != prevRoot || key != prevKey || !lastScan || clock.SteadyNow() - *lastScan > kPassInterval;
    if (!due) {
      if (!waitNext()) break;
      continue;
    }
    if (root != prevRoot && OnAttach) {
      OnAttach();
      notify("Corvellan · Gravador conectado", "Sincronizando. Mantenha o USB conectado até o aviso de ejeção.");
    }
    // Read before the record is reset below, so the pass can tell whether the recorder was already
    // safe to eject.
    const bool earlierSafe = Activity().SafeToEject;
    if (root != prevRoot || key != prevKey) seen.clear();
    {
      // BeginUpdate may close the gate between Updating() and this lock; checking again here keeps
      // a pass from starting under it.
      std::lock_guard lock(mu);
      if (updating) continue;  // abandoned: nothing of the loop's state moves
      activity.Connected = true;
      activity.Copying = true;
      activity.SafeToEject = false;
      activity.Error.clear();
    }
    pass(ctx, root, config.destination, seen, earlierSafe);
    // Set even after a failed pass, so a failure is retried after the interval or on a wake-up,
    // not at every tick.
    prevKey = key;
    lastScan = clock.SteadyNow();
    prevRoot = root;
    if (!waitNext()) break;
  }
  uploads.join();
}

void Engine::pass(const base::Context& ctx, const std::string& root, const std::string& destination,
                  ScanCache& seen, bool earlierSafe) {
  int64_t found = 0, staged = 0;
  Error passError, namesWarning, podcastsWarning;
  bool readOnly = false;
  PodcastResult podcasts;
  {
    // Held for all the work, so Configure and BeginUpdate, which use try_to_lock, fail at once,
    // and EnablePersonalBackup waits until the pass ends.
    std::lock_guard scanLock(scanMu);
    bool thoroughPass;
    {
      // Taken and cleared in one locked step, so an Audit arriving during this pass applies to the
      // next one.
      std::lock_guard lock(mu);
      thoroughPass = thorough;
      thorough = false;
    }
    if (thoroughPass) seen.clear();
    ScanFunc scanFunc = thoroughPass ? Scan : ScanQuick;

    // When BackupRecorder reports no folder, the backup counters in the record keep their earlier
    // values.
    auto backup = [&](bool thoroughBackup) -> Error {
      BackupResult result = BackupRecorder(ctx, *Store, root, thoroughBackup);
      if (result.error) return result.error;
      if (!result.folder.empty()) {
        change([&](syncer::Activity& a) {
          a.BackupFiles = result.files;
          a.BackupBytes = result.bytes;
          a.BackupAt = Store->TimeSource().Now();
        });
      }
      return {};
    };

    passError = backup(thoroughPass);
    // A "site:" destination with no site client is handled as a local one.
    const bool site = siteDestination(destination) && Remote->Site != nullptr;
    if (!passError && site) {
      if (!Remote->Site->Connected()) {
        passError = Error::New("autorize este computador no site antes de copiar as gravações");
      } else {
        // Read-only skips the scan but, unlike an error, lets the names and podcast steps run and
        // leaves the pass safe to eject.
        readOnly = !Remote->Site->UploadAllowed();
      }
    }
    if (!passError && !readOnly) {
      ScanResult scanned = scanFunc(ctx, *Store, root, seen, [this](const std::string& rel) {
        change([&](syncer::Activity& a) { a.File = rel; });
      });
      found = scanned.found;
      staged = scanned.staged;
      passError = scanned.error;
    }
    // One event covers a failure of the backup, the pairing check or the scan.
    if (passError) record("usb_scan", "filesystem");

    // Connected is asked again; if it has turned false since the first check, the names and
    // podcast steps are skipped without an error.
    if (!passError && site && Remote->Site->Connected()) {
      std::string preference;
      {
        std::lock_guard lock(mu);
        // Moved out and cleared, so the choice is used by one connected pass only; a pass that
        // stops earlier leaves it for a later one.
        preference = std::move(namePreference);
        namePreference.clear();
      }
      namesWarning = Remote->Site->ReconcileNames(ctx.WithTimeout(kNamesLimit), *Store, root, preference);
      // A names problem is only a warning and does not keep the pass from being safe to eject.
      if (namesWarning) record("name_sync", "unknown");
      change([](syncer::Activity& a) { a.Downloading = true; });
      auto synced = Remote->Site->SyncPodcasts(ctx, *Store, root, [this](const std::string& title) {
        change([&](syncer::Activity& a) { a.File = title; });
      });
      podcasts = synced.result;
      podcastsWarning = synced.error;
      // A quick second backup follows the podcast step; its error becomes the pass's error, while
      // names and podcast problems stay warnings.
      passError = backup(false);
    }
  }

  // Copying turns false in the same locked step that publishes the outcome, so a reader waiting
  // for !Copying sees the finished result.
  change([&](syncer::Activity& a) {
    a.Copying = false;
    a.File.clear();
    a.Found = found;
    a.Downloading = false;
    a.PodcastsSelected = podcasts.Selected;
    a.PodcastsReady = podcasts.Added + podcasts.Kept;
    a.PodcastsFolder = podcasts.Folder;
    a.PodcastsWarning = podcastsWarning.Message();
    a.ReadOnly = readOnly;
    a.LastScan = Store->TimeSource().Now();
    a.SafeToEject = passError.ok();
    a.NamesWarning = namesWarning.Message();
    // On success the error Run cleared before the pass stays empty.
    if (passError) a.Error = passError.Message();
  });

  // Example: found 1, staged 0, earlier safe gives no notice; the same pass after an unsafe state,
  // or with staged 1, notifies.
  if (!passError && found > 0 && (!earlierSafe || staged > 0)) {
    if (pending() > 0) {
      notify("Corvellan · Cópia local concluída", "Pode ejetar o gravador. O envio continuará em segundo plano.");
    } else {
      notify("Corvellan · Fila concluída",
             "Pode ejetar o gravador. Áudios removidos pelo administrador não são republicados.");
    }
  }
}

// Finished and out-of-scope jobs never count, so they neither hold back the empty-queue notice nor
// make a cycle due.
int Engine::pending() const {
  int count = 0;
  for (const Job& job : Store->Snapshot().jobs) {
    if (!job.Completed() && Store->InScope(job.path)) ++count;
  }
  return count;
}

void Engine::uploadLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    if (Store->Borrowed() && Store->CleanupPending()) {
      if (Store->CleanUploaded()) record("temporary_cleanup", "filesystem");
    }
    bool due = false;
    const base::Time now = Store->TimeSource().Now();
    const State snapshot = Store->Snapshot();
    // A connected site that refuses uploads from this computer holds back every job. Asked once a cycle
    // (each answer reads the credential store twice), and not at all for an empty queue.
    const bool gateClosed = !snapshot.jobs.empty() && Remote->Site && Remote->Site->Connected() &&
                            !Remote->Site->UploadAllowed();
    // Stops at the first job that is unfinished, in scope and past its nextAttempt; a job backed
    // off into the future is skipped, not waited for.
    for (const Job& job : snapshot.jobs) {
      if (gateClosed) break;
      if (job.Completed() || !Store->InScope(job.path) || now < job.nextAttempt) continue;
      due = true;
      break;
    }
    {
      std::lock_guard lock(mu);
      // Checked under mu together with setting Uploading, so BeginUpdate, which checks Uploading
      // under the same lock, either sees this upload or keeps it from starting.
      if (updating) due = false;
      if (due) activity.Uploading = true;
    }
    if (due) {
      QueueStep step = ProcessOne(ctx, *Store, *Remote);
      if (step.error) record("queue_upload", "unknown");
      change([](syncer::Activity& a) { a.Uploading = false; });
      // The empty queue is announced only after a successful step with nothing left and no pass
      // copying; a pass still copying gives its own notice.
      if (!step.error && pending() == 0 && !Activity().Copying) {
        notify("Corvellan · Fila concluída",
               "Envios concluídos. Áudios removidos pelo administrador foram omitidos; os originais foram "
               "preservados.");
      }
    }
    if (pause(ctx, kUploadCycle)) break;
  }
}

// Unlike wait there is no wake flag: only the end of ctx or the deadline ends it, and the deadline
// is cut short to what remains of ctx.
bool Engine::pause(const base::Context& ctx, Clock::duration d) {
  auto subscription = ctx.OnCancel([this] {
    std::lock_guard lock(pauseMu_);
    pauseCv_.notify_all();
  });
  base::Clock& clock = Store->TimeSource();
  const auto until = clock.SteadyNow() + d;
  std::unique_lock lock(pauseMu_);
  for (;;) {
    if (ctx.Done()) return true;
    const auto now = clock.SteadyNow();
    if (now >= until) return false;
    auto limit = until;
    if (auto remaining = ctx.Remaining(); remaining && now + *remaining < limit) limit = now + *remaining;
    clock.WaitUntil(lock, pauseCv_, limit);
  }
}

Error Engine::Configure(const std::string& root, const std::string& name, const std::string& destination) {
  if (Updating()) return Error::New("aguarde a atualização terminar");
  // try_to_lock makes a running pass refuse the change at once instead of waiting for it.
  std::unique_lock scanLock(scanMu, std::try_to_lock);
  if (!scanLock.owns_lock()) return Error::New("espere a cópia local terminar antes de mudar a configuração");
  // Every system call stops at a NUL byte while the checks below see the whole text: such a path would be
  // checked as one folder and used as another.
  if (root.empty() || root.find('\0') != std::string::npos) {
    return Error::New("informe onde o gravador está montado");
  }
  if (destination.find('\0') != std::string::npos) {
    return Error::New("gravador, fila e destino local precisam ser pastas separadas");
  }
  // The path is made absolute and its links resolved before the overlap checks, so a link into the
  // queue folder is caught.
  auto abs = base::AbsPath(root);
  if (!abs.ok()) return abs.error();
  auto real = Store->FS().RealPath(*abs);
  if (!real.ok()) return real.error();
  if (overlap(*real, Store->Dir())) {
    return Error::New("a pasta do gravador e a fila local precisam ficar separadas");
  }
  // The destination is only a folder for a local-only remote, so only then is it checked for
  // overlap.
  if (Remote->LocalOnly && (overlap(*real, destination) || overlap(Store->Dir(), destination))) {
    return Error::New("gravador, fila e destino local precisam ser pastas separadas");
  }
  const std::string recorderName = name.empty() ? kDefaultRecorderName : name;
  if (Activity().Copying) return Error::New("espere a cópia local terminar antes de mudar a configuração");
  if (auto info = Store->FS().Stat(*real); !info.ok()) return info.error();
  // A change of destination waits until no unfinished job names another destination; finished jobs
  // are ignored.
  for (const Job& job : Store->Snapshot().jobs) {
    if (!job.Completed() && job.destination != destination) {
      return Error::New("espere os envios pendentes antes de mudar o destino");
    }
  }
  auto marker = Register(*real, recorderName);
  if (!marker.ok()) return marker.error();
  Error err = Store->Update([&](State& state) {
    state.config.recorderId = marker->ID;
    // The stored name comes from the marker Register returns, not directly from the name given.
    state.config.recorderName = marker->Name;
    state.config.lastRoot = *real;
    state.config.destination = destination;
    return Error();
  });
  // Wakes the loop so the new key is picked up at once with an empty scan cache.
  if (!err) Wake();
  return err;
}

Error Engine::Retry() {
  Error err = Store->Update([](State& state) {
    // Only the back-off is reset; attempts and the last error stay.
    for (Job& job : state.jobs) job.nextAttempt = base::Time();
    return Error();
  });
  Wake();
  return err;
}

void Engine::Audit() {
  {
    std::lock_guard lock(mu);
    // The next pass empties the scan cache and uses the full scan.
    thorough = true;
  }
  Wake();
}

Error Engine::ResolveNames(const std::string& preference) {
  // The comparison is exact and case-sensitive: "Site" is refused.
  if (preference != "site" && preference != "recorder") {
    return Error::New("escolha os nomes do site ou do gravador");
  }
  {
    std::lock_guard lock(mu);
    namePreference = preference;
  }
  Wake();
  return {};
}

Error Engine::EnablePersonalBackup(const std::string& dir) {
  Error err;
  {
    // Waits for a running pass, so the archive never changes in the middle of one.
    std::lock_guard scanLock(scanMu);
    err = Store->SetPersonalArchive(dir);
  }
  if (!err) Wake();
  return err;
}

Error Engine::BeginUpdate() {
  std::unique_lock scanLock(scanMu, std::try_to_lock);
  if (!scanLock.owns_lock()) return Error::New("aguarde a cópia ou configuração terminar antes de atualizar");
  // The scan lock then the status lock, the same order as in pass: no pass or upload can start
  // between these checks and setting the flag.
  std::lock_guard lock(mu);
  if (updating) return Error::New("já há uma atualização em andamento");
  if (activity.Copying || activity.Uploading || activity.Downloading || Store->Pending() > 0 ||
      Store->CleanupPending()) {
    return Error::New("aguarde as cópias, os envios e a limpeza terminarem antes de atualizar");
  }
  updating = true;
  return {};
}

void Engine::EndUpdate() {
  {
    std::lock_guard lock(mu);
    updating = false;
  }
  // Wakes the loop, which had been waiting out the gate, so a pass follows at once.
  Wake();
}

bool Engine::Updating() const {
  std::lock_guard lock(mu);
  return updating;
}

}  // namespace corvellan::syncer
