// Device pairing with the site, the stored session and the credential lookup of authenticated exchanges.
#include <chrono>

#include "internal/syncer/site.h"
#include "internal/syncer/site_transport.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {

constexpr std::string_view kMsgNotCorvellan = "a conexão não retornou a identificação do Corvellan";
constexpr std::string_view kMsgVaultLocked = "desbloqueie o cofre deste computador para lembrar a conta";
constexpr std::string_view kMsgBadPairing = "a biblioteca retornou uma autorização inválida";
constexpr std::string_view kMsgNoPairing = "inicie uma nova conexão ao site";
constexpr std::string_view kMsgBadSession = "sessão inválida recebida da biblioteca";
constexpr std::string_view kMsgInvalidated = "autorize este computador novamente no site";
constexpr std::string_view kMsgNoVault = "conecte o aplicativo à biblioteca";
constexpr std::string_view kMsgNoSession = "conecte sua conta ao site nesta sessão";
constexpr std::string_view kMsgSessionEnded = "a sessão do site expirou; conecte novamente";

// The longest pairing the client waits for, and the longest sessions it accepts.
constexpr int64_t kPairingLimit = 600;
constexpr int64_t kRememberedSessionLimit = 2592000;  // 30 days
constexpr int64_t kBorrowedSessionLimit = 28800;      // 8 hours

Error fail(std::string_view message) { return Error::New(std::string(message)); }

