#include "internal/syncer/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/backup.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/testing/fake_site_names.h"
#include "internal/syncer/testing/jobs.h"
#include "internal/syncer/testing/site_fixture.h"
#include "internal/syncer/volumes.h"

namespace corvellan::syncer {
namespace {

using base::TempDir;
using base::WriteTestFile;
using namespace std::chrono_literals;

// A data directory, a mounted recorder with one recording, a local destination and an engine over them.
struct EngineFixture {
  TempDir dir;
  std::string data = dir.Join("data");
  std::string media = dir.Join("media");
  std::string root = dir.Join("media/WS-883");
  std::string dest = dir.Join("destino");
  // The engine's ticks, cycles and back-offs run on this clock: the waits below move it with real time, and
  // Elapse moves it through idle seconds at once.
  base::FakeClock clock{base::Time::Now()};
  std::shared_ptr<Store> store = *OpenStore(data, base::RealFileSystem(), clock);
  std::shared_ptr<Rclone> remote = std::make_shared<Rclone>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<diagnostics::Log> log = diagnostics::Log::New("test", "");

  std::mutex mu;
  std::vector<std::string> titles;
  std::atomic<int> attaches{0};

  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner;

  EngineFixture() {
    SetVolumeFolders({media});
    WriteTestFile(root + "/RECORDER/FOLDER_A/aula.MP3", "gravação da aula");
    // Old enough that the scan does not take it for a recording still in progress.
    EXPECT_TRUE(base::SetModTime(root + "/RECORDER/FOLDER_A/aula.MP3", 1700000000, 0).ok());
    EXPECT_TRUE(base::MkdirAll(dest, 0700).ok());
    EXPECT_TRUE(store->Update([](State& s) {
                       s.config.recorderOnly = true;
                       return Error();
                     })
                    .ok());
    auto rclone = FindRclone();
    remote->Binary = rclone.ok() ? *rclone : "";
    remote->Dir = data;
    remote->LocalOnly = true;
    engine = NewEngine(store, remote);
    engine->Diagnostics = log;
    engine->Notify = [this](const std::string& title, const std::string&) {
      std::lock_guard lock(mu);
      titles.push_back(title);
    };
    engine->OnAttach = [this] { ++attaches; };
  }
  ~EngineFixture() {
    Stop();
    SetVolumeFolders({});
  }
  void Start() {
    runner = std::thread([this] { engine->Run(ctx); });
  }
  void Stop() {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }
  std::vector<std::string> Titles() {
    std::lock_guard lock(mu);
    return titles;
  }
  // Polls `ready` every 20 ms of real time for up to `limit`, moving the engine's clock by `pace` at each
  // poll: at the default pace its time runs as fast as real time, at a larger one it goes through the
  // seconds the loops only wait out (a tick, an upload cycle) in a fraction of that.
  bool WaitFor(const std::function<bool()>& ready, std::chrono::seconds limit = 30s,
               std::chrono::milliseconds pace = 20ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(20ms);
      clock.Advance(pace);
    }
    return ready();
  }
  // True once both loops wait on the engine's clock: the device loop between passes with no wake-up
  // pending (a pending one is taken without waiting), the upload loop between cycles.
  bool WaitIdle() {
    return WaitFor([&] { return clock.Waiters() == 2; });
  }
  // Lets `d` pass on the engine's clock in steps, giving its loops a moment of real time after each.
  void Elapse(std::chrono::milliseconds d) {
    for (auto passed = 0ms; passed < d; passed += 100ms) {
      clock.Advance(100ms);
      std::this_thread::sleep_for(5ms);
    }
  }
  // Registers the recorder through the store alone, so that no wake-up is pending when the loop starts and
  // every later pass is one the test asked for.
  void RegisterQuietly(const std::string& destination) {
    auto marker = Register(root, "Gravador");
    ASSERT_TRUE(marker.ok()) << marker.error().Message();
    ASSERT_TRUE(store->Update([&](State& s) {
                       s.config.recorderId = marker->ID;
                       s.config.recorderName = marker->Name;
                       s.config.lastRoot = *base::RealPath(root);
                       s.config.destination = destination;
                       return Error();
                     })
                    .ok());
  }
  // The record once a pass that ended after `before` has been published and no other is running: a record
  // read while a pass runs shows that pass's cleared error and safe state, not an outcome.
  bool PassAfter(base::Time before, Activity& out) {
    bool seen = WaitFor([&] {
      out = engine->Activity();
      return !out.Copying && !out.LastScan.IsZero() && out.LastScan != before;
    });
    // The engine's clock stands still between the waits: without this step a pass the test asks for next
    // could end at the same instant as this one and never be told apart from it.
    clock.Advance(1ms);
    return seen;
  }
  bool HasEvent(const std::string& operation, const std::string& kind) {
    for (const auto& e : log->Snapshot().events) {
      if (e.operation == operation && e.kind == kind) return true;
    }
    return false;
  }
  size_t CountEvents(const std::string& operation) {
    size_t n = 0;
    for (const auto& e : log->Snapshot().events) n += e.operation == operation;
    return n;
  }
  // Appends `job` to the queue; an unfinished one gets its blob, holding `content`.
  void Enqueue(const Job& job, const std::string& content) {
    if (!job.Completed()) WriteTestFile(store->Blob(job.sha256), content);
    ASSERT_TRUE(store->Update([&](State& s) {
                       s.jobs.push_back(job);
                       return Error();
                     })
                    .ok());
  }
  Job Find(const std::string& id) {
    for (const Job& job : store->Snapshot().jobs) {
      if (job.id == id) return job;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  bool Delivered(const Job& job) { return Find(job.id).status == kStatusUploaded; }
  size_t CountTitle(const std::string& title) {
    auto all = Titles();
    return static_cast<size_t>(std::count(all.begin(), all.end(), title));
  }
};

constexpr const char* kQueueDone = "Corvellan · Fila concluída";

// Holds a pass inside its personal backup, at the first file it copies, until opened; declared after the
// fixture, it opens on every way out of a test before the engine is stopped.
struct BackupGate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  BackupGate() {
    SetBackupCopyHookForTesting([this](const std::string&, int64_t) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
    });
  }
  bool WaitEntered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [this] { return entered; });
  }
  void Open() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  ~BackupGate() {
    Open();
    SetBackupCopyHookForTesting(nullptr);
  }
};

