// A panel server for the tests of the command and sign-in routes: a real store, delivery hub, site client
// (aimed at the fake library site) and engine, with requests handed straight to the panel's handler.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/form.h"
#include "internal/base/http_testing.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/diagnostics/log.h"
#include "internal/syncer/engine.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/store.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/vault.h"
#include "internal/syncer/volumes.h"
#include "internal/web/server.h"

namespace corvellan::web::testing {

// A vault whose check, load or save fails on request.
class FakeVault : public syncer::Vault {
 public:
  base::Error Check() override { return failCheck; }
  base::Result<syncer::Credentials> Load() override {
    std::lock_guard lock(mu);
    if (!saved) return base::Error::New("nada guardado");
    return *saved;
  }
  base::Error Save(const syncer::Credentials& c) override {
    std::lock_guard lock(mu);
    ++saves;
    if (failSave) return failSave;
    saved = c;
    return {};
  }

  std::mutex mu;
  base::Error failCheck;
  base::Error failSave;
  std::optional<syncer::Credentials> saved;
  // Counts every call to Save, including ones that fail, while the saved credentials change only
  // when failSave is empty; mu guards both saved and saves.
  int saves = 0;
};

struct Reply {
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;
  // Matches the name exactly as stored and, if the name repeats, returns one of its values; a
  // missing header gives an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // A body that is not valid JSON yields a default Value instead of an error, so a test sees an
  // empty value rather than a failed parse.
  base::json::Value JSON() const {
    auto v = base::json::Parse(body);
    return v.ok() ? *v : base::json::Value();
  }
};

// kSite points the site client at the fake site, kLocal makes the hub local-only with the
// destination set to dest, and kDrive does neither.
enum class Mode { kSite, kDrive, kLocal };

struct RoutesFixture {
  explicit RoutesFixture(Mode mode = Mode::kDrive, bool borrowed = false) {
    EXPECT_TRUE(store->SetBorrowed(borrowed).ok());
    EXPECT_TRUE(store->Update([](syncer::State& s) {
                       s.config.recorderOnly = true;
                       return base::Error();
                     })
                    .ok());
    EXPECT_TRUE(base::MkdirAll(dest, 0700).ok());
    site->AllowLoopback = true;
    site->Vault = vault;
    site->Diagnostics = log;
    site->Client = syncer::fakesite::ClientWithLimit(std::chrono::seconds(20));
    hub->Dir = data;
    hub->Vault = vault;
    hub->Site = site;
    hub->LocalOnly = mode == Mode::kLocal;
    if (mode == Mode::kSite) {
      EXPECT_TRUE(site->SetEndpoint(fake.Address()).ok());
    }
    if (mode == Mode::kLocal) {
      EXPECT_TRUE(store->Update([&](syncer::State& s) {
                         s.config.destination = dest;
                         return base::Error();
                       })
                      .ok());
    }
    // The engine is built only after the store, site and hub are configured, so it starts from
    // that state.
    engine = syncer::NewEngine(store, hub);
    engine->Diagnostics = log;
    engine->Notify = [](const std::string&, const std::string&) {};
    // The stop callback only increments stops, so a test can check that a route asked the server
    // to stop.
    server = New(engine, host, "1.0.0", [this] { ++stops; });
    handler = server->Handler();
  }
  ~RoutesFixture() {
    // The thread exists only after RunEngine. runCtx is cancelled first so that Run, which was
    // given that context, can return before join waits for it.
    if (runner.joinable()) {
      runCtx.Cancel();
      runner.join();
    }
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::multimap<std::string, std::string>& params = {}) {
    Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    // Parameters are added in the multimap's key order. The first one gets "?" because target
    // still equals path, and later ones get "&". For example, "/x" with {a:1, b:2} becomes
    // "/x?a=1&b=2".
    for (const auto& [name, value] : params) {
      r.target += (r.target == path ? "?" : "&") + base::FormEscape(name) + "=" + base::FormEscape(value);
    }
    r.body = body;
    // Every request carries the fixed host and the server's own token, so a test that needs them
    // missing or wrong must build its own Request.
    r.headers.Add("Host", host);
    r.headers.Add("X-Corvellan-Token", server->Token);
    Response w;
    // The handler runs on the calling thread, so the response is complete when it returns.
    handler(r, w);
    Reply reply;
    reply.status = w.status;
    reply.body = w.body;
    reply.headers.insert(w.headers.begin(), w.headers.end());
    return reply;
  }

