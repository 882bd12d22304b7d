/*
 * Tests the two command helpers with tables, then drives each command route through a fixture that
 * calls it by method and path in Drive, site or local mode. Remote behaviour comes from a fake
 * site whose replies can be queued, held, handled or approved. The route tests check status codes,
 * exact error texts, changes to the store, the written login item, requests reaching the fake site
 * and the count of stops.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/crypto.h"
#include "internal/base/http_testing.h"
#include "internal/base/testing.h"
#include "internal/updates/manager.h"
#include "internal/web/commands.h"
#include "internal/web/testing/routes_fixture.h"

namespace corvellan::web {
namespace {

// Each row gives either the expected destination or the exact error message. The backslash, colon,
// line-break and leading-slash rows hit the first check; the empty-part, dot and dot-dot rows hit
// the segment loop.
TEST(FolderDestinationTest, Table) {
  // Both texts must match the helper's messages word for word, because the loop compares Message()
  // exactly.
  const std::string relative = "use um nome de pasta relativo, como Shiurim";
  const std::string invalid = "nome de pasta inválido";
  struct Case {
    std::string folder, want, error;
  } cases[] = {
      {"", "corvellan:Shiurim", ""},
      {" \t\n ", "corvellan:Shiurim", ""},
      {" Aulas/2024 ", "corvellan:Aulas/2024", ""},
      {"Aulas de Tehilim", "corvellan:Aulas de Tehilim", ""},
      {"/Aulas", "", relative},
      {"a\\b", "", relative},
      {"C:x", "", relative},
      {"Aulas\nx", "", relative},
      {"Aulas\rx", "", relative},
      {"a//b", "", invalid},
      {"a/./b", "", invalid},
      {"../x", "", invalid},
      {"Aulas/", "", invalid},
      {".", "", invalid},
  };
  for (const auto& c : cases) {
    auto got = folderDestination(c.folder);
    if (c.error.empty()) {
      // ASSERT ends the test at the first bad row, so the dereference below never reads a failed
      // result.
      ASSERT_TRUE(got.ok()) << c.folder << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.folder;
    } else {
      ASSERT_FALSE(got.ok()) << c.folder;
      EXPECT_EQ(got.error().Message(), c.error) << c.folder;
    }
  }
}

// Each case compares the whole vector in order. "--trusted-computer" appears only when not
// borrowed, and "--site" always appears, even with an empty value. The local destination pair and
// the archive pair follow only when set.
TEST(StartupArgumentsTest, ReproduceTheRun) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    RunMode mode;
    V want;
  } cases[] = {
      {"trusted site with archive",
       {false, "https://biblioteca.example", false, "", "/home/u/Music/Corvellan"},
       {"--trusted-computer", "--site", "https://biblioteca.example", "--keep-recordings", "/home/u/Music/Corvellan"}},
      {"borrowed drive", {true, "", false, "", ""}, {"--site", ""}},
      {"trusted local", {false, "", true, "/srv/aulas", ""},
       {"--trusted-computer", "--site", "", "--local-destination", "/srv/aulas"}},
      {"trusted local with archive", {false, "", true, "/srv/aulas", "/a"},
       {"--trusted-computer", "--site", "", "--local-destination", "/srv/aulas", "--keep-recordings", "/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(startupArguments(c.mode), c.want) << c.name;
}

using testing::Mode;
using testing::RoutesFixture;
using syncer::fakesite::Reply;
using syncer::fakesite::Route;
using namespace std::chrono_literals;
namespace json = base::json;

// Returns the "error" member of a JSON reply. It returns empty text when the reply is no object or
// has no string error, so tests can compare it directly.
std::string errorOf(const testing::Reply& reply) {
  json::Value v = reply.JSON();
  return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
}

TEST(DiagnosticsRoutesTest, ReportIsADownloadOfTheLog) {
  RoutesFixture f;
  diagnostics::Event event;
  event.operation = "startup";
  event.kind = "success";
  f.log->Record(event);
  // The report is a download: the test expects an attachment disposition with a fixed file name
  // and a JSON content type.
  auto reply = f.Call("GET", "/api/diagnostics/report");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Disposition"), "attachment; filename=\"Corvellan-diagnostico.json\"");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  json::Value report = reply.JSON();
  EXPECT_EQ(report["format"], 1);
  EXPECT_EQ(report["version"], "1.0.0");
  // The single recorded event must be the only entry of "events".
  ASSERT_EQ(report["events"].size(), 1u);
  EXPECT_EQ(report["events"][0]["operation"], "startup");

  // Without a diagnostics log the report still succeeds. It then carries an unknown version and an
  // empty event array.
  f.engine->Diagnostics = nullptr;
  report = f.Call("GET", "/api/diagnostics/report").JSON();
  EXPECT_EQ(report["version"], "unknown");
  EXPECT_EQ(report["events"], json::Value::array());
}

TEST(DiagnosticsRoutesTest, ConnectionTest) {
  {
    RoutesFixture f(Mode::kLocal);
    ASSERT_TRUE(f.site->SetEndpoint(f.fake.Address()).ok());  // even with an address, local mode stays offline
    auto reply = f.Call("POST", "/api/diagnostics/check", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"message\":\"O aplicativo está em modo local. Não há envio à internet.\",\"reachable\":true}\n");
    // No request reached the fake site, so local mode answers without touching the network, even
    // when an address is set.
    EXPECT_EQ(f.fake.Requests().size(), 0u);
  }
  {
    // Drive mode has no site address, so the check is refused with 400 before any request.
    RoutesFixture f(Mode::kDrive);
    auto reply = f.Call("POST", "/api/diagnostics/check", "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(errorOf(reply), "informe o endereço da biblioteca antes de testar");
  }
  RoutesFixture f(Mode::kSite);
  auto reply = f.Call("POST", "/api/diagnostics/check", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.JSON(), (json::Value{{"message", "Conexão com o site confirmada."}, {"reachable", true}}));
  // Changing the fake's service setting makes the site check return false. That selects the
  // login-not-configured message instead of the plain confirmation.
  f.fake.SetService("Corvellan", false);
  reply = f.Call("POST", "/api/diagnostics/check", "{}");
  EXPECT_EQ(reply.JSON()["message"], "Conexão confirmada. O login Google do site ainda precisa ser configurado.");
  // A queued 503 health reply makes the check fail. The route hides the cause and points to the
  // diagnostics export instead.
  f.fake.Queue(Route::kHealth, Reply(503, "text/plain", "fora do ar"));
  reply = f.Call("POST", "/api/diagnostics/check", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(errorOf(reply), "a conexão falhou; exporte o diagnóstico para investigação");
}

// The held health reply never answers by itself. Cancelling the server context after 200ms must
// end the check well inside its 12 second limit, which the 5 second bound shows.
TEST(DiagnosticsRoutesTest, ConnectionTestEndsWithTheApplication) {
  RoutesFixture f(Mode::kSite);
  f.server->Context = base::Context::Background().WithCancel();
  f.fake.Queue(Route::kHealth, Reply::JSON(json::Value{{"service", "Corvellan"}}).Held());
  std::thread stop([&] {
    std::this_thread::sleep_for(200ms);
    f.server->Context.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = f.Call("POST", "/api/diagnostics/check", "{}");
  stop.join();
  EXPECT_EQ(reply.status, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Lets the held reply go so the fake site is not left waiting.
  f.fake.Release();
}

TEST(UpdateRoutesTest, CheckWithoutManagerAsksTheSite) {
  {
    // Without an updater and without a site address, the route answers available false at once.
    RoutesFixture f(Mode::kDrive);
    auto reply = f.Call("GET", "/api/updates");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"available\":false}\n");
  }
  RoutesFixture f(Mode::kSite);
  std::string version = "1.2.0";
  std::string digest(64, 'a');
  // The handler captures version and digest by reference, so assigning them later changes the next
  // reply.
  f.fake.Handle("GET", "/downloads/latest.json", [&](const syncer::fakesite::Recorded&) {
    return Reply::JSON(json::Value{{"version", version},
                                   {"installer", "Corvellan-Setup-" + version + ".exe"},
                                   {"sha256", digest},
                                   {"bytes", 1000}});
  });
  auto reply = f.Call("GET", "/api/updates");
  EXPECT_EQ(reply.status, 200);
  json::Value notice = reply.JSON();
  EXPECT_EQ(notice["available"], true);
  EXPECT_EQ(notice["version"], "1.2.0");
  EXPECT_TRUE(notice["url"].is_string());
  // A published version equal to the running "1.0.0" makes the notice report nothing available.
  version = "1.0.0";
  EXPECT_EQ(f.Call("GET", "/api/updates").body, "{\"available\":false}\n");
  // An uppercase digest is refused as an invalid release and comes back as a 400 error.
  digest = std::string(64, 'A');
  reply = f.Call("GET", "/api/updates");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(errorOf(reply), "publicação de atualização inválida");
}

TEST(UpdateRoutesTest, ManagerCheckAndInstall) {
  RoutesFixture f;
  // Install needs an update manager, so it is refused before one is set.
  auto reply = f.Call("POST", "/api/updates/install", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(errorOf(reply), "atualização integrada não configurada");

  // Only Current and Dir are set. The check then reports a state equal to a default-constructed
  // one.
  auto manager = std::make_shared<updates::Manager>();
  manager->Current = "1.0.0";
  manager->Dir = f.data;
  f.server->Updater = manager;
  reply = f.Call("GET", "/api/updates");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.JSON(), updates::stateValue(updates::State()));
  // The manager's own refusal to install on this platform comes through unchanged.
  reply = f.Call("POST", "/api/updates/install", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(errorOf(reply), "instale esta versão no Windows para ativar as atualizações pelo aplicativo");
}

TEST(BackupRoutesTest, EnableAndOpen) {
  base::TempDir home;
  // HOME points at a temporary folder, so the personal archive lands at Music/Corvellan inside it.
  base::http_testing::ScopedEnv homeEnv("HOME", home.path().c_str());
  {
    // On a borrowed computer, enabling is refused, and opening is refused as not enabled.
    RoutesFixture f(Mode::kDrive, /*borrowed=*/true);
    auto reply = f.Call("POST", "/api/backup/enable", "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(errorOf(reply), "instale no modo Meu computador pessoal para guardar um backup permanente");
    EXPECT_EQ(errorOf(f.Call("POST", "/api/backup/open", "{}")), "backup pessoal ainda não está ativado");
  }
  RoutesFixture f;
  EXPECT_EQ(errorOf(f.Call("POST", "/api/backup/open", "{}")), "backup pessoal ainda não está ativado");
  {
    // An empty HOME makes the archive folder lookup fail. The route then answers 400 and the store
    // keeps no archive.
    base::http_testing::ScopedEnv noHome("HOME", "");
    auto reply = f.Call("POST", "/api/backup/enable", "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(errorOf(reply).empty());
    EXPECT_EQ(f.store->PersonalArchive(), "");
  }
  auto reply = f.Call("POST", "/api/backup/enable", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  const std::string archive = home.Join("Music/Corvellan");
  EXPECT_EQ(f.store->PersonalArchive(), archive);

  // The desktop's opener gets the archive folder.
  base::TempDir bin;
  const std::string opened = bin.Join("opened");
  // A fake xdg-open, placed first on PATH, writes its argument to a file, so the test can see
  // which folder the opener got.
  base::WriteTestFile(bin.Join("xdg-open"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\n");
  ASSERT_EQ(chmod(bin.Join("xdg-open").c_str(), 0755), 0);
  base::http_testing::ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  reply = f.Call("POST", "/api/backup/open", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The opener may run after the reply, so the test polls for up to 2 seconds (200 times 10ms) for
  // the file.
  for (int i = 0; i < 200 && !base::Exists(opened); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(base::ReadTestFile(opened), archive);
}

// Each body fails either decoding or the text-member read: empty, truncated, a non-object, wrong
// member types, and an oversized folder. All of them give the same 400 message.
TEST(SetupRouteTest, UnreadableBodies) {
  RoutesFixture f;
  for (const std::string& body : std::vector<std::string>{"", "{", "[]", "\"x\"", R"({"root":1})", R"({"folder":["a"]})",
                                 "{\"folder\":\"" + std::string(70000, 'a') + "\"}"}) {
    auto reply = f.Call("POST", "/api/setup", body);
    EXPECT_EQ(reply.status, 400) << body.substr(0, 40);
    EXPECT_EQ(errorOf(reply), "configuração inválida") << body.substr(0, 40);
  }
}

TEST(SetupRouteTest, DestinationByMode) {
  const json::Value aulas = {{"root", ""}, {"name", "Gravador"}, {"folder", " Aulas/2024 "}};
  {
    RoutesFixture f(Mode::kDrive);
    base::WriteTestFile(f.root + "/RECORDER/.keep", "");
    json::Value body = aulas;
    body["root"] = f.root;
    auto reply = f.Call("POST", "/api/setup", json::Encode(body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // In Drive mode the folder is trimmed and prefixed, so " Aulas/2024 " becomes
    // "corvellan:Aulas/2024".
    EXPECT_EQ(f.store->Snapshot().config.destination, "corvellan:Aulas/2024");
    EXPECT_EQ(f.store->Snapshot().config.recorderName, "Gravador");
    body["folder"] = "../x";
    // The Drive rules refuse a dot-dot part with their own message.
    EXPECT_EQ(errorOf(f.Call("POST", "/api/setup", json::Encode(body))), "nome de pasta inválido");
  }
  {
    RoutesFixture f(Mode::kSite);
    base::WriteTestFile(f.root + "/RECORDER/.keep", "");
    json::Value body = aulas;
    body["root"] = f.root;
    auto reply = f.Call("POST", "/api/setup", json::Encode(body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // With a site address, the site client builds the destination, so the expected value comes
    // from that client.
    EXPECT_EQ(f.store->Snapshot().config.destination, *f.site->Destination("Aulas/2024"));
    // The site's own rules and messages apply, not the Drive folder's.
    body["folder"] = "C:x";
    auto site = f.site->Destination("C:x");
    ASSERT_FALSE(site.ok());
    EXPECT_EQ(errorOf(f.Call("POST", "/api/setup", json::Encode(body))), site.error().Message());
  }
  RoutesFixture f(Mode::kLocal);
  base::WriteTestFile(f.root + "/RECORDER/.keep", "");
  json::Value body = aulas;
  body["root"] = f.root;
  // An absolute folder that the Drive rules would refuse is accepted here, because local mode
  // ignores the sent folder and keeps the stored destination.
  body["folder"] = "/não/relativa";
  auto reply = f.Call("POST", "/api/setup", json::Encode(body));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(f.store->Snapshot().config.destination, f.dest);
  // The engine's own refusal comes through.
  body["root"] = f.dir.Join("ausente");
  reply = f.Call("POST", "/api/setup", json::Encode(body));
  EXPECT_EQ(reply.status, 400);
  EXPECT_FALSE(errorOf(reply).empty());
}

TEST(SiteRoutesTest, StartRefusals) {
  {
    RoutesFixture f(Mode::kLocal);
    EXPECT_EQ(errorOf(f.Call("POST", "/api/site/start", R"({"url":"https://x.example"})")),
              "conexão ao site indisponível neste modo");
  }
  RoutesFixture f(Mode::kSite);
  // Empty text, non-JSON text and a numeric url all fail before the mode is looked at, because
  // decoding comes first.
  for (const std::string body : {"", "nada", R"({"url":5})"}) {
    EXPECT_EQ(errorOf(f.Call("POST", "/api/site/start", body)), "endereço inválido") << body;
  }
  // Removing the site client gives the same mode refusal, and the poll route has its own message
  // for it.
  f.hub->Site = nullptr;
  EXPECT_EQ(errorOf(f.Call("POST", "/api/site/start", R"({"url":"https://x.example"})")),
            "conexão ao site indisponível neste modo");
  EXPECT_EQ(errorOf(f.Call("POST", "/api/site/poll", "{}")), "conexão indisponível");
}

TEST(SiteRoutesTest, PendingWorkKeepsTheCurrentLibrary) {
  RoutesFixture f(Mode::kSite);
  f.AddPendingJob();
  // Spaces and a trailing slash are trimmed before the comparison with the current endpoint. This
  // counts as pairing again with the same library, which is allowed while a job is pending.
  auto reply = f.Call("POST", "/api/site/start", json::Encode(json::Value{{"url", "  " + f.fake.Address() + "/ "}}));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.JSON()["url"].is_string());
  EXPECT_EQ(f.fake.Count(Route::kDeviceStart), 1u);

  syncer::fakesite::FakeSite other;
  reply = f.Call("POST", "/api/site/start", json::Encode(json::Value{{"url", other.Address()}}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(errorOf(reply), "conclua os envios antes de trocar a biblioteca");
  // The other site got no request and the endpoint is unchanged, so the refusal came before any
  // pairing.
  EXPECT_EQ(other.Requests().size(), 0u);
  EXPECT_EQ(f.site->Endpoint(), f.fake.Address());
}

TEST(SiteRoutesTest, StartWithoutPendingWorkSwitchesLibrary) {
  RoutesFixture f(Mode::kSite);
  syncer::fakesite::FakeSite other;
  // With no pending work, pairing with a different library goes ahead and reaches that site.
  auto reply = f.Call("POST", "/api/site/start", json::Encode(json::Value{{"url", other.Address()}}));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(other.Count(Route::kDeviceStart), 1u);
  // The site client's own refusal comes through.
  reply = f.Call("POST", "/api/site/start", R"({"url":"ftp://x"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_FALSE(errorOf(reply).empty());
}

TEST(SiteRoutesTest, PollWakesTheEngineOnlyWhenConnected) {
  // Local mode is not refused by the poll, and lets the engine's passes run without a network.
  RoutesFixture f(Mode::kLocal);
  ASSERT_TRUE(f.site->SetEndpoint(f.fake.Address()).ok());
  // The pass returned here is the baseline that PassAfter compares against to tell whether the
  // engine ran again.
  syncer::Activity pass = f.RunEngine();
  EXPECT_EQ(f.Call("POST", "/api/site/poll", "{}").status, 400);  // nothing started yet
  // The poll only has something to ask once pairing has started on the site client.
  ASSERT_TRUE(f.site->StartPairing(base::Context::Background(), f.fake.Address()).ok());

  auto reply = f.Call("POST", "/api/site/poll", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"connected\":false}\n");
  // Two seconds without a new pass show that a false poll does not wake the engine.
  EXPECT_FALSE(f.PassAfter(pass.LastScan, pass, 2s)) << "woken without a connection";

  // Approving on the fake makes the next poll return true. That calls Wake, so a new pass should
  // follow within ten seconds.
  f.fake.Approve();
  reply = f.Call("POST", "/api/site/poll", "{}");
  EXPECT_EQ(reply.body, "{\"connected\":true}\n");
  EXPECT_TRUE(f.PassAfter(pass.LastScan, pass, 10s)) << "not woken";
}

TEST(EngineRoutesTest, NamesRetryAudit) {
  RoutesFixture f;
  for (const std::string body : {"", R"({"choice":true})"}) {
    EXPECT_EQ(errorOf(f.Call("POST", "/api/names/resolve", body)), "escolha inválida");
  }
  // The member name is matched in any letter case, so "Choice" is read, but the engine refuses its
  // value.
  auto reply = f.Call("POST", "/api/names/resolve", R"({"Choice":"qualquer"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(errorOf(reply), "escolha os nomes do site ou do gravador");
  EXPECT_EQ(f.Call("POST", "/api/names/resolve", R"({"choice":"recorder"})").body, "{\"ok\":true}\n");

  f.AddPendingJob();
  EXPECT_EQ(f.Call("POST", "/api/retry", "{}").body, "{\"ok\":true}\n");
  // Retry clears the pending job's next attempt time, which reads back as a zero time.
  EXPECT_TRUE(f.store->Snapshot().jobs[0].nextAttempt.IsZero());
  // Audit ignores the body, so even an empty one gets the plain ok reply.
  EXPECT_EQ(f.Call("POST", "/api/audit", "").body, "{\"ok\":true}\n");
}

TEST(StartupRouteTest, WritesTheLoginItemForTheRun) {
  base::TempDir home;
  base::http_testing::ScopedEnv homeEnv("HOME", home.path().c_str());
  // XDG_CONFIG_HOME is unset, so the login item goes under HOME's .config/autostart.
  base::http_testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const std::string item = home.Join(".config/autostart/com.corvellan.app.desktop");

  RoutesFixture f(Mode::kSite);
  ASSERT_TRUE(f.store->SetPersonalArchive(f.dir.Join("arquivo")).ok());
  auto reply = f.Call("POST", "/api/startup", R"({"enabled":true})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  const std::string text = base::ReadTestFile(item);
  // The item's command line must carry the data folder, the trusted flag, the site address and the
  // archive, each quoted, in the order startupArguments builds them.
  EXPECT_NE(text.find("\"--data-dir\" \"" + f.data + "\" \"--trusted-computer\" \"--site\" \"" + f.fake.Address() +
                      "\" \"--keep-recordings\" \"" + f.dir.Join("arquivo") + "\"\n"),
            std::string::npos)
      << text;

  // A string for "enabled" fails the boolean read. The expected message comes from the same Get
  // call on a copy of that body.
  reply = f.Call("POST", "/api/startup", R"({"enabled":"sim"})");
  EXPECT_EQ(reply.status, 400);
  const json::Value sent = {{"enabled", "sim"}};
  auto object = json::Object::From(sent, "startup");
  bool enabled = false;
  EXPECT_EQ(errorOf(reply), object->Get("enabled", &enabled).Message());
  EXPECT_EQ(f.Call("POST", "/api/startup", "").status, 400);

  // Disabling succeeds and removes the item file.
  EXPECT_EQ(f.Call("POST", "/api/startup", R"({"enabled":false})").status, 200);
  EXPECT_FALSE(base::Exists(item));
  // A login item that is not ours stays, and the desktop's message comes through.
  base::WriteTestFile(item, "[Desktop Entry]\nExec=outro\n");
  reply = f.Call("POST", "/api/startup", R"({"enabled":true})");
  EXPECT_EQ(errorOf(reply), "já existe uma configuração de inicialização não gerenciada; ela foi preservada");
}

// A pending job does not block stop, unlike quit.
TEST(StopRoutesTest, StopAlwaysAnswersAndStopsLater) {
  RoutesFixture f;
  f.AddPendingJob();
  auto reply = f.Call("POST", "/api/stop", "{}");
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  EXPECT_EQ(f.stops.load(), 0);  // not before the reply is out
  // The stop runs on its own thread after a 100ms delay, so the test polls for up to 2 seconds.
  for (int i = 0; i < 200 && f.stops.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.stops.load(), 1);

  // Without a stop callback the route still answers ok.
  f.server->Stop = nullptr;
  EXPECT_EQ(f.Call("POST", "/api/stop", "{}").body, "{\"ok\":true}\n");
}

TEST(StopRoutesTest, QuitRefusesPendingWork) {
  RoutesFixture f;
  f.AddPendingJob();
  auto reply = f.Call("POST", "/api/quit", "{}");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(errorOf(reply),
            "Ainda há cópias ou envios pendentes. Deixe o aplicativo aberto para concluir. Os temporários só serão "
            "apagados depois da confirmação do destino.");
  // Waiting well past the 100ms stop delay shows that no stop was scheduled.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.stops.load(), 0);
}

TEST(StopRoutesTest, QuitOnABorrowedComputerCleansFirst) {
  RoutesFixture f(Mode::kDrive, /*borrowed=*/true);
  // An uploaded job whose local copy is still present leaves cleanup pending on the borrowed
  // computer.
  ASSERT_TRUE(f.store->Update([&](syncer::State& s) {
                       syncer::Job job;
                       job.recorderId = std::string(48, 'a');
                       job.id = std::string(64, 'e');
                       job.path = "RECORDER/feita.mp3";
                       job.sha256 = base::Sha256Hex("feita");
                       job.md5 = base::Md5Hex("feita");
                       job.size = 5;
                       job.destination = "corvellan:Shiurim";
                       job.status = std::string(syncer::kStatusUploaded);
                       s.jobs.push_back(job);
                       return base::Error();
                     })
                  .ok());
  const std::string blob = f.store->Blob(base::Sha256Hex("feita"));
  // A local copy that cannot be deleted (a folder with something in it stands at its place) refuses the quit.
  base::WriteTestFile(blob + "/preso", "x");
  ASSERT_TRUE(f.store->CleanupPending());
  auto reply = f.Call("POST", "/api/quit", "{}");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(errorOf(reply),
            "O envio terminou, mas a limpeza local ainda não foi concluída. Feche outros programas que estejam "
            "usando os temporários e tente novamente.");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.stops.load(), 0);

  // A plain file in place of the folder can be deleted. Cleanup then completes and the quit goes
  // through.
  base::RemoveTree(blob);
  base::WriteTestFile(blob, "feita");
  ASSERT_TRUE(f.store->CleanupPending());
  reply = f.Call("POST", "/api/quit", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The successful quit deleted the local copy before answering.
  EXPECT_FALSE(base::Exists(blob));
  for (int i = 0; i < 200 && f.stops.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.stops.load(), 1);
}

}  // namespace
}  // namespace corvellan::web