TEST(EngineTest, AttachedRecorderIsCopiedDeliveredAndAnnounced) {
  EngineFixture f;
  ASSERT_TRUE(f.engine->Configure(f.root, "", f.dest).ok());
  Config config = f.store->Snapshot().config;
  EXPECT_EQ(config.recorderName, kDefaultRecorderName);
  EXPECT_EQ(config.lastRoot, *base::RealPath(f.root));
  // The recorder shows up under another mount path than the one it was registered at.
  ASSERT_EQ(::rename(f.root.c_str(), (f.media + "/OUTRO").c_str()), 0);

  f.Start();
  Activity a;
  // The upload loop looked at the empty queue before the pass staged the recording; its next cycle, a
  // second later on the engine's clock, delivers it.
  ASSERT_TRUE(f.WaitFor(
      [&] {
        auto jobs = f.store->Snapshot().jobs;
        a = f.engine->Activity();
        return jobs.size() == 1 && jobs[0].status == kStatusUploaded && !a.Uploading && !a.Copying;
      },
      30s, 100ms))
      << f.engine->Activity().Error;
  EXPECT_EQ(base::ReadTestFile(f.dest + "/RECORDER/FOLDER_A/aula.MP3"), "gravação da aula");
  EXPECT_TRUE(a.Connected);
  EXPECT_TRUE(a.SafeToEject);
  EXPECT_EQ(a.Found, 1);
  EXPECT_EQ(a.Error, "");
  EXPECT_FALSE(a.LastScan.IsZero());
  EXPECT_EQ(f.engine->Root(), f.media + "/OUTRO");
  ASSERT_TRUE(f.WaitFor([&] { return f.Titles().size() >= 3; }));
  auto titles = f.Titles();
  EXPECT_EQ(titles[0], "Corvellan · Gravador conectado");
  EXPECT_EQ(f.attaches, 1);
  // The pass and the upload loop each announce the end of their part once.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Corvellan · Fila concluída"), titles.end());

  // Unplugged: noticed at the next tick.
  ASSERT_EQ(::rename((f.media + "/OUTRO").c_str(), (f.dir.path() + "/fora").c_str()), 0);
  ASSERT_TRUE(f.WaitFor([&] { return !f.engine->Activity().Connected; }, 10s, 200ms));
  EXPECT_FALSE(f.engine->Activity().SafeToEject);
  f.Stop();
}

