/*
 * Tests of the status reply, each driven through the panel's handler with GET /api/status on its
 * own fresh PanelFixture, so no state carries between tests. StatusFixture puts jobs in the store
 * with the recorder-only scope on and parses the reply. The tests check the member order, the
 * compact state text, which jobs are listed or counted, volumes and devices, the site, vault and
 * local rules for driveConnected, the update member, the login item and archive paths, and the
 * activity record.
 */
#include "internal/web/status.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/desktop/desktop.h"
#include "internal/syncer/site.h"
#include "internal/syncer/testing/jobs.h"
#include "internal/updates/manager.h"
#include "internal/web/server.h"
#include "internal/web/testing/panel_fixture.h"

namespace corvellan::web {
namespace {

namespace json = base::json;
using syncer::kStatusPending;
using syncer::kStatusRemoved;
using syncer::kStatusUploaded;
using syncer::testjobs::Make;

// The reply's member names, which must also be in sorted order; a new member goes in at its
// byte-order place.
const std::vector<std::string> kMembers = {
    "activity",  "backupBase", "backupFolder", "borrowed", "cleanupPending", "completedThisSession",
    "devices",   "driveConnected", "excludedCount", "localMode", "removedThisSession", "siteMode",
    "siteURL",   "startup",    "state",        "update",   "version",        "volumes",
};

struct StatusFixture : testing::PanelFixture {

  // Replaces the whole job list and turns recorderOnly on in the same update, so any job outside
  // the recorder's folder is counted in excludedCount instead of listed.
  void SetJobs(std::vector<syncer::Job> jobs) {
    ASSERT_TRUE(store
                    ->Update([&](syncer::State& s) {
                      s.config.recorderOnly = true;
                      s.jobs = jobs;
                      return Error();
                    })
                    .ok());
  }

