#include "cmd/corvellan/run.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "cmd/corvellan/app.h"
#include "cmd/corvellan/options.h"
#include "cmd/corvellan/signals.h"
#include "internal/base/files.h"
#include "internal/desktop/desktop.h"
#include "internal/updates/platform_other.h"

namespace corvellan::app {

namespace {

// Takes the instance lock on app.lock; `held` tells that another process has it. The lock lasts as long
// as the returned file stays open.
base::Result<base::File> lockInstance(base::FileSystem& fs, const std::string& dataDir, bool* held) {
  std::string path = base::JoinPath(dataDir, "app.lock");
  auto file = fs.Open(path, base::OpenFlags::kReadWrite | base::OpenFlags::kCreate, 0600);
  if (!file.ok()) return file.error();
  while (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *held = true;
      return base::File();
    }
    return base::Error::Path("lock", path, errno);
  }
  return std::move(*file);
}

// Removes what an earlier run may have left: entries named by prefix in the data directory and in its
// blob folder. The folder's own path is never read as a pattern; every error is ignored.
void removeLeftovers(base::FileSystem& fs, const std::string& dataDir) {
  const std::pair<const char*, const char*> patterns[] = {{"", ".rclone-"}, {"", ".corvellan-"}, {"blobs", ".part-"}};
  for (const auto& [sub, prefix] : patterns) {
    std::string dir = *sub ? base::JoinPath(dataDir, sub) : dataDir;
    auto entries = fs.ReadDir(dir);
    if (!entries.ok()) continue;
    for (const auto& entry : *entries) {
      if (entry.name.rfind(prefix, 0) == 0) {
        base::Ignore(fs.Remove(base::JoinPath(dir, entry.name)), "a leftover that stays is swept on the next start");
      }
    }
  }
}

// The scheme and host of an address ("https://host[:port]"), or empty when it has none.
std::string origin(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (char c : address.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return "";
  }
  std::string_view rest = address.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(address.substr(0, sep)) + "://" + std::string(host);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A queue stays with the kind of destination it began with: `stored` is the queue's destination, `local` the
// local folder these options deliver into (empty when they deliver elsewhere).
base::Error checkStoredDestination(const std::string& stored, const std::string& local) {
  if (local.empty() && !stored.empty() && !startsWith(stored, "corvellan:") && !startsWith(stored, "site:")) {
    return base::Error::New("esta fila usa um destino local; reabra com --local-destination ou escolha outro --data-dir");
  }
  if (!local.empty() && !stored.empty() && stored != local) {
    return base::Error::New("o destino local precisa ser o mesmo desta fila; escolha outro --data-dir para mudar");
  }
  return {};
}

// Start-up and the chosen mode. `status` is set when the process must end with it at once, before anything
// was acquired (help, option errors, a second instance, the version).
base::Error run(App& app, std::optional<int>& status) {
  // 1-2. Where the data lives, and the installation profile.
  auto config = desktop::ConfigDir();
  if (!config.ok()) return config.error();
  desktop::Profile profile = desktop::InstalledProfile(app.fs);
  std::string appFolder = profile.personal ? "Corvellan-Pessoal" : "Corvellan";
  Options& o = app.options;
  o.dataDir = base::JoinPath(*config, appFolder);
  o.trustedComputer = profile.personal;
  o.site = DefaultSite();
  if (profile.keepRecordings) {
    auto archive = desktop::PersonalArchiveDir();
    if (!archive.ok()) return archive.error();
    o.keepRecordings = *archive;
  }

  // 3-4. The command line.
  std::string text;
  switch (ParseOptions(app.args, o, &text)) {
    case ParseOutcome::kOk: break;
    case ParseOutcome::kHelp:
      std::fputs(text.c_str(), stderr);
      status = 0;
      return {};
    case ParseOutcome::kError:
      std::fputs(text.c_str(), stderr);
      status = 2;
      return {};
  }
  if (o.version) {
    std::printf("%s\n", std::string(kVersion).c_str());
    status = 0;
    return {};
  }
  app.trusted = o.trustedComputer;

  // 5-6. The data directory and the instance lock.
  auto dataDir = base::AbsPath(o.dataDir);
  if (!dataDir.ok()) return dataDir.error();
  app.dataDir = *dataDir;
  if (auto err = app.fs.MkdirAll(app.dataDir, 0700)) return err;
  bool held = false;
  auto lock = lockInstance(app.fs, app.dataDir, &held);
  if (!lock.ok()) return lock.error();
  if (held) {
    if (!o.noBrowser) {
      auto address = app.fs.ReadFile(base::JoinPath(app.dataDir, "panel.url"), 4096);
      if (address.ok()) base::Ignore(desktop::OpenBrowser(*address), "the panel is also reachable from its address");
    }
    // A background start is done once the running instance shows its panel, but a one-shot run has copied
    // and delivered nothing, and a script that trusts its status must not read it as done.
    if (o.once) return base::Error::New("outra instância já está usando este diretório de dados: " + app.dataDir);
    status = 0;
    return {};
  }
  auto lockFile = std::make_shared<base::File>(std::move(*lock));
  app.deferred.Add([lockFile] {
    ::flock(lockFile->fd(), LOCK_UN);
    base::Ignore(lockFile->Close(), "the lock ends with the descriptor whatever the close reports");
  });

  // 7-8. The queue store, then the left-overs of an earlier run. A queue that cannot be read, or that these
  // options refuse, is refused before anything in the data directory changes, so that it stays as it was
  // found, blobs included, and not even the blob folder that the opening made stays behind. The site address
  // comes from a stored "site:" destination when none is given. Without a recorder to register, the stored
  // destination is final here; a registration may still move an idle queue to the destination of these
  // options, and is checked after it (step 20).
  std::string localDestination;
  if (!o.localDestination.empty()) {
    auto local = base::AbsPath(o.localDestination);
    if (!local.ok()) return local.error();
    localDestination = *local;
  }
  const std::string blobs = base::JoinPath(app.dataDir, "blobs");
  const bool hadBlobs = app.fs.Exists(blobs);
  auto refuse = [&](base::Error err) {
    if (!hadBlobs) base::Ignore(app.fs.Remove(blobs), "only an empty folder goes, and one that stays is harmless");
    return err;
  };
  auto store = syncer::OpenStore(app.dataDir, app.fs, app.clock);
  if (!store.ok()) return refuse(store.error());
  app.store = *store;
  const std::string openedDestination = app.store->CurrentConfig().destination;
  if (o.site.empty() && startsWith(openedDestination, "site:")) {
    o.site = origin(std::string_view(openedDestination).substr(5));
  }
  if (!o.site.empty() && !o.localDestination.empty()) {
    return refuse(base::Error::New("escolha site ou destino local"));
  }
  if (o.source.empty()) {
    if (auto err = checkStoredDestination(openedDestination, localDestination)) return refuse(err);
  }

  removeLeftovers(app.fs, app.dataDir);

  if (auto err = app.store->Update([](syncer::State& s) {
        s.config.recorderOnly = true;
        return base::Error();
      })) {
    return err;
  }
  if (auto err = app.store->SetBorrowed(!app.trusted)) return err;
  app.deferred.Add([&app] {
    if (app.store->CloseBorrowed()) {
      std::fputs("Corvellan: não foi possível concluir a limpeza dos arquivos temporários\n", stderr);
    }
    // Kept copies that no job names may be the only copies of recordings whose jobs were lost with the queue
    // file: the user must hear of them (the one-shot mode has already said so as its error).
    if (base::Error kept = app.store->KeptBlobs()) {
      diagnostics::Record(app.log, diagnostics::Event{.operation = "temporary_cleanup", .kind = "integrity"});
      if (!app.keptBlobsReported) std::fprintf(stderr, "Corvellan: %s\n", kept.Message().c_str());
    }
  });

  // 9. The credential vault.
  if (app.trusted) {
    app.vault = syncer::NewVault(app.dataDir);
  } else {
    app.session = std::make_shared<syncer::SessionVault>();
    app.vault = app.session;
    app.deferred.Add([session = app.session] { session->Clear(); });
  }

  // 10-12. Delivery hub, diagnostics, site client.
  app.hub = std::make_shared<syncer::Rclone>();
  app.hub->Dir = app.dataDir;
  app.hub->FS = &app.fs;
  app.hub->Vault = app.vault;
  app.hub->LocalOnly = !o.localDestination.empty();
  app.log = diagnostics::Log::New(std::string(kVersion),
                                  app.trusted ? base::JoinPath(app.dataDir, "diagnostics.json") : "", app.clock,
                                  app.fs);
  diagnostics::Record(app.log, diagnostics::Event{.operation = "startup", .kind = "success"});
  app.site = std::make_shared<syncer::SiteRemote>();
  app.site->Remember = app.trusted;
  app.site->Diagnostics = app.log;
  app.site->Vault = app.vault;
  app.site->AllowLoopback = o.allowLocalSite;
  app.hub->Site = app.site;

  // 13. The site address (taken from a stored destination above), or rclone.
  if (!o.site.empty()) {
    if (auto err = app.site->SetEndpoint(o.site)) return err;
  } else {
    auto rclone = syncer::FindRclone(app.fs);
    if (!rclone.ok()) return rclone.error();
    app.hub->Binary = *rclone;
  }

  // 14. A borrowed computer signs out at exit.
  if (!app.trusted) {
    app.deferred.Add([site = app.site] {
      site->Revoke(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
    });
  }

  // 15. The engine.
  app.engine = syncer::NewEngine(app.store, app.hub);
  app.engine->Diagnostics = app.log;
  app.engine->Notify = [&clock = app.clock](const std::string& title, const std::string& body) {
    desktop::Notify(title, body, clock);
  };

  // 16. The destination these options ask for.
  if (o.site.empty()) {
    app.destination = std::string(kDefaultDrive);
  } else {
    auto destination = app.site->Destination(kDefaultFolder);
    if (!destination.ok()) return destination.error();
    app.destination = *destination;
  }
  if (!localDestination.empty()) app.destination = localDestination;

  // 17. A recorder named on the command line.
  if (!o.source.empty()) {
    if (auto err = app.engine->Configure(o.source, std::string(kDefaultRecorderName), app.destination)) return err;
  }

  // 18. The personal archive.
  syncer::Config stored = app.store->Snapshot().config;
  if (auto err = app.store->RestorePersonalArchive()) return err;
  if (!o.keepRecordings.empty()) {
    if (auto err = app.store->SetPersonalArchive(o.keepRecordings)) return err;
  }

  // 19-20. The stored destination must agree with the mode.
  if (app.hub->LocalOnly && stored.destination.empty()) {
    std::string destination = app.destination;
    if (auto err = app.store->Update([&destination](syncer::State& s) {
          s.config.destination = destination;
          return base::Error();
        })) {
      return err;
    }
  }
  if (auto err = checkStoredDestination(stored.destination, localDestination)) return err;

  // 21. The application context.
  app.ctx = base::Context::Background().WithCancel();
  auto signals = std::make_shared<SignalWatcher>(app.ctx);
  app.stop = [ctx = app.ctx, signals] {
    signals->Release();
    ctx.Cancel();
  };
  app.deferred.Add(app.stop);

  // 22. The mode.
  if (o.once) return RunOnce(app);
  return RunBackground(app);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  updates::HelperRun helper = updates::RunHelper(args);
  if (helper.handled) return helper.error ? 1 : 0;
  IgnoreBrokenPipes();

  // Never destroyed (and kept reachable from a global): an open panel request or a notification thread may
  // still use these objects when the process ends.
  static App* app = nullptr;
  app = new App;
  app->args = args;
  std::optional<int> status;
  base::Error result = run(*app, status);
  app->deferred.Run();
  if (status) return *status;
  if (result) {
    std::fprintf(stderr, "Corvellan: %s\n", result.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvellan::app