TEST(EngineTest, SiteDestinationWithoutPairingStopsThePass) {
  EngineFixture f;
  fakesite::SiteFixture site;
  f.remote->Site = site.site;
  f.remote->LocalOnly = false;
  auto destination = site.site->Destination("Shiurim");
  ASSERT_TRUE(destination.ok());
  ASSERT_TRUE(f.engine->Configure(f.root, "Meu gravador", *destination).ok());
  f.Start();
  // The set-up's wake-up runs a second pass at once; only a published record is read.
  Activity a;
  ASSERT_TRUE(f.PassAfter(base::Time(), a));
  EXPECT_EQ(a.Error, "autorize este computador no site antes de copiar as gravações");
  EXPECT_FALSE(a.SafeToEject);
  EXPECT_EQ(a.Found, 0);
  EXPECT_TRUE(f.store->Snapshot().jobs.empty());
  EXPECT_TRUE(f.HasEvent("usb_scan", "filesystem"));
}

TEST(EngineTest, SiteThatRefusesUploadsHoldsBackEveryJob) {
  EngineFixture f;
  fakesite::SiteFixture site;
  site.fake.SetUploadAllowed(false);
  ASSERT_EQ(site.Pair(), "");
  ASSERT_TRUE(site.site->Connected());
  ASSERT_FALSE(site.site->UploadAllowed());
  f.remote->Site = site.site;
  // A pending job for the local destination, and no recorder: only the upload loop has work.
  Job job = testjobs::Make("RECORDER/x.MP3", "x", kStatusPending, f.dest);
  WriteTestFile(f.store->Blob(job.sha256), "x");
  ASSERT_TRUE(f.store->Update([&](State& s) {
                     s.jobs.push_back(job);
                     return Error();
                   })
                  .ok());
  f.Start();
  f.Elapse(2500ms);
  Job after = f.store->Snapshot().jobs[0];
  EXPECT_EQ(after.status, kStatusPending);
  EXPECT_EQ(after.attempts, 0);
  EXPECT_TRUE(after.nextAttempt.IsZero());
}

// A vault that counts its reads: each is a lookup in the system's credential store.
class CountingVault : public Vault {
 public:
  explicit CountingVault(std::shared_ptr<Vault> inner) : inner_(std::move(inner)) {}
  base::Error Check() override { return inner_->Check(); }
  base::Result<Credentials> Load() override {
    ++loads;
    return inner_->Load();
  }
  base::Error Save(const Credentials& c) override { return inner_->Save(c); }
  std::atomic<int> loads{0};

 private:
  std::shared_ptr<Vault> inner_;
};

TEST(EngineTest, IdleLoopAsksTheSiteGateOncePerCycle) {
  EngineFixture f;
  fakesite::SiteFixture site;
  ASSERT_EQ(site.Pair(), "");
  auto counting = std::make_shared<CountingVault>(site.vault);
  site.site->Vault = counting;
  ASSERT_TRUE(site.site->Connected());
  f.remote->Site = site.site;
  // A long history of delivered jobs and nothing to do: no recorder attached, nothing due.
  ASSERT_TRUE(f.store->Update([&](State& s) {
                     for (int i = 0; i < 200; ++i) {
                       s.jobs.push_back(testjobs::Make("RECORDER/" + std::to_string(i) + ".MP3",
                                                       std::to_string(i), kStatusUploaded, f.dest));
                     }
                     return Error();
                   })
                  .ok());
  counting->loads = 0;
  f.Start();
  f.Elapse(2500ms);
  f.Stop();
  // About three cycles, each asking whether the site is connected and allows uploads: two reads a cycle,
  // whatever the length of the queue.
  EXPECT_GE(counting->loads.load(), 2);
  EXPECT_LE(counting->loads.load(), 8);
}

