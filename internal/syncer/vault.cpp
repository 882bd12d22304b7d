#include "internal/syncer/vault.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/form.h"
#include "internal/base/json.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

using base::Error;
using base::Result;

namespace {

namespace json = base::json;

// Renewal replies are small; anything beyond this is cut off and fails to decode.
constexpr size_t kMaxTokenReply = 64 * 1024;
// A token with less than this left is renewed before use.
constexpr std::chrono::seconds kRenewBefore{60};

// ---- Raw JSON: the token travels as the bytes it arrived in ----

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// Past the string literal that starts at s[i]; npos when it does not end.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value that starts at s[i]; npos when it does not end. The text is already known to be JSON,
// so only strings and nesting need care.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsJSONSpace(s[i])) ++i;
  return i;
}

// The raw text of the last top-level member named `name` (in any letter case) of the object that opens
// `text`, or an empty view when there is none. `text` must have parsed as an object already.
Result<std::string_view> RawMember(std::string_view text, std::string_view name) {
  auto broken = [] { return Error::New("json: invalid object"); };
  size_t i = SkipSpace(text, 0);
  if (text.substr(i).starts_with("\xEF\xBB\xBF")) i = SkipSpace(text, i + 3);
  if (i >= text.size() || text[i] != '{') return broken();
  i = SkipSpace(text, i + 1);
  std::string_view found;
  if (i < text.size() && text[i] == '}') return found;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return broken();
    size_t keyEnd = SkipString(text, i);
    if (keyEnd == std::string_view::npos) return broken();
    auto key = json::Parse(text.substr(i, keyEnd - i));
    if (!key.ok() || !key->is_string()) return broken();
    i = SkipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return broken();
    i = SkipSpace(text, i + 1);
    size_t valueEnd = SkipValue(text, i);
    if (valueEnd == std::string_view::npos || valueEnd == i) return broken();
    if (json::EqualFold(key->get_ref<const std::string&>(), name)) found = text.substr(i, valueEnd - i);
    i = SkipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') {
      i = SkipSpace(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == '}') return found;
    return broken();
  }
}

// The same JSON without the white space between its tokens; the bytes of every string and number stay.
Result<std::string> CompactJSON(std::string_view raw) {
  // A byte order mark would end up inside the stored text, where no reader skips it.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (!nlohmann::json::accept(raw)) return Error::New("o token da credencial não é um JSON válido");
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '"') {
      size_t end = SkipString(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!IsJSONSpace(raw[i])) out.push_back(raw[i]);
      ++i;
    }
  }
  return out;
}

// ---- The Google token ----

struct GoogleToken {
  std::string accessToken;
  std::string refreshToken;
  std::string tokenType;
  base::Time expiry;
};

Result<GoogleToken> ParseGoogleToken(std::string_view raw) {
  auto value = json::Parse(raw);
  if (!value.ok()) return value.error();
  auto object = json::Object::From(*value, "token");
  if (!object.ok()) return object.error();
  GoogleToken token;
  std::string expiry;
  bool hasExpiry = object->Find("expiry") != nullptr;
  if (Error err = object->Get("access_token", &token.accessToken)) return err;
  if (Error err = object->Get("refresh_token", &token.refreshToken)) return err;
  if (Error err = object->Get("token_type", &token.tokenType)) return err;
  if (Error err = object->Get("expiry", &expiry)) return err;
  if (hasExpiry) {
    auto parsed = base::Time::Parse(expiry);
    if (!parsed.ok()) return parsed.error();
    token.expiry = *parsed;
  }
  return token;
}

std::string EncodeGoogleToken(const GoogleToken& token) {
  json::Value out = json::Value::object();
  out["access_token"] = token.accessToken;
  out["refresh_token"] = token.refreshToken;
  out["token_type"] = token.tokenType;
  out["expiry"] = token.expiry.Format();
  return json::Encode(out);
}

void Wipe(Credentials* c) {
  base::Cleanse(&c->Token);
  base::Cleanse(&c->ClientSecret);
  *c = Credentials();
}

}  // namespace

// ---- Stored form ----

Result<std::string> encodeCredentials(const Credentials& c) {
  std::string token = "null";
  if (!c.Token.empty()) {
    auto compact = CompactJSON(c.Token);
    if (!compact.ok()) return compact.error();
    token = std::move(*compact);
  }
  json::Value fields = json::Value::object();
  if (!c.SiteURL.empty()) fields["siteUrl"] = c.SiteURL;
  fields["clientId"] = c.ClientID;
  fields["clientSecret"] = c.ClientSecret;
  std::string out = json::Encode(fields);
  out.pop_back();  // the closing brace; the token follows as it is
  out += ",\"token\":";
  out += token;
  out += '}';
  base::Cleanse(&token);
  return out;
}