  // Checks status 200, the JSON content type and the trailing newline; if parsing fails, the
  // expectation records it and a default Value is returned.
  json::Value Status() {
    Response w = Call(Make("GET", "/api/status"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body.back(), '\n');
    auto value = json::Parse(w.body);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : json::Value();
  }

  // The listed jobs' paths, in the order the reply gives them.
  static std::vector<std::string> Paths(const json::Value& status) {
    std::vector<std::string> paths;
    for (const auto& job : status["state"]["jobs"]) paths.push_back(job["path"].get<std::string>());
    return paths;
  }
};

// Comparing with kMembers and then checking that kMembers is sorted together prove that the
// reply's names come in byte order.
TEST(StatusTest, EighteenMembersInByteOrder) {
  StatusFixture f;
  json::Value status = f.Status();
  std::vector<std::string> names;
  for (const auto& [name, value] : status.items()) names.push_back(name);
  EXPECT_EQ(names, kMembers);
  std::vector<std::string> sorted = kMembers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, kMembers);
  EXPECT_EQ(status["version"], "1.0.0");
  EXPECT_EQ(status["state"]["version"], 1);
  // Times never set read as the zero instant of year 1.
  EXPECT_EQ(status["activity"]["lastScan"].get<std::string>().substr(0, 4), "0001");
  EXPECT_EQ(status["activity"]["backupAt"].get<std::string>().substr(0, 4), "0001");
}

// Not borrowed, so the uploaded b stays listed; only OUTRO/c is left out, as it lies outside the
// recorder (excludedCount 1), and both session counts stay 0.
TEST(StatusTest, TrustedComputerListsInScopeJobs) {
  StatusFixture f;
  f.SetJobs({Make("RECORDER/FOLDER_A/a.MP3", "a", kStatusPending), Make("RECORDER/FOLDER_A/b.MP3", "b", kStatusUploaded),
             Make("OUTRO/c.MP3", "c", kStatusPending)});
  json::Value status = f.Status();
  EXPECT_EQ(StatusFixture::Paths(status),
            (std::vector<std::string>{"RECORDER/FOLDER_A/a.MP3", "RECORDER/FOLDER_A/b.MP3"}));
  EXPECT_EQ(status["excludedCount"], 1);
  EXPECT_EQ(status["completedThisSession"], 0);
  EXPECT_EQ(status["removedThisSession"], 0);
  EXPECT_EQ(status["borrowed"], false);
  EXPECT_EQ(status["state"]["jobs"][0]["nextAttempt"].get<std::string>().substr(0, 4), "0001");
}

// Quotes, angle brackets, an ampersand, doubled spaces, a backslash, a tab and U+2028 test that
// compaction drops white space only outside strings and leaves the store's own encoding otherwise
// intact.
TEST(StatusTest, StateIsTheStoresOwnFormCompacted) {
  StatusFixture f;
  syncer::Job awkward = Make("RECORDER/minha aula \"1\" <b>&.MP3", "x", kStatusPending);
  awkward.error = "falha:  dois espaços \\ barra\ttab \u2028 fim";
  awkward.attempts = 3;
  f.SetJobs({awkward, Make("RECORDER/b.MP3", "b", kStatusUploaded)});
  Response w = f.Call(f.Make("GET", "/api/status"));
  syncer::State expected = f.store->Snapshot();
  std::string state = syncer::encodeState(expected);
  auto parsed = json::Parse(w.body);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["state"], *json::Parse(state));
  EXPECT_EQ((*parsed)["state"]["jobs"][0]["error"], awkward.error);
  EXPECT_EQ((*parsed)["state"]["jobs"][0]["path"], awkward.path);
  // Compact: no white space outside strings.
  EXPECT_EQ(w.body.find("\n"), w.body.size() - 1);
  // No space remains after a colon between a name and its value.
  EXPECT_EQ(w.body.find("\": "), std::string::npos);
}

// The scope is checked before the borrowed counts, so of the three uploaded jobs only 1 and 4 make
// completed 2; OUTRO/5 counts as excluded, and the removed job 2 makes removed 1.
TEST(StatusTest, BorrowedComputerCountsFinishedJobs) {
  StatusFixture f;
  ASSERT_TRUE(f.store->SetBorrowed(true).ok());
  f.SetJobs({Make("RECORDER/1.MP3", "1", kStatusUploaded), Make("RECORDER/2.MP3", "2", kStatusRemoved),
             Make("RECORDER/3.MP3", "3", kStatusPending), Make("RECORDER/4.MP3", "4", kStatusUploaded),
             Make("OUTRO/5.MP3", "5", kStatusUploaded)});
  json::Value status = f.Status();
  EXPECT_EQ(StatusFixture::Paths(status), (std::vector<std::string>{"RECORDER/3.MP3"}));
  EXPECT_EQ(status["completedThisSession"], 2);
  EXPECT_EQ(status["removedThisSession"], 1);
  EXPECT_EQ(status["borrowed"], true);
}

// The list reads as [], not null, both when the queue is empty and when its only job is counted
// away on a borrowed computer.
TEST(StatusTest, EmptyQueueIsAnEmptyList) {
  StatusFixture f;
  Response w = f.Call(f.Make("GET", "/api/status"));
  EXPECT_NE(w.body.find("\"jobs\":[]"), std::string::npos) << w.body;
  ASSERT_TRUE(f.store->SetBorrowed(true).ok());
  f.SetJobs({Make("RECORDER/1.MP3", "1", kStatusUploaded)});
  w = f.Call(f.Make("GET", "/api/status"));
  EXPECT_NE(w.body.find("\"jobs\":[]"), std::string::npos) << w.body;
}

// With nothing under the media folder, volumes and devices are null; after two folders are made,
// both come back with two entries.
TEST(StatusTest, VolumesAndDevices) {
  StatusFixture f;
  json::Value status = f.Status();
  EXPECT_TRUE(status["volumes"].is_null());
  EXPECT_TRUE(status["devices"].is_null());

  ASSERT_TRUE(base::MkdirAll(f.media + "/WS-883/RECORDER", 0700).ok());
  ASSERT_TRUE(base::MkdirAll(f.media + "/Pendrive", 0700).ok());
  status = f.Status();
  EXPECT_EQ(status["volumes"], json::Value::array({f.media + "/Pendrive", f.media + "/WS-883"}));
  ASSERT_TRUE(status["devices"].is_array());
  ASSERT_EQ(status["devices"].size(), 2u);
  for (const auto& device : status["devices"]) {
    std::vector<std::string> names;
    for (const auto& [name, value] : device.items()) names.push_back(name);
    // A device's members keep the order replyText writes them in, not byte order.
    EXPECT_EQ(names, (std::vector<std::string>{"root", "label", "suggested"}));
  }
}

// The fixture is in local mode with no site client, so driveConnected is true without a single
// vault read.
TEST(StatusTest, LocalModeWithoutSiteDoesNotReadTheVault) {
  StatusFixture f;
  json::Value status = f.Status();
  EXPECT_EQ(status["localMode"], true);
  EXPECT_EQ(status["driveConnected"], true);
  EXPECT_EQ(status["siteMode"], false);
  EXPECT_EQ(status["siteURL"], "");
  EXPECT_EQ(f.secrets->gets, 0);
}

// With an endpoint set, driveConnected comes from the site client, which reads false here even
// though the vault holds a token.
TEST(StatusTest, SiteAddressWithoutPairing) {
  StatusFixture f;
  f.hub->LocalOnly = false;
  ASSERT_TRUE(f.vault->Save({"", "cliente", "segredo", "{\"access_token\":\"x\"}"}).ok());
  f.hub->Site = std::make_shared<syncer::SiteRemote>();
  f.hub->Site->Vault = f.vault;
  ASSERT_TRUE(f.hub->Site->SetEndpoint("https://biblioteca.example").ok());
  int before = f.secrets->gets;
  json::Value status = f.Status();
  EXPECT_EQ(status["siteMode"], true);
  EXPECT_EQ(status["siteURL"], f.hub->Site->Endpoint());
  EXPECT_NE(status["siteURL"], "");
  EXPECT_EQ(status["driveConnected"], false);
  EXPECT_EQ(f.secrets->gets - before, 1);  // one vault read per reply

  // The site rule wins in local mode too.
  f.hub->LocalOnly = true;
  // The site branch is tried before LocalOnly, so turning local mode on does not make the drive
  // read as connected.
  status = f.Status();
  EXPECT_EQ(status["driveConnected"], false);
  EXPECT_EQ(status["localMode"], true);
}

// A site client with an empty endpoint falls through to the vault branch, where an empty vault
// fails to load.
TEST(StatusTest, DriveModeFollowsTheVault) {
  StatusFixture f;
  f.hub->LocalOnly = false;
  // A site client without an address counts as no site.
  f.hub->Site = std::make_shared<syncer::SiteRemote>();
  f.hub->Site->Vault = f.vault;
  EXPECT_EQ(f.Status()["driveConnected"], false);

  ASSERT_TRUE(f.vault->Save({"", "cliente", "segredo", "{\"access_token\":\"x\"}"}).ok());
  int before = f.secrets->gets;
  json::Value status = f.Status();
  EXPECT_EQ(status["driveConnected"], true);
  EXPECT_EQ(status["siteMode"], false);
  EXPECT_EQ(status["siteURL"], "");
  EXPECT_EQ(f.secrets->gets - before, 1);

  // A vault that cannot be read only makes the account not ready.
  f.secrets->failGet = Error::New("bloqueado");
  EXPECT_EQ(f.Status()["driveConnected"], false);
}

// Without an update manager, emptyUpdateValue's text appears as it is, members in insertion order,
// followed by a comma because version comes next.
TEST(StatusTest, UpdateMember) {
  StatusFixture f;
  Response w = f.Call(f.Make("GET", "/api/status"));
  EXPECT_NE(w.body.find("\"update\":{\"available\":false,\"supported\":false,\"phase\":\"\",\"percent\":0},"),
            std::string::npos)
      << w.body;

  f.server->Updater = std::make_shared<updates::Manager>();
  json::Value status = f.Status();
  EXPECT_EQ(status["update"], updates::stateValue(f.server->Updater->State()));
}

// SetStartup writes under the HOME and XDG_CONFIG_HOME that the fixture points into its own
// temporary folder.
TEST(StatusTest, LoginItemAndPersonalArchive) {
  StatusFixture f;
  EXPECT_EQ(f.Status()["startup"], false);
  ASSERT_TRUE(desktop::SetStartup(true, f.data, {}).ok());
  EXPECT_EQ(f.Status()["startup"], true);

  std::string archive = f.dir.Join("arquivo");
  ASSERT_TRUE(base::MkdirAll(archive, 0700).ok());
  ASSERT_TRUE(f.store->SetPersonalArchive(archive).ok());
  json::Value status = f.Status();
  EXPECT_EQ(status["backupBase"], f.store->PersonalArchive());
  EXPECT_EQ(status["backupFolder"], f.store->BackupFolder());
}

TEST(StatusTest, ActivityIsTheEnginesRecord) {
  StatusFixture f;
  json::Value status = f.Status();
  EXPECT_EQ(status["activity"], syncer::activityValue(f.engine->Activity()));
}

}  // namespace
}  // namespace corvellan::web