TEST(EngineTest, ConfigureChecks) {
  EngineFixture f;
  EXPECT_EQ(f.engine->Configure("", "x", f.dest).Message(), "informe onde o gravador está montado");
  EXPECT_EQ(f.engine->Configure(f.data + "/blobs", "x", f.dest).Message(),
            "a pasta do gravador e a fila local precisam ficar separadas");
  EXPECT_EQ(f.engine->Configure(f.root, "x", f.root + "/copia").Message(),
            "gravador, fila e destino local precisam ser pastas separadas");
  EXPECT_TRUE(f.engine->Configure(f.dir.Join("nao-existe"), "x", f.dest).Has(ENOENT));
  // A NUL byte: the checks would see the whole text, every system call only what comes before it.
  const std::string nul(1, '\0');
  EXPECT_EQ(f.engine->Configure(f.root + nul + "/x", "x", f.dest).Message(), "informe onde o gravador está montado");
  EXPECT_EQ(f.engine->Configure(f.root, "x", f.root + nul + "/copia").Message(),
            "gravador, fila e destino local precisam ser pastas separadas");
  EXPECT_TRUE(f.store->Snapshot().config.recorderId.empty());
  EXPECT_FALSE(base::Exists(f.root + "/.corvellan.json"));

  // An existing marker's name wins over the name given.
  WriteTestFile(f.root + "/.corvellan.json", R"({"version":1,"id":")" + std::string(48, 'f') +
                                                 R"(","name":"Do marcador"})");
  ASSERT_TRUE(f.engine->Configure(f.root, "Digitado", f.dest).ok());
  EXPECT_EQ(f.store->Snapshot().config.recorderName, "Do marcador");
  EXPECT_EQ(f.store->Snapshot().config.recorderId, std::string(48, 'f'));

  // A pending job for another destination blocks a change of destination; a delivered one does not.
  Job done = testjobs::Make("RECORDER/a.MP3", "a", kStatusUploaded, f.dest);
  Job pending = testjobs::Make("RECORDER/b.MP3", "b", kStatusPending, f.dest);
  ASSERT_TRUE(f.store->Update([&](State& s) {
                     s.jobs = {done, pending};
                     return Error();
                   })
                  .ok());
  EXPECT_EQ(f.engine->Configure(f.root, "", f.dir.Join("novo")).Message(),
            "espere os envios pendentes antes de mudar o destino");
  EXPECT_TRUE(f.engine->Configure(f.root, "", f.dest).ok());

  ASSERT_TRUE(f.store->Update([&](State& s) {
                     s.jobs = {done};
                     return Error();
                   })
                  .ok());
  ASSERT_TRUE(f.engine->BeginUpdate().ok());
  EXPECT_EQ(f.engine->Configure(f.root, "", f.dest).Message(), "aguarde a atualização terminar");
  f.engine->EndUpdate();
}

TEST(EngineTest, UpdateGate) {
  EngineFixture f;
  ASSERT_TRUE(f.engine->BeginUpdate().ok());
  EXPECT_TRUE(f.engine->Updating());
  EXPECT_EQ(f.engine->BeginUpdate().Message(), "já há uma atualização em andamento");
  f.engine->EndUpdate();
  EXPECT_FALSE(f.engine->Updating());

  Job outside = testjobs::Make("MUSIC/a.MP3", "a", kStatusPending, f.dest);
  ASSERT_TRUE(f.store->Update([&](State& s) {
                     s.jobs = {outside};
                     return Error();
                   })
                  .ok());
  EXPECT_TRUE(f.engine->BeginUpdate().ok());  // out of scope: not counted
  f.engine->EndUpdate();

  Job inside = testjobs::Make("RECORDER/a.MP3", "a", kStatusPending, f.dest);
  ASSERT_TRUE(f.store->Update([&](State& s) {
                     s.jobs.push_back(inside);
                     return Error();
                   })
                  .ok());
  EXPECT_EQ(f.engine->BeginUpdate().Message(),
            "aguarde as cópias, os envios e a limpeza terminarem antes de atualizar");

  // While the gate is closed no pass starts.
  ASSERT_TRUE(f.store->Update([&](State& s) {
                     s.jobs.clear();
                     return Error();
                   })
                  .ok());
  ASSERT_TRUE(f.engine->Configure(f.root, "", f.dest).ok());
  ASSERT_TRUE(f.engine->BeginUpdate().ok());
  f.Start();
  f.Elapse(1500ms);
  EXPECT_TRUE(f.engine->Activity().LastScan.IsZero());
  EXPECT_EQ(f.attaches, 0);
  f.engine->EndUpdate();
  ASSERT_TRUE(f.WaitFor([&] { return !f.engine->Activity().LastScan.IsZero(); }));
  EXPECT_EQ(f.attaches, 1);
}

TEST(EngineTest, CommandsRetryAndNamePreference) {
  EngineFixture f;
  EXPECT_EQ(f.engine->ResolveNames("Site").Message(), "escolha os nomes do site ou do gravador");
  EXPECT_TRUE(f.engine->ResolveNames("recorder").ok());
  Job job = testjobs::Make("RECORDER/a.MP3", "a", kStatusPending, f.dest);
  job.attempts = 3;
  job.error = "falhou";
  job.nextAttempt = base::Time::Now().Add(1h);
  ASSERT_TRUE(f.store->Update([&](State& s) {
                     s.jobs = {job};
                     return Error();
                   })
                  .ok());
  ASSERT_TRUE(f.engine->Retry().ok());
  Job after = f.store->Snapshot().jobs[0];
  EXPECT_TRUE(after.nextAttempt.IsZero());
  EXPECT_EQ(after.attempts, 3);
  EXPECT_EQ(after.error, "falhou");
}

