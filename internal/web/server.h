// The control panel: a small web application served to the user's own browser on the loopback interface.
// One Server holds what every panel request needs; Handler() builds the route table once and wraps it in
// the checks that every request passes (the panel's own Host, then fixed security headers), and every route
// under "/api/" also passes protect (Origin, session token, update gate).
#pragma once

#include <chrono>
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
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/syncer/engine.h"
#include "internal/syncer/site.h"
#include "internal/web/message.h"
#include "internal/web/status.h"

namespace corvellan::updates {
class Manager;
}  // namespace corvellan::updates

namespace corvellan::web {

using base::Error;
// One request handler: it fills the reply for the request.
using HandlerFunc = std::function<void(const Request& r, Response& w)>;
// Looks at a request whose header has arrived, before any byte of its body is read: true lets the request be
// read on; false refuses it with the reply it filled.
using AdmitFunc = std::function<bool(const Request& r, Response& w)>;

// Google's OAuth 2.0 endpoints for the Drive sign-in.
inline constexpr const char* kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleTokenURL = syncer::kGoogleTokenURL;

// The Google token exchange's overall time limit.
inline constexpr std::chrono::milliseconds kClientTimeout{30000};

// The largest request body that decode reads.
inline constexpr size_t kDecodeLimit = 65536;

// The pending Google authorization of the Drive sign-in.
struct authorization {
  std::string ClientID;
  std::string ClientSecret;
  std::string State;
  std::string Verifier;
  base::Time Deadline;
};

class Server;

// A new panel server with a fresh session token. The caller sets Updater (and, in tests, the Google
// addresses) before it calls Handler.
std::shared_ptr<Server> New(std::shared_ptr<syncer::Engine> engine, std::string host, std::string version,
                            std::function<void()> stop);

class Server : public std::enable_shared_from_this<Server> {
 public:
  std::shared_ptr<syncer::Engine> Engine;
  // The panel's own address as host:port, exactly as the bound listener reports it.
  std::string Host;
  // The session token: 48 lower-case hexadecimal characters, new at every start.
  std::string Token;
  std::string Version;

  // Guards pending.
  std::mutex mu;
  // The Google authorization in progress, if any.
  std::unique_ptr<authorization> pending;

  // Used only for the Google token exchange; each request asks for kClientTimeout.
  std::shared_ptr<base::http::Client> Client;
  // Stops the whole application; absent, the stop and quit routes only answer.
  std::function<void()> Stop;
  // The update manager, may be absent.
  std::shared_ptr<updates::Manager> Updater;
  // The application context. The HTTP layer gives no sign that a browser went away, so the routes that
  // reach the network run under this context (with their own limits added) and end with the application.
  base::Context Context = base::Context::Background();
  // The login item's file system; the clock of the Google authorization's lifetime and the stop's delay.
  // Both outlive the server.
  base::FileSystem* FS = &base::RealFileSystem();
  base::Clock* TimeSource = &base::RealClock();

  // Google's consent page and token endpoint; tests point them at a fake server on loopback.
  std::string GoogleAuthURL = kGoogleAuthURL;
  std::string GoogleTokenURL = kGoogleTokenURL;

  // The panel's request handler. Called once; the route table it builds never changes afterwards. The
  // handler keeps this server alive for as long as it exists. It is also given the requests that the HTTP
  // layer refuses by itself (malformed, too large, compressed), with the reply's status already set, so
  // that those replies carry the panel's headers too; a header over the size limit (431) was never read,
  // so that refusal goes without the Host check.
  HandlerFunc Handler();

  // The Host check alone, for the HTTP layer to run as soon as a request's header has arrived: a body sent
  // to another name is never read.
  AdmitFunc Admit();

  // Command replies: {"ok":true}, or 400 with {"error": the error's text}.
  void respond(Response& w, const Error& err);

 private:
  friend std::shared_ptr<Server> New(std::shared_ptr<syncer::Engine> engine, std::string host,
                                     std::string version, std::function<void()> stop);
  friend struct ServerPeer;  // tests
  Server() = default;

  // Wraps a route under "/api/": Origin, session token, then the update gate.
  HandlerFunc protect(HandlerFunc next);

  // The page, with the session token in place.
  void index(const Request& r, Response& w);
  // One of the program's own files, served as it is.
  HandlerFunc asset(std::string name, std::string contentType);
  // The browser-side diagnostics script. The handler keeps its own copy: a request may still run while the
  // process ends, after the program's lazily built statics are gone.
  HandlerFunc diagnosticsScript();

  // The status reply, and its sources read one by one, each under its own lock.
  void status(const Request& r, Response& w);
  StatusSources statusSources();
  base::json::Value updateValue();
  bool startupEnabled();

  // Command routes.
  void diagnosticsReport(const Request& r, Response& w);
  void diagnosticsCheck(const Request& r, Response& w);
  void updatesCheck(const Request& r, Response& w);
  void updatesInstall(const Request& r, Response& w);
  void backupEnable(const Request& r, Response& w);
  void backupOpen(const Request& r, Response& w);
  void setup(const Request& r, Response& w);
  void siteStart(const Request& r, Response& w);
  void sitePoll(const Request& r, Response& w);
  void namesResolve(const Request& r, Response& w);
  void retry(const Request& r, Response& w);
  void startup(const Request& r, Response& w);
  void audit(const Request& r, Response& w);
  void stopApp(const Request& r, Response& w);
  void quit(const Request& r, Response& w);

  // The Google Drive sign-in.
  void connect(const Request& r, Response& w);
  void callback(const Request& r, Response& w);
};

// Writes value as the JSON reply (content type "application/json", the JSON text and a line feed). The
// status is left as it is (200 unless the caller set another).
void writeJSON(Response& w, const base::json::Value& value);
// The same with JSON text already encoded.
void writeJSONText(Response& w, std::string text);

// A plain-text reply: the message and a line feed, content type "text/plain; charset=utf-8", nosniff.
void writeText(Response& w, int status, std::string_view message);

// Reads the request body as one JSON value: at most kDecodeLimit bytes, only the first value. An empty
// body, malformed JSON, or a value that runs past the limit is an error. A body longer than the limit also
// asks for the connection to be closed after the reply. Routes read their members from the value with
// base::json::Object, whose errors cover a member of the wrong type.
base::Result<base::json::Value> decode(Response& w, const Request& r);

}  // namespace corvellan::web
