// The panel's command routes: thin layers that read a small body, check what only the panel knows (the
// delivery mode, a borrowed computer, pending work), call one operation of another part of the program and
// turn its result into a reply.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/thread.h"
#include "internal/desktop/desktop.h"
#include "internal/diagnostics/log.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/site.h"
#include "internal/syncer/store.h"
#include "internal/updates/manager.h"
#include "internal/web/commands.h"
#include "internal/web/server.h"

namespace corvellan::web {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// The connection test and the update check may take this long; the release notice less.
constexpr auto kCheckLimit = 12s;
constexpr auto kReleaseLimit = 5s;
// Stop and quit answer first and stop the application this much later, so that the reply reaches the page.
constexpr auto kStopDelay = 100ms;

constexpr const char* kQuitPending =
    "Ainda há cópias ou envios pendentes. Deixe o aplicativo aberto para concluir. Os temporários só serão "
    "apagados depois da confirmação do destino.";
constexpr const char* kQuitCleanup =
    "O envio terminou, mas a limpeza local ainda não foi concluída. Feche outros programas que estejam usando os "
    "temporários e tente novamente.";

void refuse(Response& w, int status, const std::string& message) {
  w.status = status;
  writeJSON(w, json::Value{{"error", message}});
}

// The text members of a decoded body, read with the JSON rules (any letter case, others ignored, absent
// ones left empty); a body that is no object, or a member of another type, is an error.
base::Error textMembers(const json::Value& body, std::initializer_list<std::pair<const char*, std::string*>> members) {
  auto object = json::Object::From(body, "body");
  if (!object.ok()) return object.error();
  for (const auto& [name, out] : members) {
    if (base::Error err = object->Get(name, out)) return err;
  }
  return {};
}

// The site client of the delivery hub when it has an address, else null.
std::shared_ptr<syncer::SiteRemote> siteWithAddress(const syncer::Rclone& hub, std::string* address) {
  if (!hub.Site) return nullptr;
  *address = hub.Site->Endpoint();
  return address->empty() ? nullptr : hub.Site;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

base::Result<std::string> folderDestination(std::string_view raw) {
  std::string_view folder = trimSpace(raw);
  if (folder.empty()) folder = "Shiurim";
  if (folder.find_first_of("\\:\r\n") != std::string_view::npos || folder.front() == '/') {
    return base::Error::New("use um nome de pasta relativo, como Shiurim");
  }
  size_t start = 0;
  while (true) {
    const size_t end = folder.find('/', start);
    const std::string_view part = folder.substr(start, end == std::string_view::npos ? folder.npos : end - start);
    if (part.empty() || part == "." || part == "..") return base::Error::New("nome de pasta inválido");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "corvellan:" + std::string(folder);
}

std::vector<std::string> startupArguments(const RunMode& mode) {
  std::vector<std::string> args;
  if (!mode.borrowed) args.push_back("--trusted-computer");
  // The site option defaults to the library site, so Drive and local-folder runs must say "no site"
  // explicitly, and a local-folder run cannot start without its folder.
  args.push_back("--site");
  args.push_back(mode.site);
  if (mode.localOnly) {
    args.push_back("--local-destination");
    args.push_back(mode.localDestination);
  }
  if (!mode.personalArchive.empty()) {
    args.push_back("--keep-recordings");
    args.push_back(mode.personalArchive);
  }
  return args;
}

void Server::diagnosticsReport(const Request&, Response& w) {
  w.status = 200;
  w.headers.Set("Content-Disposition", "attachment; filename=\"Corvellan-diagnostico.json\"");
  writeJSON(w, diagnostics::ToJSON(diagnostics::Snapshot(Engine->Diagnostics)));
}

void Server::diagnosticsCheck(const Request&, Response& w) {
  const syncer::Rclone& hub = *Engine->Remote;
  if (hub.LocalOnly) {
    w.status = 200;
    writeJSON(w, json::Value{{"message", "O aplicativo está em modo local. Não há envio à internet."},
                             {"reachable", true}});
    return;
  }
  std::string address;
  auto site = siteWithAddress(hub, &address);
  if (!site) return refuse(w, 400, "informe o endereço da biblioteca antes de testar");
  auto loginConfigured = site->Check(Context.WithTimeout(kCheckLimit));
  // The site client has recorded the cause in the diagnostics log; the page offers its export.
  if (!loginConfigured.ok()) return refuse(w, 400, "a conexão falhou; exporte o diagnóstico para investigação");
  w.status = 200;
  writeJSON(w, json::Value{{"message", *loginConfigured
                                           ? "Conexão com o site confirmada."
                                           : "Conexão confirmada. O login Google do site ainda precisa ser configurado."},
                           {"reachable", true}});
}

void Server::updatesCheck(const Request&, Response& w) {
  if (Updater) {
    auto state = Updater->Check(Context.WithTimeout(kCheckLimit));
    if (!state.ok()) return respond(w, state.error());
    w.status = 200;
    writeJSON(w, updates::stateValue(*state));
    return;
  }
  std::string address;
  auto site = siteWithAddress(*Engine->Remote, &address);
  w.status = 200;
  if (!site) return writeJSON(w, json::Value{{"available", false}});
  auto notice = site->CheckRelease(Context.WithTimeout(kReleaseLimit), Version);
  if (!notice.ok()) return respond(w, notice.error());
  auto value = json::Parse(syncer::encodeReleaseNotice(*notice));
  writeJSON(w, value.ok() ? *value : json::Value{{"available", false}});
}

void Server::updatesInstall(const Request&, Response& w) {
  if (!Updater) return refuse(w, 400, "atualização integrada não configurada");
  if (base::Error err = Updater->Start()) return respond(w, err);
  w.status = 202;
  writeJSON(w, updates::stateValue(Updater->State()));
}

void Server::backupEnable(const Request&, Response& w) {
  if (Engine->Store->Borrowed()) {
    return refuse(w, 400, "instale no modo Meu computador pessoal para guardar um backup permanente");
  }
  auto folder = desktop::PersonalArchiveDir();
  if (!folder.ok()) return respond(w, folder.error());
  // Waits for a running device pass to end.
  respond(w, Engine->EnablePersonalBackup(*folder));
}

void Server::backupOpen(const Request&, Response& w) {
  const std::string archive = Engine->Store->PersonalArchive();
  if (Engine->Store->Borrowed() || archive.empty()) return refuse(w, 400, "backup pessoal ainda não está ativado");
  respond(w, desktop::OpenFolder(archive));
}

void Server::setup(const Request& r, Response& w) {
  std::string root, name, folder;
  auto body = decode(w, r);
  if (!body.ok() || textMembers(*body, {{"root", &root}, {"name", &name}, {"folder", &folder}})) {
    return refuse(w, 400, "configuração inválida");
  }
  const syncer::Rclone& hub = *Engine->Remote;
  base::Result<std::string> destination = folderDestination(folder);
  std::string address;
  // A site has its own folder rules and messages.
  if (auto site = siteWithAddress(hub, &address)) destination = site->Destination(folder);
  // A local-folder queue keeps the folder it was started with, whatever the page sent.
  if (hub.LocalOnly) destination = Engine->Store->Snapshot().config.destination;
  if (!destination.ok()) return respond(w, destination.error());
  respond(w, Engine->Configure(root, name, *destination));
}

void Server::siteStart(const Request& r, Response& w) {
  std::string url;
  auto body = decode(w, r);
  if (!body.ok() || textMembers(*body, {{"url", &url}})) return refuse(w, 400, "endereço inválido");
  const syncer::Rclone& hub = *Engine->Remote;
  if (!hub.Site || hub.LocalOnly) return refuse(w, 400, "conexão ao site indisponível neste modo");
  bool pending = Engine->Store->Pending() > 0;
  if (!pending) {
    const syncer::Activity activity = Engine->Activity();
    pending = activity.Uploading || activity.Copying;
  }
  if (pending) {
    // Pairing again with the current library is allowed while work is pending; switching libraries is not.
    std::string_view sent = trimSpace(url);
    while (!sent.empty() && sent.back() == '/') sent.remove_suffix(1);
    if (sent != hub.Site->Endpoint()) return refuse(w, 400, "conclua os envios antes de trocar a biblioteca");
  }
  auto verification = hub.Site->StartPairing(Context, url);
  if (!verification.ok()) return respond(w, verification.error());
  w.status = 200;
  writeJSON(w, json::Value{{"url", *verification}});
}

void Server::sitePoll(const Request&, Response& w) {
  const syncer::Rclone& hub = *Engine->Remote;
  if (!hub.Site) return refuse(w, 400, "conexão indisponível");
  auto connected = hub.Site->PollPairing(Context);
  if (!connected.ok()) return respond(w, connected.error());
  // Uploads waiting for the pairing start at once.
  if (*connected) Engine->Wake();
  w.status = 200;
  writeJSON(w, json::Value{{"connected", *connected}});
}

void Server::namesResolve(const Request& r, Response& w) {
  std::string choice;
  auto body = decode(w, r);
  if (!body.ok() || textMembers(*body, {{"choice", &choice}})) return refuse(w, 400, "escolha inválida");
  respond(w, Engine->ResolveNames(choice));
}

void Server::retry(const Request&, Response& w) { respond(w, Engine->Retry()); }

void Server::startup(const Request& r, Response& w) {
  auto body = decode(w, r);
  if (!body.ok()) return respond(w, body.error());
  bool enabled = false;
  auto object = json::Object::From(*body, "startup");
  if (!object.ok()) return respond(w, object.error());
  if (base::Error err = object->Get("enabled", &enabled)) return respond(w, err);

  const syncer::Rclone& hub = *Engine->Remote;
  RunMode mode;
  mode.borrowed = Engine->Store->Borrowed();
  std::string address;
  if (siteWithAddress(hub, &address)) mode.site = address;
  mode.localOnly = hub.LocalOnly;
  if (mode.localOnly) mode.localDestination = Engine->Store->Snapshot().config.destination;
  mode.personalArchive = Engine->Store->PersonalArchive();
  respond(w, desktop::SetStartup(enabled, Engine->Store->Dir(), startupArguments(mode), *FS));
}

void Server::audit(const Request&, Response& w) {
  Engine->Audit();
  respond(w, {});
}

// Answers, then stops the application a moment later on a thread of its own.
static void answerAndStop(Server& server, Response& w) {
  server.respond(w, {});
  if (!server.Stop) return;
  auto stop = server.Stop;
  base::Clock* clock = server.TimeSource;
  // Without a thread for the delay, stop now rather than never.
  if (!base::StartDetached([stop, clock] {
        clock->SleepFor(kStopDelay);
        stop();
      })) {
    stop();
  }
}

void Server::stopApp(const Request&, Response& w) { answerAndStop(*this, w); }

void Server::quit(const Request&, Response& w) {
  syncer::Store& store = *Engine->Store;
  bool pending = store.Pending() > 0;
  if (!pending) {
    const syncer::Activity activity = Engine->Activity();
    pending = activity.Copying || activity.Uploading;
  }
  if (pending) return refuse(w, 409, kQuitPending);
  if (store.Borrowed()) {
    base::Error err = store.CleanUploaded();
    if (err || store.CleanupPending()) return refuse(w, 409, kQuitCleanup);
  }
  answerAndStop(*this, w);
}

}  // namespace corvellan::web