TEST(EngineTest, PassNotifiesOnlyForNewRecordingsOrAfterAnUnsafeState) {
  EngineFixture f;
  f.remote->Binary = f.dir.Join("sem-rclone");  // deliveries fail, so only the passes notify
  const std::string archive = f.dir.Join("arquivo");
  f.RegisterQuietly(f.dest);
  ASSERT_TRUE(f.store->SetPersonalArchive(archive).ok());
  f.Start();
  const std::string attached = "Corvellan · Gravador conectado", copied = "Corvellan · Cópia local concluída";

  Activity a;
  ASSERT_TRUE(f.PassAfter(base::Time(), a));
  EXPECT_TRUE(a.SafeToEject);
  EXPECT_EQ(a.Found, 1);
  EXPECT_EQ(a.BackupFiles, 2);  // the marker and the recording
  // A pass shows its end in its activity first and then notifies.
  ASSERT_TRUE(f.WaitFor([&] { return f.Titles().size() >= 2; }));
  EXPECT_EQ(f.Titles(), (std::vector<std::string>{attached, copied}));

  // Found again, nothing new, and already safe: silent.
  f.engine->Wake();
  ASSERT_TRUE(f.PassAfter(a.LastScan, a));
  EXPECT_TRUE(a.SafeToEject);
  EXPECT_EQ(a.Found, 1);
  EXPECT_EQ(f.Titles().size(), 2u);

  // A failing first backup ends the pass before the scan.
  ASSERT_EQ(::rename(archive.c_str(), (archive + ".fora").c_str()), 0);
  f.engine->Wake();
  ASSERT_TRUE(f.PassAfter(a.LastScan, a));
  EXPECT_FALSE(a.SafeToEject);
  EXPECT_EQ(a.Error, "a origem e a pasta de backup precisam ser pastas reais");
  EXPECT_EQ(a.Found, 0);
  EXPECT_TRUE(f.HasEvent("usb_scan", "filesystem"));
  EXPECT_EQ(f.Titles().size(), 2u);

  // After a failed pass, finding the same recordings is news again.
  ASSERT_EQ(::rename((archive + ".fora").c_str(), archive.c_str()), 0);
  f.engine->Wake();
  ASSERT_TRUE(f.PassAfter(a.LastScan, a));
  EXPECT_TRUE(a.SafeToEject);
  EXPECT_EQ(a.Error, "");
  ASSERT_TRUE(f.WaitFor([&] { return f.Titles().size() >= 3; }));
  EXPECT_EQ(f.Titles(), (std::vector<std::string>{attached, copied, copied}));
}

TEST(EngineTest, SiteThatRefusesUploadsMakesThePassReadOnly) {
  EngineFixture f;
  fakesite::SiteFixture site;
  site.fake.SetUploadAllowed(false);
  ASSERT_EQ(site.Pair(), "");
  f.remote->Site = site.site;
  f.remote->LocalOnly = false;
  auto destination = site.site->Destination("Shiurim");
  ASSERT_TRUE(destination.ok());
  ASSERT_TRUE(f.engine->Configure(f.root, "", *destination).ok());
  f.Start();
  Activity a;
  ASSERT_TRUE(f.PassAfter(base::Time(), a));
  EXPECT_TRUE(a.ReadOnly);
  EXPECT_TRUE(a.SafeToEject);
  EXPECT_EQ(a.Found, 0);
  EXPECT_EQ(a.Error, "");
  EXPECT_TRUE(f.store->Snapshot().jobs.empty());  // no scan
  // The names and podcast steps still ran; this fake knows neither route, so both left a warning.
  EXPECT_NE(a.NamesWarning, "");
  EXPECT_NE(a.PodcastsWarning, "");
  EXPECT_TRUE(f.HasEvent("name_sync", "unknown"));
  EXPECT_FALSE(f.HasEvent("usb_scan", "filesystem"));
  EXPECT_EQ(f.Titles(), std::vector<std::string>{"Corvellan · Gravador conectado"});
  f.Stop();  // before the fake site goes away
}

