/*
 * Runs the panel's Google sign-in in two steps. Server::connect reads an uploaded
 * desktop-application client, stores under mu a pending authorization with a fresh random state
 * and verifier, and returns the consent address to open. Server::callback then takes that
 * authorization out, checks the returned state against it, trades the code for tokens through
 * exchangeToken, and saves the client and token through the engine's remote. connect must come
 * first: a callback that finds no pending authorization, an expired one or a different state is
 * refused. Secrets are wiped with base::Cleanse once they have been used.
 */
#include "internal/web/oauth.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <limits>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/form.h"
#include "internal/base/json.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/store.h"
#include "internal/web/server.h"

namespace corvellan::web {

namespace json = base::json;

// Accepts only client IDs ending in kInstalledClientSuffix, together with a non-empty secret that
// has no carriage return or line feed.
bool installedClient(std::string_view clientID, std::string_view clientSecret) {
  return clientID.size() >= kInstalledClientSuffix.size() && clientID.ends_with(kInstalledClientSuffix) &&
         !clientSecret.empty() && clientSecret.find_first_of("\r\n") == std::string_view::npos;
}

// Encodes the verifier's SHA-256 as unpadded base64url, taking six bits at a time from a running
// accumulator; only the low `held` bits of `bits` are unspent, and the mask discards the older
// bits above them.
std::string pkceChallenge(std::string_view verifier) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  base::Digest digest(base::Digest::Algorithm::kSha256);
  digest.Update(verifier);
  const std::string sum = digest.Finish();
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : sum) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  // The 32-byte digest is 256 bits: 42 full characters use 252 of them, and the last 4 bits,
  // shifted left by 2, make a 43rd character, with no '=' padding.
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

std::string consentAddress(const std::string& authURL, const std::string& clientID, const std::string& redirectURI,
                           const std::string& state, const std::string& challenge) {
  // Asks for offline access and the consent prompt, which are the parameters under which Google
  // returns a refresh token, and exchangeToken requires one; the method is fixed to S256 to match
  // pkceChallenge.
  return authURL + "?" +
         base::FormEncode({
             {"access_type", "offline"},
             {"client_id", clientID},
             {"code_challenge", challenge},
             {"code_challenge_method", "S256"},
             {"prompt", "consent"},
             {"redirect_uri", redirectURI},
             {"response_type", "code"},
             {"scope", std::string(kDriveFileScope)},
             {"state", state},
         });
}

std::string tokenForm(const std::string& code, const std::string& clientID, const std::string& clientSecret,
                      const std::string& redirectURI, const std::string& verifier) {
  // The redirect URI and verifier must be the same ones given to consentAddress; callback builds
  // both from the same Host and the same pending authorization.
  return base::FormEncode({
      {"client_id", clientID},
      {"client_secret", clientSecret},
      {"code", code},
      {"code_verifier", verifier},
      {"grant_type", "authorization_code"},
      {"redirect_uri", redirectURI},
  });
}

namespace {

// An error of the client that no exchange stands behind: it refused the request before sending anything.
bool notSent(const base::Error& err) {
  // A curl detail, a cancellation, a deadline or a nonzero errno means a request may have gone
  // out, and callback then answers 502 instead of 500.
  return !err.FindDetail("curl").has_value() && !err.Has(base::Tag::kCanceled) &&
         !err.Has(base::Tag::kDeadlineExceeded) && err.Errno() == 0;
}

}  // namespace

