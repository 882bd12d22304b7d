// The site client's transport: the one request routine every exchange goes through, and its JSON wrapper.
#include "internal/syncer/site_transport.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "internal/diagnostics/classify.h"

namespace corvellan::syncer {

namespace json = base::json;
namespace http = base::http;

namespace {

// User-facing error texts in Portuguese, returned as the Error message; the upload tests compare
// several of them word for word, so any change to the wording must be made there too.
constexpr std::string_view kMsgEndpoint = "endereço da biblioteca inválido";
constexpr std::string_view kMsgBuild = "não foi possível montar a requisição à biblioteca";
constexpr std::string_view kMsgTransport = "não foi possível falar com a biblioteca; confira sua conexão";
constexpr std::string_view kMsgBadReply = "resposta inválida da biblioteca";
constexpr std::string_view kMsgUnexpectedPage =
    "o endereço retornou uma página inesperada; confira o diagnóstico de conexão e a autorização do filtro";
constexpr std::string_view kMsgExpired = "sua sessão expirou; conecte o aplicativo ao site novamente";
constexpr std::string_view kMsgForbidden = "sua conta não tem permissão para esta operação";
constexpr std::string_view kMsgStorage = "o armazenamento está cheio ou indisponível; os áudios locais foram preservados";
constexpr std::string_view kMsgNotConfirmed = "a biblioteca ainda não confirmou a operação; os arquivos foram preservados";

// Read from each reply's head and from the full reply; it becomes the requestId of the diagnostics
// event, or "" when the header is absent.
constexpr std::string_view kRequestIDHeader = "X-Corvellan-Request-ID";

Error fail(std::string_view message) { return Error::New(std::string(message)); }

// RFC 9110 token characters: what a method or a header name consists of.
bool isToken(std::string_view s) {
  // An empty method or header name is refused, so a header such as {"", "x"} makes Send fail with
  // the build message.
  if (s.empty()) return false;
  constexpr std::string_view kTokenChars =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return s.find_first_not_of(kTokenChars) == std::string_view::npos;
}

// A request path as the caller escaped it: "/" first, visible ASCII only, no fragment.
bool requestPath(std::string_view path) {
  // A query string passes, since '?' and '=' are visible ASCII; "/api/sync?x=1" is accepted and
  // "api/sync" is not.
  if (!path.starts_with("/")) return false;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    // Bytes up to 0x20 cover space and control characters, and bytes from 0x7f cover DEL and every
    // non-ASCII byte. So "/a b" and an unescaped UTF-8 path are refused, and the caller must
    // percent-escape them.
    if (b <= 0x20 || b >= 0x7f || c == '#') return false;
  }
  return true;
}

// Only reached for statuses other than 200 and 202. 401, 403 and 507 get their own texts, and
// everything else falls to the not-confirmed text: an interrupted chunk answered with 500 surfaces
// as that message.
std::string_view statusMessage(long status) {
  switch (status) {
    case 401:
      return kMsgExpired;
    case 403:
      return kMsgForbidden;
    case 507:
      return kMsgStorage;
    default:
      return kMsgNotConfirmed;
  }
}

}  // namespace

// The query is cut off first, so "/api/uploads/ab12/status?x=1" maps to "site_upload_status". Any
// other path under "/api/uploads/" counts as a chunk, and unknown paths fall back to
// "site_request".
std::string_view siteOperation(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path == "/api/health") return "site_health";
  if (path == "/api/device/start") return "device_start";
  if (path == "/api/device/poll") return "device_poll";
  if (path == "/api/uploads") return "site_upload";
  if (path.starts_with("/api/uploads/")) return path.ends_with("/status") ? "site_upload_status" : "site_upload_chunk";
  if (path == "/api/podcasts") return "podcast_sync";
  if (path == "/api/sync") return "name_sync";
  if (path == "/api/sync/name") return "name_update";
  if (path == "/api/logout") return "session_end";
  return "site_request";
}