TEST(EngineTest, RunningPassRefusesConfigurationAndUpdateAndEndsWithTheContext) {
  EngineFixture f;
  ASSERT_TRUE(f.engine->Configure(f.root, "", f.dest).ok());
  ASSERT_TRUE(f.engine->EnablePersonalBackup(f.dir.Join("arquivo")).ok());
  BackupGate gate;
  f.Start();
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_TRUE(f.engine->Activity().Copying);
  EXPECT_EQ(f.engine->Configure(f.root, "", f.dest).Message(),
            "espere a cópia local terminar antes de mudar a configuração");
  EXPECT_EQ(f.engine->BeginUpdate().Message(), "aguarde a cópia ou configuração terminar antes de atualizar");
  EXPECT_FALSE(f.engine->Updating());

  f.ctx.Cancel();
  gate.Open();
  f.runner.join();  // the device loop and its upload loop have both returned
  Activity a = f.engine->Activity();
  EXPECT_FALSE(a.Copying);
  EXPECT_FALSE(a.SafeToEject);
  EXPECT_EQ(a.Error, "backup local incompleto; confira espaço e acesso à pasta. Os originais foram preservados");
  EXPECT_TRUE(f.HasEvent("usb_scan", "filesystem"));
}

TEST(EngineTest, RetryMakesABackedOffJobDueForTheUploadLoop) {
  EngineFixture f;
  ASSERT_FALSE(f.remote->Binary.empty()) << "rclone is needed for local deliveries";
  // No recorder is registered, so only the upload loop has work.
  Job waiting = testjobs::Make("RECORDER/espera.MP3", "esperando", kStatusPending, f.dest);
  waiting.attempts = 8;
  waiting.error = "falhou";
  waiting.nextAttempt = base::Time::Now().Add(1h);
  Job due = testjobs::Make("RECORDER/pronto.MP3", "pronto", kStatusPending, f.dest);
  f.Enqueue(waiting, "esperando");
  f.Enqueue(due, "pronto");
  f.Start();

  // The due job behind it goes out; the backed-off one is passed over and left as it was.
  ASSERT_TRUE(f.WaitFor([&] { return f.Delivered(due); }));
  Job held = f.Find(waiting.id);
  EXPECT_EQ(held.status, kStatusPending);
  EXPECT_EQ(held.attempts, 8);
  EXPECT_EQ(held.nextAttempt, waiting.nextAttempt);
  EXPECT_FALSE(base::Exists(f.dest + "/RECORDER/espera.MP3"));

  ASSERT_TRUE(f.engine->Retry().ok());
  EXPECT_TRUE(f.Find(waiting.id).nextAttempt.IsZero());
  // Left alone it would wait an hour; the loop looks again within a second (the limit allows for a loaded
  // machine running rclone).
  ASSERT_TRUE(f.WaitFor([&] { return f.Delivered(waiting); }, 15s));
  EXPECT_EQ(base::ReadTestFile(f.dest + "/RECORDER/espera.MP3"), "esperando");
  // The first delivery left a job pending, so only the second announced the empty queue.
  ASSERT_TRUE(f.WaitFor([&] { return !f.Titles().empty(); }, 10s));
  EXPECT_EQ(f.Titles(), std::vector<std::string>{kQueueDone});
  EXPECT_FALSE(f.HasEvent("queue_upload", "unknown"));
}

