// The background run: the panel on the loopback interface, the update manager, the engine's device loop,
// and serving until the application is stopped.
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

#include "cmd/corvellan/app.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/thread.h"
#include "internal/desktop/desktop.h"
#include "internal/updates/manager.h"
#include "internal/updates/trust.h"
#include "internal/web/listener.h"
#include "internal/web/server.h"

namespace corvellan::app {

namespace {

// Finished update folders are removed at start and once more after this long.
constexpr std::chrono::seconds kSecondCleanup{60};

// The update-ready confirmation: the plain version, mode 0600 for a new file, a plain (not atomic) write.
base::Error writeUpdateReady(base::FileSystem& fs, const std::string& path) {
  using base::OpenFlags;
  auto file = fs.Open(path, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kTruncate, 0600);
  if (!file.ok()) return file.error();
  if (auto err = fs.Write(*file, PlainVersion())) return err;
  return file->Close();
}

}  // namespace

base::Error RunBackground(App& app) {
  const Options& o = app.options;

  // 1-2. The listener, bound before anything else so that a port in use stops the start cleanly.
  int port = o.port >= 0 && o.port <= INT_MAX ? static_cast<int>(o.port) : -1;
  auto listener = web::Listener::Listen(port, app.clock);
  if (!listener.ok()) return base::Error::Wrap("não foi possível abrir o painel local", listener.error());
  app.listener = *listener;
  const std::string address = "http://" + app.listener->Address();
  app.engine->OnAttach = [address, log = app.log] {
    if (desktop::OpenBrowser(address)) {
      diagnostics::Record(log, diagnostics::Event{.operation = "panel_open", .kind = "filesystem"});
    }
  };

  // 3-4. The panel's address for a second instance.
  const std::string panelFile = base::JoinPath(app.dataDir, "panel.url");
  if (auto err = syncer::WritePrivate(panelFile, address, app.fs)) {
    app.listener->Shutdown(std::chrono::milliseconds(0));
    return err;
  }
  app.deferred.Add([panelFile, &fs = app.fs] {
    base::Ignore(fs.RemoveIfExists(panelFile), "a stale address is replaced by the next start");
  });

  // 5. The panel and the update manager.
  app.panel = web::New(app.engine, app.listener->Address(), std::string(kVersion), app.stop);
  app.panel->FS = &app.fs;
  app.panel->TimeSource = &app.clock;
  auto manager = std::make_shared<updates::Manager>();
  manager->FS = &app.fs;
  manager->TimeSource = &app.clock;
  manager->Verifier = updates::ProductionVerifier();
  manager->Verifier.FS = &app.fs;
  manager->Verifier.TimeSource = &app.clock;
  manager->Current = PlainVersion();
  manager->Dir = app.dataDir;
  manager->Target = base::ExecutablePath();
  manager->RestartArgs = updates::RestartArguments(app.args, app.listener->Port());
  manager->Context = app.ctx;
  manager->Freeze = [engine = app.engine] { return engine->BeginUpdate(); };
  manager->Thaw = [engine = app.engine] { engine->EndUpdate(); };
  manager->Stop = app.stop;
  manager->Record = [log = app.log](const std::string& kind) {
    diagnostics::Record(log, diagnostics::Event{.operation = "app_update", .kind = kind});
  };
  app.updater = manager;
  app.panel->Updater = manager;
  // The panel's network exchanges end with the application.
  app.panel->Context = app.ctx;

  // 6-7. The outcome of an earlier update, and its left-over folders now and a minute later.
  manager->ReadResult();
  updates::CleanCompleted(app.dataDir, app.fs);
  // Without a thread for it, the next start removes what this second clean-up would have.
  base::StartDetached([dir = app.dataDir, &fs = app.fs, &clock = app.clock] {
    clock.SleepFor(kSecondCleanup);
    updates::CleanCompleted(dir, fs);
  });

  // 8. The handler; the listener carries the limits.
  web::HandlerFunc handler = app.panel->Handler();

  // 9. The device loop, which runs the upload loop and returns after it.
  std::thread deviceLoop;
  try {
    deviceLoop = std::thread([&app] { app.engine->Run(app.ctx); });
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("não foi possível iniciar a cópia do gravador: ") + e.what());
  }

  // 10. The panel opens now unless the recorder is attached: then the device loop opens it when it finds it.
  if (!o.noBrowser && app.engine->Root().empty()) base::Ignore(desktop::OpenBrowser(address), "the panel is also reachable from its address");

  // 11. Once the application is stopped, serving ends; open requests get a grace of their own, which this
  // thread does not wait for.
  if (!base::StartDetached([ctx = app.ctx, listener = app.listener] {
        ctx.Wait();
        listener->Shutdown(web::kShutdownGrace);
      })) {
    // Nothing could end serving: do not start it.
    app.stop();
    deviceLoop.join();
    return base::Error::New("não foi possível iniciar o painel: sem recursos para uma tarefa");
  }

  // 12. Confirm a restart after an update.
  if (!o.updateReady.empty()) {
    if (auto err = writeUpdateReady(app.fs, o.updateReady)) {
      app.stop();
      deviceLoop.join();
      return err;
    }
  }

  // 13-15. Serve until stopped, then wait for the engine's loops.
  base::Error served = app.listener->Serve(std::move(handler), app.panel->Admit());
  app.stop();
  deviceLoop.join();
  return served;
}

}  // namespace corvellan::app
