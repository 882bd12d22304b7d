// A site client wired to a fake site, for the tests of the site client and of what builds on it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/diagnostics/log.h"
#include "internal/syncer/site.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/vault.h"

namespace corvellan::syncer::fakesite {

struct SiteFixture {
  SiteFixture() {
    site->AllowLoopback = true;
    site->Diagnostics = log;
    site->Vault = vault;
    // Generous for a loopback exchange, short enough that a fault never stalls the test run.
    site->Client = ClientWithLimit(std::chrono::seconds(20));
    if (Error err = site->SetEndpoint(fake.Address())) std::abort();
  }

  // Pairs the client with the fake site (approval included); empty on success, else the failure's text.
  std::string Pair() {
    auto started = site->StartPairing(base::Context::Background(), fake.Address());
    if (!started.ok()) return started.error().Message();
    fake.Approve();
    auto approved = site->PollPairing(base::Context::Background());
    if (!approved.ok()) return approved.error().Message();
    return *approved ? "" : "pairing still pending";
  }

  std::vector<diagnostics::Event> Events() const { return log->Snapshot().events; }

  FakeSite fake;
  std::shared_ptr<diagnostics::Log> log = diagnostics::Log::New("test", "");
  std::shared_ptr<SessionVault> vault = std::make_shared<SessionVault>();
  std::shared_ptr<SiteRemote> site = std::make_shared<SiteRemote>();
};

}  // namespace corvellan::syncer::fakesite