TokenExchange exchangeToken(const base::Context& ctx, base::http::Client& client, const std::string& tokenURL,
                            const std::string& form, const std::function<base::Time()>& now) {
  using Outcome = TokenExchange::Outcome;
  TokenExchange result;
  base::http::Request request;
  request.method = "POST";
  request.url = tokenURL;
  request.contentType = "application/x-www-form-urlencoded";
  request.body = form;
  request.timeout = kClientTimeout;
  request.maxBody = kTokenReplyLimit;
  auto response = client.Do(ctx, request);
  // The encoded form holds the client secret and the code, so this copy is wiped as soon as the
  // call returns.
  base::Cleanse(&request.body);
  if (!response.ok()) {
    result.outcome = notSent(response.error()) ? Outcome::kNotBuilt : Outcome::kNoAnswer;
    return result;
  }
  // The expiry counts from when the reply arrived, and that time is read before parsing.
  const base::Time exchanged = now();
  // From here on, every early return reports kNoTokens.
  result.outcome = Outcome::kNoTokens;
  // A reply longer than the limit was cut there; it still counts when its JSON value ended before the cut.
  auto reply = json::Parse(response->body);
  base::Cleanse(&response->body);
  if (response->status != 200 || !reply.ok() || !reply->is_object()) return result;
  auto object = json::Object::From(*reply, "reply");
  if (!object.ok()) return result;
  std::string access, refresh, type;
  int64_t expiresIn = 0;
  // An error from any Get ends the exchange; an access or refresh token that is still empty
  // afterwards is refused below.
  if (object->Get("access_token", &access) || object->Get("refresh_token", &refresh) ||
      object->Get("token_type", &type) || object->Get("expires_in", &expiresIn)) {
    return result;
  }
  // Seconds beyond what a time can count are no reply of Google's; they would overflow the expiry.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  // kMaxSeconds is 9223372036, so an expires_in of more than about 292 years in either direction
  // is refused.
  if (access.empty() || refresh.empty() || expiresIn > kMaxSeconds || expiresIn < -kMaxSeconds) {
    base::Cleanse(&access);
    base::Cleanse(&refresh);
    return result;
  }
  // The stored token is a JSON object with access_token, a UTC expiry, refresh_token and
  // token_type; an expires_in of 3600 puts the expiry one hour after the reply arrived.
  json::Value token = json::Value::object();
  token["access_token"] = access;
  token["expiry"] = exchanged.UTC().Add(std::chrono::seconds(expiresIn)).UTC().Format();
  token["refresh_token"] = refresh;
  token["token_type"] = type;
  result.token = json::Encode(token);
  base::Cleanse(&access);
  base::Cleanse(&refresh);
  result.outcome = Outcome::kOK;
  return result;
}

}  // namespace corvellan::web

// ---- The panel's two sign-in routes ----

