// A panel over a fresh data directory for tests: store, delivery hub (local mode unless a test changes it),
// a system vault over an in-memory credential store, the engine and the server, and a way to call the
// panel's handler directly.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/engine.h"
#include "internal/syncer/store.h"
#include "internal/syncer/vault.h"
#include "internal/syncer/volumes.h"
#include "internal/web/server.h"
#include "internal/syncer/secret_store_testing.h"

namespace corvellan::web::testing {

struct PanelFixture {
  base::TempDir dir;
  std::string data = dir.Join("data");
  std::string media = dir.Join("media");
  std::shared_ptr<syncer::Store> store = *syncer::OpenStore(data);
  std::shared_ptr<syncer::Rclone> hub = std::make_shared<syncer::Rclone>();
  std::shared_ptr<syncer::MemorySecretStore> secrets = std::make_shared<syncer::MemorySecretStore>();
  std::shared_ptr<syncer::SystemVault> vault;
  std::shared_ptr<syncer::Engine> engine;
  std::shared_ptr<Server> server;
  HandlerFunc handler;

  explicit PanelFixture(std::string host = "127.0.0.1:43187") {
    // The login item and anything else under the user's folders stay inside the test's own folder.
    ::setenv("XDG_CONFIG_HOME", dir.Join("config").c_str(), 1);
    ::setenv("HOME", dir.Join("home").c_str(), 1);
    base::Ignore(base::MkdirAll(media, 0700), "a missing folder fails the test that needs it");
    syncer::SetVolumeFolders({media});
    vault = syncer::NewVault(data);
    vault->Store = secrets;
    hub->Vault = vault;
    hub->LocalOnly = true;
    engine = syncer::NewEngine(store, hub);
    server = New(engine, std::move(host), "1.0.0", nullptr);
    handler = server->Handler();
  }
  ~PanelFixture() { syncer::SetVolumeFolders({}); }

  // A request with the panel's own Host; `token` adds the session token header.
  Request Make(std::string method, std::string target, bool token = true) const {
    Request r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.headers.Add("Host", server->Host);
    if (token) r.headers.Add("X-Corvellan-Token", server->Token);
    return r;
  }

  Response Call(const Request& r) const {
    Response w;
    handler(r, w);
    return w;
  }
};

}  // namespace corvellan::web::testing