// A bearer token goes into a header: besides its length, only the characters of an OAuth bearer token
// (RFC 6750) are let through, so nothing the site sends can shape the request.
bool validToken(std::string_view token) {
  if (token.size() != kSiteTokenLength) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string encodeSiteSession(const siteSession& session) {
  json::Value v = json::Value::object();
  v["siteToken"] = session.siteToken;
  v["expires"] = session.expires.Format();
  if (session.uploadAllowed) v["uploadAllowed"] = *session.uploadAllowed;
  return json::Encode(v);
}

Result<siteSession> decodeSiteSession(std::string_view token) {
  auto value = json::Parse(token);
  if (!value.ok()) return value.error();
  auto object = json::Object::From(*value, "session");
  if (!object.ok()) return object.error();
  siteSession session;
  std::string expires;
  if (Error err = object->Get("siteToken", &session.siteToken)) return err;
  if (Error err = object->Get("expires", &expires)) return err;
  if (!expires.empty()) {
    auto parsed = base::Time::Parse(expires);
    if (!parsed.ok()) return parsed.error();
    session.expires = *parsed;
  }
  if (const json::Value* allowed = object->Find("uploadAllowed")) {
    if (!allowed->is_boolean()) return object->TypeError("uploadAllowed", "bool");
    session.uploadAllowed = allowed->get<bool>();
  }
  return session;
}

Result<bool> SiteRemote::Check(const base::Context& ctx) {
  std::string service;
  bool loginConfigured = false;
  Error err = siteTransport(*this).JSON(ctx, {.endpoint = Endpoint(), .method = "GET", .path = "/api/health"}, nullptr,
                                        [&](const json::Value& v) -> Error {
                                          auto o = json::Object::From(v, "health");
                                          if (!o.ok()) return o.error();
                                          if (Error e = o->Get("service", &service)) return e;
                                          return o->Get("loginConfigured", &loginConfigured);
                                        });
  if (err) return err;
  if (service != "Corvellan") {
    // A successful health exchange leaves no event, so this is the only trace of a foreign service.
    record("site_health", "unexpected_response", 0, 0, "");
    return fail(kMsgNotCorvellan);
  }
  return loginConfigured;
}

Result<std::string> SiteRemote::StartPairing(const base::Context& ctx, std::string_view address) {
  auto origin = normalizeSiteAddress(address, AllowLoopback);
  if (!origin.ok()) return origin.error();
  // The vault is asked even when nothing will be remembered: the session has to be kept somewhere.
  if (!Vault || Vault->Check()) return fail(kMsgVaultLocked);

  std::string id, secret, verificationURL;
  int64_t expiresIn = 0;
  json::Value in = json::Value::object();
  in["remember"] = Remember;
  Error err = siteTransport(*this).JSON(
      ctx, {.endpoint = *origin, .method = "POST", .path = "/api/device/start"}, &in,
      [&](const json::Value& v) -> Error {
        auto o = json::Object::From(v, "pairing");
        if (!o.ok()) return o.error();
        for (Error e : {o->Get("ID", &id), o->Get("Secret", &secret), o->Get("VerificationURL", &verificationURL),
                        o->Get("expiresIn", &expiresIn)}) {
          if (e) return e;
        }
        return Error();
      });
  if (err) return err;

  // The user is sent to this page to approve: it must be the very site being paired, at its root.
  auto page = parseSiteURL(verificationURL);
  if (!page.ok() || page->scheme + "://" + page->host != *origin || page->path != "/" || page->hasUser ||
      id.size() != kSiteIDLength || secret.size() != kSiteIDLength || expiresIn < 1 || expiresIn > kPairingLimit) {
    return fail(kMsgBadPairing);
  }

  std::lock_guard lock(mu);
  endpoint = *origin;
  pair = sitePair{id, secret, *origin, Now().Add(std::chrono::seconds(expiresIn))};
  return verificationURL;
}

Result<bool> SiteRemote::PollPairing(const base::Context& ctx) {
  // Held across the exchange and the save, so that no authenticated exchange starts with a session that is
  // being replaced. The poll itself goes without auth and so never takes this lock again.
  std::lock_guard lock(mu);
  if (!pair || Now() > pair->Expires) return fail(kMsgNoPairing);

  bool pending = false;
  std::string token;
  int64_t expiresIn = 0;
  std::optional<bool> uploadAllowed;
  json::Value in = json::Value::object();
  in["id"] = pair->ID;
  in["secret"] = pair->Secret;
  Error err = siteTransport(*this).JSON(
      ctx, {.endpoint = pair->Origin, .method = "POST", .path = "/api/device/poll"}, &in,
      [&](const json::Value& v) -> Error {
        auto o = json::Object::From(v, "poll");
        if (!o.ok()) return o.error();
        for (Error e : {o->Get("pending", &pending), o->Get("token", &token), o->Get("expiresIn", &expiresIn)}) {
          if (e) return e;
        }
        if (const json::Value* allowed = o->Find("uploadAllowed")) {
          if (!allowed->is_boolean()) return o->TypeError("uploadAllowed", "bool");
          uploadAllowed = allowed->get<bool>();
        }
        return Error();
      });
  if (err) return err;
  if (pending) return false;

  const int64_t limit = Remember ? kRememberedSessionLimit : kBorrowedSessionLimit;
  if (!validToken(token) || expiresIn <= 0 || expiresIn > limit) return fail(kMsgBadSession);

  siteSession session{token, Now().Add(std::chrono::seconds(expiresIn)), uploadAllowed};
  if (!Vault) return fail(kMsgNoVault);
  if (Error saved = Vault->Save(Credentials{pair->Origin, "", "", encodeSiteSession(session)})) return saved;

  endpoint = pair->Origin;
  pair.reset();
  invalidated = false;
  return true;
}

Result<std::string> SiteRemote::credentials(const std::string& forEndpoint) {
  std::lock_guard lock(mu);
  return credentialsLocked(forEndpoint);
}

Result<std::string> SiteRemote::credentialsLocked(const std::string& forEndpoint) {
  if (invalidated) return fail(kMsgInvalidated);
  if (!Vault) return fail(kMsgNoVault);
  auto stored = Vault->Load();
  if (!stored.ok() || stored->SiteURL != forEndpoint || forEndpoint.empty()) return fail(kMsgNoSession);
  auto session = decodeSiteSession(stored->Token);
  if (!session.ok() || !validToken(session->siteToken) || !(session->expires > Now())) return fail(kMsgSessionEnded);
  return session->siteToken;
}

bool SiteRemote::Connected() { return credentials(Endpoint()).ok(); }

bool SiteRemote::UploadAllowed() {
  if (!Vault) return false;
  auto stored = Vault->Load();
  if (!stored.ok() || stored->SiteURL != Endpoint()) return false;
  auto session = decodeSiteSession(stored->Token);
  if (!session.ok()) return false;
  // Only an explicit false forbids: sessions from sites that never say anything about uploads allow them.
  return session->uploadAllowed.value_or(true);
}

void SiteRemote::Revoke(const base::Context& ctx) {
  if (!Connected()) return;
  base::Ignore(siteTransport(*this).JSON(
                   ctx, {.endpoint = Endpoint(), .method = "POST", .path = "/api/logout", .authenticated = true},
                   nullptr, [](const json::Value& v) { return json::Object::From(v, "logout").error(); }),
               "logging out is a courtesy to the site: the credentials are forgotten either way");
}

}  // namespace corvellan::syncer