TEST(EngineTest, UploadLoopPassesOverFinishedAndOutOfScopeJobs) {
  EngineFixture f;
  ASSERT_FALSE(f.remote->Binary.empty()) << "rclone is needed for local deliveries";
  Job uploaded = testjobs::Make("RECORDER/enviado.MP3", "enviado", kStatusUploaded, f.dest);
  Job removed = testjobs::Make("RECORDER/removido.MP3", "removido", kStatusRemoved, f.dest);
  Job outside = testjobs::Make("MUSIC/musica.MP3", "musica", kStatusPending, f.dest);
  Job first = testjobs::Make("RECORDER/primeiro.MP3", "primeiro", kStatusPending, f.dest);
  f.Enqueue(uploaded, "enviado");
  f.Enqueue(removed, "removido");
  f.Enqueue(outside, "musica");
  f.Enqueue(first, "primeiro");
  f.Start();

  ASSERT_TRUE(f.WaitFor([&] { return f.Delivered(first) && f.CountTitle(kQueueDone) >= 1; }));
  EXPECT_EQ(base::ReadTestFile(f.dest + "/RECORDER/primeiro.MP3"), "primeiro");
  // Now nothing in the queue is due. Had the loop taken a finished or out-of-scope job for a due one, each of
  // the idle cycles below would have run a queue step that delivers nothing and announced the empty queue
  // again. A later delivery proves the loop kept cycling all along.
  f.Elapse(2500ms);
  Job later = testjobs::Make("RECORDER/segundo.MP3", "segundo", kStatusPending, f.dest);
  f.Enqueue(later, "segundo");
  ASSERT_TRUE(f.WaitFor([&] { return f.Delivered(later) && f.CountTitle(kQueueDone) >= 2; }));
  EXPECT_EQ(f.Titles(), (std::vector<std::string>{kQueueDone, kQueueDone}));

  Job left = f.Find(outside.id);
  EXPECT_EQ(left.status, kStatusPending);
  EXPECT_EQ(left.attempts, 0);
  EXPECT_TRUE(left.nextAttempt.IsZero());
  EXPECT_EQ(left.error, "");
  EXPECT_FALSE(base::Exists(f.dest + "/MUSIC"));
  EXPECT_EQ(f.Find(uploaded.id).remotePath, "");
  EXPECT_EQ(f.Find(removed.id).status, kStatusRemoved);
  EXPECT_EQ(f.Find(removed.id).remotePath, "");
  EXPECT_FALSE(f.HasEvent("queue_upload", "unknown"));
}

TEST(EngineTest, UploadLoopDoesNotAnnounceTheQueueWhileAPassCopies) {
  EngineFixture f;
  ASSERT_FALSE(f.remote->Binary.empty()) << "rclone is needed for local deliveries";
  f.RegisterQuietly(f.dest);
  ASSERT_TRUE(f.store->SetPersonalArchive(f.dir.Join("arquivo")).ok());
  Job first = testjobs::Make("RECORDER/um.MP3", "um", kStatusPending, f.dest);
  f.Enqueue(first, "um");
  BackupGate gate;
  f.Start();
  ASSERT_TRUE(gate.WaitEntered());  // the pass is copying, held before its scan
  ASSERT_TRUE(f.engine->Activity().Copying);

  // Each delivery empties the queue while the pass copies. The second one, a cycle later, also proves that
  // the first one's cycle, its announcement check included, is over.
  ASSERT_TRUE(f.WaitFor([&] { return f.Delivered(first); }));
  Job second = testjobs::Make("RECORDER/dois.MP3", "dois", kStatusPending, f.dest);
  f.Enqueue(second, "dois");
  ASSERT_TRUE(f.WaitFor([&] { return f.Delivered(second); }));
  Activity a = f.engine->Activity();
  EXPECT_TRUE(a.Copying);
  EXPECT_TRUE(a.LastScan.IsZero());
  EXPECT_EQ(f.Titles(), std::vector<std::string>{"Corvellan · Gravador conectado"});

  gate.Open();
  ASSERT_TRUE(f.PassAfter(base::Time(), a));
  EXPECT_TRUE(a.SafeToEject) << a.Error;
  EXPECT_EQ(a.Found, 1);
}

TEST(EngineTest, WakeUpsInQuickSuccessionGiveOnePass) {
  EngineFixture f;
  // A site destination on a computer that is not paired: every pass ends at the pairing check and records
  // one "usb_scan" event, which counts the passes.
  f.remote->Site = std::make_shared<SiteRemote>();
  f.remote->LocalOnly = false;
  f.RegisterQuietly("site:http://127.0.0.1:9/Shiurim");
  ASSERT_TRUE(f.store->SetPersonalArchive(f.dir.Join("arquivo")).ok());
  BackupGate gate;
  f.Start();
  ASSERT_TRUE(gate.WaitEntered());  // the first pass, held in its backup
  for (int i = 0; i < 5; ++i) f.engine->Wake();
  gate.Open();

  ASSERT_TRUE(f.WaitFor([&] { return f.CountEvents("usb_scan") >= 2; }));
  // A pass for a wake-up comes at once after the one before, without a wait on the clock: a further pending
  // wake-up would have run its pass before the loop went idle. Nor does one come later, at the next tick.
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(f.CountEvents("usb_scan"), 2u);
  f.Elapse(3100ms);
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(f.CountEvents("usb_scan"), 2u);
  // The loop is still listening: one more wake-up, one more pass.
  f.engine->Wake();
  ASSERT_TRUE(f.WaitFor([&] { return f.CountEvents("usb_scan") >= 3; }));
  Activity a;
  ASSERT_TRUE(f.PassAfter(base::Time(), a));
  EXPECT_EQ(a.Error, "autorize este computador no site antes de copiar as gravações");
  EXPECT_EQ(f.CountEvents("usb_scan"), 3u);
}