Result<Credentials> decodeCredentials(std::string_view text) {
  auto value = json::Parse(text);
  if (!value.ok()) return value.error();
  auto object = json::Object::From(*value, "credentials");
  if (!object.ok()) return object.error();
  Credentials c;
  if (Error err = object->Get("siteUrl", &c.SiteURL)) return err;
  if (Error err = object->Get("clientId", &c.ClientID)) return err;
  if (Error err = object->Get("clientSecret", &c.ClientSecret)) return err;
  if (value->is_object()) {
    auto raw = RawMember(text, "token");
    if (!raw.ok()) return raw.error();
    // An absent or null token leaves the record without one, as a wiped session is saved.
    if (*raw != "null") c.Token = std::string(*raw);
  }
  return c;
}

// ---- SessionVault ----

SessionVault::~SessionVault() { Wipe(&credentials); }

base::Error SessionVault::Check() { return {}; }

Result<Credentials> SessionVault::Load() {
  std::lock_guard lock(mu);
  if (credentials.Token.empty()) return Error::New("conta não conectada nesta sessão");
  return credentials;
}

base::Error SessionVault::Save(const Credentials& c) {
  std::lock_guard lock(mu);
  Wipe(&credentials);
  credentials = c;
  return {};
}

void SessionVault::Clear() {
  std::lock_guard lock(mu);
  Wipe(&credentials);
}

Result<Credentials> SessionVault::Fresh(const base::Context& ctx) {
  std::lock_guard lock(mu);
  if (credentials.Token.empty()) return Error::New("conecte sua conta nesta sessão");
  auto token = ParseGoogleToken(credentials.Token);
  if (!token.ok()) return Error::New("autorização inválida");
  if (token->expiry.IsZero() || token->expiry >= Now().Add(kRenewBefore)) return credentials;

  base::http::Request request;
  request.method = "POST";
  request.url = TokenURL;
  request.contentType = "application/x-www-form-urlencoded";
  // Members in byte order of their names.
  request.body = "client_id=" + base::FormEscape(credentials.ClientID) +
                 "&client_secret=" + base::FormEscape(credentials.ClientSecret) +
                 "&grant_type=refresh_token&refresh_token=" + base::FormEscape(token->refreshToken);
  request.timeout = Timeout;
  request.maxBody = kMaxTokenReply;
  std::shared_ptr<base::http::Client> client = Client ? Client : base::http::NewClient();
  auto response = client->Do(ctx, request);
  base::Cleanse(&request.body);
  if (!response.ok()) {
    return Error::Replace("não foi possível renovar a autorização desta sessão", response.error());
  }
  auto expired = [] { return Error::New("a autorização expirou; conecte sua conta novamente"); };
  if (response->status != 200) return expired();

  // A longer reply was cut at the limit and then fails to decode, unless its JSON ended before it.
  auto reply = json::Parse(response->body);
  base::Cleanse(&response->body);
  if (!reply.ok()) return expired();
  auto object = json::Object::From(*reply, "reply");
  if (!object.ok() || !reply->is_object()) return expired();
  std::string accessToken;
  int64_t expiresIn = 0;
  // A new refresh_token in the reply is ignored: the stored one stays.
  if (object->Get("access_token", &accessToken) || object->Get("expires_in", &expiresIn)) return expired();
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (accessToken.empty() || expiresIn <= 0 || expiresIn > kMaxSeconds) {
    base::Cleanse(&accessToken);
    return expired();
  }

  GoogleToken renewed = std::move(*token);
  base::Cleanse(&renewed.accessToken);
  renewed.accessToken = std::move(accessToken);
  // Counted from the reply, not from the request: the exchange itself may have taken a while.
  renewed.expiry = Now().Add(std::chrono::seconds(expiresIn)).Local();
  std::string encoded = EncodeGoogleToken(renewed);
  base::Cleanse(&renewed.accessToken);
  base::Cleanse(&renewed.refreshToken);
  base::Cleanse(&credentials.Token);
  credentials.Token = std::move(encoded);
  return credentials;
}

// ---- SystemVault ----

std::shared_ptr<SystemVault> NewVault(const std::string& dir) {
  auto vault = std::make_shared<SystemVault>();
  vault->Account = base::Sha256Hex(dir).substr(0, 32);
  return vault;
}

base::Error SystemVault::Check() {
  // A throw-away entry of its own: the real one is never touched by the probe.
  std::string probe = Account + "-check-" + RandomID();
  if (Error err = Store->Set(kVaultService, probe, "availability-check")) return err;
  return Store->Delete(kVaultService, probe);
}

Result<Credentials> SystemVault::Load() {
  auto text = Store->Get(kVaultService, Account);
  if (!text.ok()) return text.error();
  auto c = decodeCredentials(*text);
  base::Cleanse(&*text);
  // The reader's own text never quotes the input, but the stored text is a secret: say it in our words.
  if (!c.ok()) return Error::Replace("as credenciais guardadas no cofre do sistema estão ilegíveis", c.error());
  return c;
}

base::Error SystemVault::Save(const Credentials& c) {
  auto text = encodeCredentials(c);
  if (!text.ok()) return text.error();
  Error err = Store->Set(kVaultService, Account, *text);
  base::Cleanse(&*text);
  return err;
}

}  // namespace corvellan::syncer
