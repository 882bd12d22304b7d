#include "internal/web/oauth.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <limits>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/form.h"
#include "internal/base/json.h"

namespace corvellan::web {

namespace json = base::json;

bool installedClient(std::string_view clientID, std::string_view clientSecret) {
  return clientID.size() >= kInstalledClientSuffix.size() && clientID.ends_with(kInstalledClientSuffix) &&
         !clientSecret.empty() && clientSecret.find_first_of("\r\n") == std::string_view::npos;
}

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
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

std::string consentAddress(const std::string& authURL, const std::string& clientID, const std::string& redirectURI,
                           const std::string& state, const std::string& challenge) {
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
  request.content_type = "application/x-www-form-urlencoded";
  request.body = form;
  request.timeout = kTokenExchangeTimeout;
  request.max_body = kTokenReplyLimit;
  auto response = client.Do(ctx, request);
  base::Cleanse(&request.body);
  if (!response.ok()) {
    result.outcome = notSent(response.error()) ? Outcome::kNotBuilt : Outcome::kNoAnswer;
    return result;
  }
  const base::Time exchanged = now();
  result.outcome = Outcome::kNoTokens;
  // A reply longer than the limit was cut there; it still counts when its JSON value ended before the cut.
  auto reply = json::Parse(response->body);
  base::Cleanse(&response->body);
  if (response->status != 200 || !reply.ok() || !reply->is_object()) return result;
  auto object = json::Object::From(*reply, "reply");
  if (!object.ok()) return result;
  std::string access, refresh, type;
  int64_t expiresIn = 0;
  if (object->Get("access_token", &access) || object->Get("refresh_token", &refresh) ||
      object->Get("token_type", &type) || object->Get("expires_in", &expiresIn)) {
    return result;
  }
  // Seconds beyond what a time can count are no reply of Google's; they would overflow the expiry.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (access.empty() || refresh.empty() || expiresIn > kMaxSeconds || expiresIn < -kMaxSeconds) {
    base::Cleanse(&access);
    base::Cleanse(&refresh);
    return result;
  }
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

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvellan::web