  // Adds a pending job inside the recorder's folder, not due for a day.
  void AddPendingJob() {
    EXPECT_TRUE(store->Update([&](syncer::State& s) {
                       syncer::Job job;
                       job.recorderId = std::string(48, 'a');
                       job.id = std::string(64, 'b');
                       job.path = "RECORDER/aula.mp3";
                       job.sha256 = std::string(64, 'c');
                       job.md5 = std::string(32, 'd');
                       job.size = 4;
                       job.destination = "corvellan:Shiurim";
                       job.status = std::string(syncer::kStatusPending);
                       // With nextAttempt a day ahead, the job stays pending during a test instead
                       // of being retried by a running engine.
                       job.nextAttempt = base::Time::NowUTC().Add(std::chrono::hours(24));
                       s.jobs.push_back(job);
                       return base::Error();
                     })
                    .ok());
  }

  // Registers a recorder (without waking the engine) and runs the engine, so that each wake-up shows as a
  // pass; returns the record of the first pass.
  syncer::Activity RunEngine() {
    // The volume folders are limited to dir/media so that root, which lies under it, is the only
    // candidate. The .keep file makes sure the RECORDER folder exists.
    syncer::SetVolumeFolders({dir.Join("media")});
    base::WriteTestFile(root + "/RECORDER/.keep", "");
    auto marker = syncer::Register(root, "Gravador");
    EXPECT_TRUE(marker.ok());
    EXPECT_TRUE(store->Update([&](syncer::State& s) {
                       s.config.recorderId = marker->ID;
                       s.config.recorderName = marker->Name;
                       // The resolved path is stored so that it matches however the engine
                       // resolves the volume when a temp dir path contains symlinks.
                       s.config.lastRoot = *base::RealPath(root);
                       s.config.destination = hub->LocalOnly ? dest : "corvellan:Shiurim";
                       return base::Error();
                     })
                    .ok());
    runner = std::thread([this] { engine->Run(runCtx); });
    syncer::Activity first;
    // A zero `before` accepts any pass that has recorded a LastScan.
    EXPECT_TRUE(PassAfter(base::Time(), first, std::chrono::seconds(20)));
    return first;
  }

  // Waits for a pass that ended after `before`.
  bool PassAfter(base::Time before, syncer::Activity& out, std::chrono::milliseconds limit) {
    // Polls every 20 ms until the limit. A pass counts only when nothing is copying and LastScan
    // is set and differs from before. On timeout it returns false, and out holds the last snapshot
    // seen.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      out = engine->Activity();
      if (!out.Copying && !out.LastScan.IsZero() && out.LastScan != before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  base::http_testing::NoProxyEnv noProxy;
  // Members are built in declaration order, so dir exists before data, dest and root are derived
  // from it, and data is set before the store opens in it. They are destroyed in reverse order
  // after the destructor joins runner, so the temp dir outlives the store and engine.
  base::TempDir dir;
  const std::string data = dir.Join("data");
  const std::string dest = dir.Join("destino");
  const std::string root = dir.Join("media/WS-883");
  const std::string host = "127.0.0.1:43187";
  syncer::fakesite::FakeSite fake;
  std::shared_ptr<syncer::Store> store = *syncer::OpenStore(data);
  std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
  std::shared_ptr<syncer::SiteRemote> site = std::make_shared<syncer::SiteRemote>();
  std::shared_ptr<syncer::Rclone> hub = std::make_shared<syncer::Rclone>();
  std::shared_ptr<diagnostics::Log> log = diagnostics::Log::New("1.0.0", "");
  std::shared_ptr<syncer::Engine> engine;
  std::shared_ptr<Server> server;
  HandlerFunc handler;
  // Atomic, so the count can be read safely from any thread.
  std::atomic<int> stops{0};
  base::Context runCtx = base::Context::Background().WithCancel();
  std::thread runner;
};

}  // namespace corvellan::web::testing