namespace corvellan::web {

namespace {

constexpr const char* kConnectedPage =
    "<!doctype html><html lang=pt-BR><meta charset=utf-8><title>Corvellan</title><h1>Google Drive conectado.</h1>"
    "<p>Pode fechar esta aba e voltar ao Corvellan.</p></html>";

// The client file's desktop-application client, read with the JSON rules; an error for a body that is no
// object or a member of the wrong type.
base::Error readClient(const json::Value& body, std::string* id, std::string* secret) {
  auto file = json::Object::From(body, "client");
  if (!file.ok()) return file.error();
  const json::Value* installed = file->Find("installed");
  if (installed == nullptr) return {};
  auto client = json::Object::From(*installed, "installed");
  if (!client.ok()) return client.error();
  if (base::Error err = client->Get("client_id", id)) return err;
  return client->Get("client_secret", secret);
}

// Where Google sends the browser back: the panel's own redirect route.
std::string redirectURI(const std::string& host) { return "http://" + host + "/oauth/callback"; }

bool sameState(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace


void Server::connect(const Request& r, Response& w) {
  std::string clientID, clientSecret;
  auto body = decode(w, r);
  // A body with no "installed" member passes readClient with empty fields, and installedClient
  // then refuses it with the second message.
  if (!body.ok() || readClient(*body, &clientID, &clientSecret)) {
    return respond(w, base::Error::New("selecione o JSON de um cliente OAuth do tipo Aplicativo para computador"));
  }
  if (!installedClient(clientID, clientSecret)) {
    return respond(w, base::Error::New("o arquivo precisa ser um cliente Google OAuth do tipo Aplicativo para computador"));
  }
  const std::shared_ptr<syncer::Vault> vault = Engine->Remote->Vault;
  if (!vault) return respond(w, base::Error::New("cofre do sistema indisponível"));
  if (vault->Check()) {
    return respond(w, base::Error::New("desbloqueie o cofre de credenciais do sistema; no Linux, é necessário um "
                                       "serviço Secret Service, como GNOME Keyring"));
  }

  // mu guards pending; a new connect replaces any earlier pending authorization, so only the most
  // recent consent address can complete.
  std::lock_guard lock(mu);
  auto next = std::make_unique<authorization>();
  next->ClientID = clientID;
  next->ClientSecret = clientSecret;
  base::Cleanse(&clientSecret);
  next->State = syncer::RandomID();
  next->Verifier = syncer::RandomID();
  next->Deadline = TimeSource->Now().Add(kAuthorizationLifetime);
  const std::string address =
      consentAddress(GoogleAuthURL, next->ClientID, redirectURI(Host), next->State, pkceChallenge(next->Verifier));
  // The secret of the replaced authorization is wiped before it is freed.
  if (pending) base::Cleanse(&pending->ClientSecret);
  pending = std::move(next);
  w.status = 200;
  writeJSON(w, json::Value{{"url", address}});
}

void Server::callback(const Request& r, Response& w) {
  std::unique_ptr<authorization> auth;
  {
    std::lock_guard lock(mu);
    // These checks come before the error parameter is read, so even a refused consent must carry
    // the matching state; CRYPTO_memcmp takes the same time wherever two equal-length strings
    // differ.
    if (!pending || TimeSource->Now() > pending->Deadline || !sameState(r.Query("state"), pending->State)) {
      return writeText(w, 400, "Autorização inválida ou expirada. Volte ao Corvellan e tente novamente.");
    }
    // Moving the authorization out under the lock leaves pending empty, so a second callback with
    // the same state is refused.
    auth = std::move(pending);
  }
  // From here on the authorization is used up, whatever happens next.
  struct Wipe {
    authorization& a;
    // Runs on every return below, the error pages included.
    ~Wipe() {
      base::Cleanse(&a.ClientSecret);
      base::Cleanse(&a.Verifier);
    }
  } wipe{*auth};

  if (!r.Query("error").empty()) {
    return writeText(w, 400, "A autorização foi cancelada. Você pode tentar novamente no Corvellan.");
  }
  // A missing code parameter is sent as an empty string.
  std::string form = tokenForm(r.Query("code"), auth->ClientID, auth->ClientSecret, redirectURI(Host),
                               auth->Verifier);
  // Wall-clock UTC time stamps the expiry, while TimeSource only checks the authorization's
  // deadline.
  TokenExchange exchange = exchangeToken(Context, *Client, GoogleTokenURL, form, base::Time::NowUTC);
  base::Cleanse(&form);
  switch (exchange.outcome) {
    case TokenExchange::Outcome::kOK: break;
    case TokenExchange::Outcome::kNotBuilt: return writeText(w, 500, "Não foi possível iniciar a autorização.");
    case TokenExchange::Outcome::kNoAnswer:
      return writeText(w, 502, "Não foi possível contatar o Google. Confira a internet e tente novamente.");
    case TokenExchange::Outcome::kNoTokens:
      return writeText(w, 400,
                       "O Google não concedeu acesso persistente. Confira o cliente OAuth e autorize novamente.");
  }

  syncer::Credentials credentials;
  credentials.ClientID = auth->ClientID;
  credentials.ClientSecret = auth->ClientSecret;
  credentials.Token = std::move(exchange.token);
  base::Error saved = Engine->Remote->SaveCredentials(credentials);
  // The secret and token are wiped from this copy whether or not saving succeeded.
  base::Cleanse(&credentials.ClientSecret);
  base::Cleanse(&credentials.Token);
  if (saved) {
    return writeText(w, 500,
                     "Não foi possível guardar a autorização no cofre do sistema. No Linux, desbloqueie um serviço "
                     "Secret Service (por exemplo, GNOME Keyring) e tente novamente.");
  }
  w.status = 200;
  w.SetBody(kConnectedPage, "text/html; charset=utf-8");
  // Uploads waiting for the account start at once.
  Engine->Wake();
}

}  // namespace corvellan::web
