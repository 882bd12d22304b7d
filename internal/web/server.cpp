#include "internal/web/server.h"

#include <openssl/crypto.h>

#include <utility>

#include "internal/base/files.h"
#include "internal/diagnostics/browser.h"
#include "internal/syncer/store.h"
#include "internal/web/assets.h"

namespace corvellan::web {

namespace json = base::json;

namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; form-action 'self'; base-uri 'none'";

// The headers every reply carries, once the request has passed the Host check.
void setSecurityHeaders(Response& w) {
  w.headers.Set("X-Frame-Options", "DENY");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.headers.Set("Referrer-Policy", "no-referrer");
  w.headers.Set("Cache-Control", "no-store");
  w.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
}

// A constant-time comparison; texts of different lengths differ at once.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The clean form of a path: no doubled slashes, no "." or ".." segments, a leading slash, and the trailing
// slash kept when there was one ("/a/." and "/a/b/.." are "/a", as lexical cleaning has them).
std::string cleanPath(std::string_view path) {
  std::string out = base::CleanPath("/" + std::string(path));
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

// Percent-encodes what may not stand in a URL path or query as it is, so that a redirect's Location never
// carries control characters or spaces from the request.
std::string escapeURL(std::string_view text, bool path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos ||
                (!path && (c == '?' || c == '%'));
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The reason text of the statuses the HTTP layer sets by itself.
std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "404 page not found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

struct Route {
  std::string method;
  std::string path;
  HandlerFunc handler;
};

// Routes by exact path; a GET route also answers HEAD; an unknown path gets 404, a known path with another
// method 405 with "Allow"; a path that is not in clean form is redirected to its clean form.
class Router {
 public:
  void Add(std::string method, std::string path, HandlerFunc handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  }

  void Serve(const Request& r, Response& w) const {
    if (r.method != "CONNECT") {
      std::string clean = cleanPath(r.path);
      if (clean != r.path) {
        redirect(r, w, clean);
        return;
      }
    }
    std::string allow;
    for (const Route& route : routes_) {
      if (route.path != r.path) continue;
      if (route.method == r.method || (route.method == "GET" && r.method == "HEAD")) {
        route.handler(r, w);
        return;
      }
      if (!allow.empty()) allow += ", ";
      allow += route.method == "GET" ? "GET, HEAD" : route.method;
    }
    if (allow.empty()) {
      writeText(w, 404, statusText(404));
      return;
    }
    w.headers.Set("Allow", allow);
    writeText(w, 405, statusText(405));
  }

 private:
  static void redirect(const Request& r, Response& w, const std::string& clean) {
    std::string location = escapeURL(clean, true);
    size_t query = r.target.find('?');
    if (query != std::string::npos) location += "?" + escapeURL(std::string_view(r.target).substr(query + 1), false);
    w.status = 301;
    w.headers.Set("Location", location);
    if (r.method == "GET" || r.method == "HEAD") {
      w.SetBody("<a href=\"" + location + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
    }
  }

  std::vector<Route> routes_;
};

}  // namespace

std::shared_ptr<Server> New(std::shared_ptr<syncer::Engine> engine, std::string host, std::string version,
                            std::function<void()> stop) {
  std::shared_ptr<Server> s(new Server());
  s->Engine = std::move(engine);
  s->Host = std::move(host);
  s->Version = std::move(version);
  s->Stop = std::move(stop);
  s->Token = syncer::RandomID();
  s->Client = base::http::NewClient();
  return s;
}

HandlerFunc Server::Handler() {
  auto router = std::make_shared<Router>();
  auto bind = [this](void (Server::*fn)(const Request&, Response&)) {
    return [this, fn](const Request& r, Response& w) { (this->*fn)(r, w); };
  };
  router->Add("GET", "/", bind(&Server::index));
  router->Add("GET", "/app.js", asset("app.js", "text/javascript; charset=utf-8"));
  router->Add("GET", "/style.css", asset("style.css", "text/css; charset=utf-8"));
  router->Add("GET", "/diagnostics.js", diagnosticsScript());
  router->Add("GET", "/api/diagnostics/report", protect(bind(&Server::diagnosticsReport)));
  router->Add("POST", "/api/diagnostics/check", protect(bind(&Server::diagnosticsCheck)));
  router->Add("GET", "/oauth/callback", bind(&Server::callback));
  router->Add("GET", "/api/status", protect(bind(&Server::status)));
  router->Add("GET", "/api/updates", protect(bind(&Server::updatesCheck)));
  router->Add("POST", "/api/updates/install", protect(bind(&Server::updatesInstall)));
  router->Add("POST", "/api/backup/enable", protect(bind(&Server::backupEnable)));
  router->Add("POST", "/api/backup/open", protect(bind(&Server::backupOpen)));
  router->Add("POST", "/api/setup", protect(bind(&Server::setup)));
  router->Add("POST", "/api/connect", protect(bind(&Server::connect)));
  router->Add("POST", "/api/site/start", protect(bind(&Server::siteStart)));
  router->Add("POST", "/api/site/poll", protect(bind(&Server::sitePoll)));
  router->Add("POST", "/api/names/resolve", protect(bind(&Server::namesResolve)));
  router->Add("POST", "/api/retry", protect(bind(&Server::retry)));
  router->Add("POST", "/api/startup", protect(bind(&Server::startup)));
  router->Add("POST", "/api/audit", protect(bind(&Server::audit)));
  router->Add("POST", "/api/stop", protect(bind(&Server::stopApp)));
  router->Add("POST", "/api/quit", protect(bind(&Server::quit)));

  AdmitFunc admit = Admit();
  return [self = shared_from_this(), router, admit](const Request& r, Response& w) {
    // The HTTP layer refused the request by itself when the status is already set.
    bool refused = w.status != 0;
    // A header that could not be read (too large, malformed, another HTTP version, no single Host) comes
    // without its request: there is no Host to check, and the refusal says what is wrong with it.
    bool unread = refused && r.method.empty();
    if (!unread && !admit(r, w)) return;
    setSecurityHeaders(w);
    if (refused) {
      writeText(w, w.status, statusText(w.status));
      return;
    }
    w.status = 200;
    router->Serve(r, w);
  };
}

AdmitFunc Server::Admit() {
  return [self = shared_from_this()](const Request& r, Response& w) {
    // Only the panel's own address: a page on another name (a rebinding name, localhost) is not ours.
    if (r.headers.Count("Host") != 1 || r.headers.Get("Host") != self->Host) {
      w.headers = Headers();
      writeText(w, 403, "host inválido");
      return false;
    }
    return true;
  };
}

HandlerFunc Server::protect(HandlerFunc next) {
  return [this, next = std::move(next)](const Request& r, Response& w) {
    std::string origin = r.headers.Get("Origin");
    if (!origin.empty() && origin != "http://" + Host) {
      writeText(w, 403, "origem inválida");
      return;
    }
    if (!r.headers.Has("X-Corvellan-Token") || !sameSecret(r.headers.Get("X-Corvellan-Token"), Token)) {
      writeText(w, 403, "sessão inválida; reabra o painel");
      return;
    }
    if (r.method == "POST" && r.path != "/api/stop" && r.path != "/api/updates/install" && Engine->Updating()) {
      w.status = 409;
      writeJSON(w, json::Value{{"error", "Aguarde a atualização terminar."}});
      return;
    }
    next(r, w);
  };
}

void Server::index(const Request&, Response& w) {
  std::string page(assets::Index());
  constexpr std::string_view kMark = "__TOKEN__";
  std::string out;
  out.reserve(page.size());
  size_t at = 0;
  for (size_t next; (next = page.find(kMark, at)) != std::string::npos; at = next + kMark.size()) {
    out.append(page, at, next - at);
    out += Token;
  }
  out.append(page, at);
  w.status = 200;
  w.SetBody(std::move(out), "text/html; charset=utf-8");
}

HandlerFunc Server::asset(std::string name, std::string contentType) {
  std::string_view body = assets::File(name);
  return [body, contentType = std::move(contentType)](const Request&, Response& w) {
    w.status = 200;
    w.SetBody(std::string(body), contentType);
  };
}

HandlerFunc Server::diagnosticsScript() {
  auto script = std::make_shared<const std::string>(diagnostics::BrowserScript());
  return [script](const Request&, Response& w) {
    w.status = 200;
    w.SetBody(*script, "text/javascript; charset=utf-8");
  };
}

void Server::respond(Response& w, const Error& err) {
  if (!err) {
    w.status = 200;
    writeJSON(w, json::Value{{"ok", true}});
    return;
  }
  w.status = 400;
  writeJSON(w, json::Value{{"error", err.Message()}});
}

void writeJSON(Response& w, const json::Value& value) { writeJSONText(w, json::Encode(value)); }

void writeJSONText(Response& w, std::string text) {
  text += '\n';
  w.SetBody(std::move(text), "application/json");
}

void writeText(Response& w, int status, std::string_view message) {
  w.status = status;
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.SetBody(std::string(message) + "\n", "text/plain; charset=utf-8");
}

base::Result<json::Value> decode(Response& w, const Request& r) {
  std::string_view body = r.body;
  bool over = body.size() > kDecodeLimit;
  if (over) {
    // The rest of the body is never read: the connection is not reused after the reply.
    w.headers.Set("Connection", "close");
    body = body.substr(0, kDecodeLimit);
  }
  auto value = json::Parse(body);
  if (!value.ok()) return over ? Error::Replace("http: request body too large", value.error()) : value.error();
  // A number or literal that reaches the limit's very end might go on past it.
  if (over && !value->is_structured() && !value->is_string()) {
    char last = body.back();
    if (last != ' ' && last != '\t' && last != '\n' && last != '\r') {
      return Error::New("http: request body too large");
    }
  }
  return value;
}

}  // namespace corvellan::web
