// The objects one run of the program wires together at start-up, shared by the one-shot mode and the
// background run. Everything here is built once on the main thread before any other thread starts and
// stays valid until the process ends (an open panel request may still hold it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/diagnostics/log.h"
#include "internal/syncer/engine.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/site.h"
#include "internal/syncer/store.h"
#include "internal/syncer/vault.h"

namespace corvellan::web {
class Listener;
class Server;
}  // namespace corvellan::web
namespace corvellan::updates {
class Manager;
}  // namespace corvellan::updates

namespace corvellan::app {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr int64_t kDefaultPort = 43187;
inline constexpr std::string_view kDefaultFolder = "Shiurim";
inline constexpr std::string_view kDefaultDrive = "corvellan:Shiurim";
inline constexpr std::string_view kDefaultRecorderName = "OM SYSTEM WS-883";

// The default library site: the same origin the update verifier trusts, fixed when the program is built.
std::string DefaultSite();

// The version without any pre-release part: the text before the first "-".
std::string PlainVersion();

// The command-line options as parsed.
struct Options {
  std::string dataDir;
  bool noBrowser = false;
  int64_t port = kDefaultPort;
  bool once = false;
  std::string source;
  std::string localDestination;
  bool version = false;
  bool trustedComputer = false;
  std::string keepRecordings;
  std::string site;
  bool allowLocalSite = false;
  std::string updateReady;
};

// Steps that run when the run ends, the last registered first. Each runs once.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { Run(); }

  void Add(std::function<void()> step);
  void Run();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> steps_;
};

struct App {
  // What every part of the run works on: the file system and the clock.
  base::FileSystem& fs = base::RealFileSystem();
  base::Clock& clock = base::RealClock();
  // The command line after the program name, as given (the update manager restarts with it).
  std::vector<std::string> args;
  Options options;
  // The absolute data directory.
  std::string dataDir;
  bool trusted = false;

  std::shared_ptr<syncer::Store> store;
  // The chosen vault: the system vault on a trusted computer, else `session`.
  std::shared_ptr<syncer::Vault> vault;
  std::shared_ptr<syncer::SessionVault> session;  // borrowed computer only
  std::shared_ptr<syncer::Rclone> hub;
  std::shared_ptr<diagnostics::Log> log;
  std::shared_ptr<syncer::SiteRemote> site;
  std::shared_ptr<syncer::Engine> engine;
  // The background run's panel: its listener, server and update manager (none in the one-shot mode).
  std::shared_ptr<web::Listener> listener;
  std::shared_ptr<web::Server> panel;
  std::shared_ptr<updates::Manager> updater;
  // The destination computed from the options (the stored one may differ; see the consistency checks).
  std::string destination;
  // The one-shot mode ended with the report of the copies that the borrowed close keeps (Store::KeptBlobs),
  // so the close does not print it again.
  bool keptBlobsReported = false;

  // The application context: cancelled by SIGINT, SIGTERM or `stop`.
  base::Context ctx = base::Context::Background();
  // Cancels the context and gives SIGINT and SIGTERM back their default effect; later calls do nothing.
  // Safe from any thread.
  std::function<void()> stop;

  Deferred deferred;
};

// The one-shot mode (once.cpp): back up and scan the attached recorder, deliver the queue, print the
// closing line.
base::Error RunOnce(App& app);

// The background run (background.cpp): everything after start-up when not in the one-shot mode; returns
// after the engine's loops have ended. The deferred steps run afterwards, in main.
base::Error RunBackground(App& app);

}  // namespace corvellan::app