TEST(EngineTest, NamePreferenceWaitsForAConnectedPassAndIsUsedOnce) {
  fakesite::SiteFixture site;
  fakesite::SiteNames names{site.fake};
  EngineFixture f;
  f.remote->Site = site.site;
  f.remote->LocalOnly = false;
  auto destination = site.site->Destination("Shiurim");
  ASSERT_TRUE(destination.ok());
  f.RegisterQuietly(*destination);
  const std::string recorderId = f.store->Snapshot().config.recorderId;

  // Two recordings renamed on the recorder, and renamed differently on the site since they were uploaded.
  auto onBothSides = [&](const std::string& name, const std::string& content, const std::string& siteName) {
    const std::string path = f.root + "/RECORDER/" + name;
    WriteTestFile(path, content);
    EXPECT_TRUE(base::SetModTime(path, 1700000000, 0).ok());
    fakesite::NamedItem item;
    item.id = RandomID();
    item.recorder = recorderId;
    item.sha256 = base::Sha256Hex(content);
    item.size = static_cast<int64_t>(content.size());
    item.folder = "Shiurim/RECORDER";
    item.filename = "DS0001.MP3";
    item.desiredFilename = siteName;
    item.revision = 3;
    return item;
  };
  fakesite::NamedItem first = onBothSides("Gravador um.MP3", "aula um", "Site um.MP3");
  fakesite::NamedItem second = onBothSides("Gravador dois.MP3", "aula dois", "Site dois.MP3");
  names.Add(first);  // the second is listed only later

  f.Start();
  Activity a;
  ASSERT_TRUE(f.PassAfter(base::Time(), a));
  EXPECT_EQ(a.Error, "autorize este computador no site antes de copiar as gravações");

  // A pass that stops before the names step leaves the choice for a later one.
  ASSERT_TRUE(f.engine->ResolveNames("recorder").ok());
  ASSERT_TRUE(f.PassAfter(a.LastScan, a));
  EXPECT_EQ(a.Error, "autorize este computador no site antes de copiar as gravações");
  EXPECT_EQ(names.Count(fakesite::NameRoute::kListing), 0u);

  // The first connected pass settles the conflict with the recorder's name.
  ASSERT_EQ(site.Pair(), "");
  f.engine->Wake();
  ASSERT_TRUE(f.PassAfter(a.LastScan, a));
  EXPECT_EQ(a.Error, "");
  EXPECT_EQ(a.NamesWarning, "");
  auto sent = names.Requests(fakesite::NameRoute::kName);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{\"id\":\"" + first.id + "\",\"recorder\":\"" + recorderId +
                              "\",\"revision\":3,\"title\":\"Gravador um\"}");
  EXPECT_EQ(names.Find(first.id)->desiredFilename, "Gravador um.MP3");

  // The choice was used up: the next conflict is left for the user again.
  names.Add(second);
  f.engine->Wake();
  ASSERT_TRUE(f.PassAfter(a.LastScan, a));
  EXPECT_EQ(a.NamesWarning, "Gravador dois.MP3 mudou no gravador e no site; escolha quais nomes manter");
  EXPECT_EQ(names.Count(fakesite::NameRoute::kName), 1u);
  EXPECT_EQ(names.Count(fakesite::NameRoute::kListing), 2u);
  EXPECT_TRUE(base::Exists(f.root + "/RECORDER/Gravador dois.MP3"));
  EXPECT_FALSE(base::Exists(f.root + "/RECORDER/Site dois.MP3"));
}

TEST(EngineTest, ActivityJson) {
  Activity a;
  a.Found = 2;
  a.LastScan = base::Time::FromUnix(0);
  EXPECT_EQ(base::json::Encode(activityValue(a)),
            R"({"connected":false,"copying":false,"safeToEject":false,"file":"","found":2,)"
            R"("lastScan":"1970-01-01T00:00:00Z","uploading":false,"downloading":false,"podcastsSelected":0,)"
            R"("podcastsReady":0,"backupFiles":0,"backupBytes":0,"backupAt":"0001-01-01T00:00:00Z",)"
            R"("readOnly":false})");
}

}  // namespace
}  // namespace corvellan::syncer