// Only A-Z are changed; all other bytes, including UTF-8 sequences, are copied unchanged, so the
// length never changes.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Send checks the address, the method, the path and the declared length before building anything.
// It then merges the headers, performs one HTTP exchange and classifies the outcome. Every return
// path sets event.kind first, because the event records that kind when it is destroyed on the way
// out.
Result<std::string> siteTransport::Send(const base::Context& ctx, const siteRequest& request) {
  const std::string& endpoint = request.endpoint;
  const std::string& method = request.method;
  const std::string& path = request.path;
  const SiteBody* body = request.body;
  const bool auth = request.authenticated;
  // Every exchange leaves exactly one event, recorded on the way out whatever path it takes.
  struct PendingEvent {
    // Copying is deleted so that no second destructor call can record a duplicate event.
    PendingEvent(SiteRemote* s, std::string_view op) : site(s), operation(op) {}
    PendingEvent(const PendingEvent&) = delete;
    PendingEvent& operator=(const PendingEvent&) = delete;
    SiteRemote* site;
    std::string_view operation;
    // This initializer reads `site`, which is safe only because `site` is declared above it and
    // members initialize in declaration order.
    base::Clock::Steady::time_point started = site->Clock->SteadyNow();
    std::string kind = "success";
    long status = 0;
    std::string requestId;
    ~PendingEvent() {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(site->Clock->SteadyNow() - started);
      // Successful health checks leave no event, while failed ones still do.
      if (kind == "success" && operation == "site_health") return;
      site->record(operation, kind, status, elapsed.count(), std::move(requestId));
    }
  } event{site_, siteOperation(path)};

  // Callers pass the address in normalized form; anything else is a fault that must not reach the network.
  auto normalized = normalizeSiteAddress(endpoint, site_->AllowLoopback);
  // An address that normalizes to a different string is refused as well. An address with a
  // different letter case or a trailing slash would also be refused if normalization rewrites it.
  if (!normalized.ok() || *normalized != endpoint) {
    event.kind = "unknown";
    return fail(kMsgEndpoint);
  }

  http::Request req;
  req.method = method;
  req.url = endpoint + path;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSiteTimeout);
  req.maxBody = kSiteReplyLimit;
  // A negative contentLength skips the comparison. With no body, the size is 0, so a declared 0
  // passes and any other number fails.
  const int64_t bodySize = body != nullptr ? body->size() : 0;
  if (!isToken(method) || !requestPath(path) || (request.contentLength >= 0 && request.contentLength != bodySize)) {
    event.kind = "unknown";
    return fail(kMsgBuild);
  }
  if (body != nullptr) {
    if (body->file) {
      // A file range is handed to the HTTP client to stream, so only the range's length matters to
      // the check above.
      req.bodyFile = body->file;
    } else {
      req.body = body->bytes;
    }
  }

  // Header names are compared without regard to letter case; a later entry replaces an earlier one.
  std::vector<http::Header> sent;
  auto set = [&](const std::string& name, const std::string& value) {
    // Content-Type never enters the header list; the last value given wins, through
    // req.contentType.
    if (json::EqualFold(name, "Content-Type")) {
      req.contentType = value;
      return;
    }
    for (auto& header : sent) {
      if (json::EqualFold(header.name, name)) {
        header.value = value;
        return;
      }
    }
    sent.push_back({name, value});
  };
  // The session headers are set before the caller's, so a caller header with the same name, in any
  // letter case, replaces them.
  if (auth) {
    set("X-Corvellan-Recording-Scope", "RECORDER");
    auto token = site_->credentials(endpoint);
    // If no stored session exists, the request stops here without touching the network, and the
    // event kind is "session".
    if (!token.ok()) {
      event.kind = "session";
      return token.error();
    }
    set("Authorization", "Bearer " + *token);
  }
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !http::SafeHeaderValue(value)) {
      event.kind = "unknown";
      return fail(kMsgBuild);
    }
    set(name, value);
  }
  // The token is taken after merging, so it is the value actually sent. Only that token is passed
  // to wipeRefused on a 401.
  std::string authorization;
  for (const auto& header : sent) {
    if (json::EqualFold(header.name, "Authorization")) authorization = header.value;
  }
  req.headers = std::move(sent);

  // Once the reply's head has arrived, a failure belongs to reading the body, not to reaching the site.
  bool replied = false;
  // Returning an empty Error lets the body be read; the flag separates a broken body from an
  // unreachable site.
  req.onHeaders = [&](const http::Response& head) {
    replied = true;
    event.status = head.status;
    event.requestId = head.Get(kRequestIDHeader).value_or("");
    return Error();
  };

  // SiteRemote::Client, when set, replaces the default client; otherwise a new one is made for
  // each call.
  std::shared_ptr<http::Client> client = site_->Client ? site_->Client : http::NewClient();
  auto reply = client->Do(ctx, req);
  if (!reply.ok()) {
    if (replied) {
      event.kind = "unexpected_response";
      return fail(kMsgBadReply);
    }
    event.kind = diagnostics::Classify(reply.error());
    // Cancellation or a deadline returns the context's own error, but the event has already been
    // classified from the transport error.
    if (Error err = ctx.Err()) return err;
    return fail(kMsgTransport);
  }
  event.status = reply->status;
  event.requestId = reply->Get(kRequestIDHeader).value_or("");

  // The size test comes first: an oversized reply is not the site's, whatever its status says.
  if (reply->bodyTooLarge) {
    event.kind = "unexpected_response";
    return fail(kMsgBadReply);
  }
  // The check is a case-insensitive substring match, so "Application/JSON; charset=utf-8" passes.
  // An HTML login page answered with 200 gets the unexpected-page text.
  if (reply->status == 200 || reply->status == 202) {
    if (asciiLower(reply->Get("Content-Type").value_or("")).find("application/json") == std::string::npos) {
      event.kind = "unexpected_response";
      return fail(kMsgUnexpectedPage);
    }
    return std::move(reply->body);
  }
  event.kind = "http";
  // Only an authenticated request's 401 forgets the session; a 401 to an unauthenticated call
  // leaves it alone.
  if (reply->status == 401 && auth) site_->wipeRefused(authorization);
  return fail(statusMessage(reply->status));
}

// `body` lives on this frame while Send runs, so the pointer stored in `request` stays valid.
// Without `in`, contentLength becomes 0, which matches the null body.
Error siteTransport::JSON(const base::Context& ctx, siteRequest request, const json::Value* in,
                          const SiteDecoder& out) {
  SiteBody body;
  if (in != nullptr) body.bytes = json::Encode(*in);
  request.body = in != nullptr ? &body : nullptr;
  request.contentLength = body.size();
  // The site reads every exchange as JSON, body-less ones included.
  request.headers = {{"Content-Type", "application/json"}};
  auto reply = Send(ctx, request);
  if (!reply.ok()) return reply.error();
  auto value = json::Parse(*reply);
  // Parse errors and decoder errors are treated alike. Both add a second event, "invalid_json"
  // with status 0 and elapsed 0, after the exchange's own success event, and both return the
  // bad-reply text.
  Error decoded = value.ok() ? (out ? out(*value) : Error()) : value.error();
  if (decoded) {
    site_->record(siteOperation(request.path), "invalid_json", 0, 0, "");
    return fail(kMsgBadReply);
  }
  return {};
}

// Forwards to SiteRemote, so the same lookup Send uses for the Authorization header is available
// to the client's other files.
Result<std::string> siteTransport::Credentials(const std::string& endpoint) { return site_->credentials(endpoint); }

}  // namespace corvellan::syncer
