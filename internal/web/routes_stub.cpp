// Placeholder bodies of the command routes and the Google sign-in until their own files arrive.
#include "internal/web/server.h"

namespace corvellan::web {

namespace {

// Sets 501 before writing the body, because writeJSON leaves the status as it is. The reply is
// JSON with one "error" member, the same shape as respond's 400 reply for a failed command.
void notImplemented(Response& w) {
  w.status = 501;
  writeJSON(w, base::json::Value{{"error", "não implementado"}});
}

}  // namespace

// Each route below answers through notImplemented and reads nothing from the request. Handler
// reaches all of them after protect's checks, except callback, which it registers without protect.
void Server::diagnosticsReport(const Request&, Response& w) { notImplemented(w); }
void Server::diagnosticsCheck(const Request&, Response& w) { notImplemented(w); }
void Server::updatesCheck(const Request&, Response& w) { notImplemented(w); }
void Server::updatesInstall(const Request&, Response& w) { notImplemented(w); }
void Server::backupEnable(const Request&, Response& w) { notImplemented(w); }
void Server::backupOpen(const Request&, Response& w) { notImplemented(w); }
void Server::setup(const Request&, Response& w) { notImplemented(w); }
void Server::siteStart(const Request&, Response& w) { notImplemented(w); }
void Server::sitePoll(const Request&, Response& w) { notImplemented(w); }
void Server::namesResolve(const Request&, Response& w) { notImplemented(w); }
void Server::retry(const Request&, Response& w) { notImplemented(w); }
void Server::startup(const Request&, Response& w) { notImplemented(w); }
void Server::audit(const Request&, Response& w) { notImplemented(w); }
void Server::stopApp(const Request&, Response& w) { notImplemented(w); }
void Server::quit(const Request&, Response& w) { notImplemented(w); }
void Server::connect(const Request&, Response& w) { notImplemented(w); }
void Server::callback(const Request&, Response& w) { notImplemented(w); }

}  // namespace corvellan::web
