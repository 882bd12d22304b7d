// Google Drive sign-in: the pieces of the OAuth 2.0 authorization-code flow with PKCE (S256) that do not
// depend on the panel's request handling — the client check, the code challenge, the consent address, the
// token request form and the exchange that turns a reply into the stored token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/http.h"
#include "internal/base/time.h"

namespace corvellan::web {

// Google's published values (the endpoints' addresses are in server.h).
// Every identifier of an installed-application client ends with this, in this letter case.
inline constexpr std::string_view kInstalledClientSuffix = ".apps.googleusercontent.com";
// The Drive scope that reaches only the files this program creates.
inline constexpr std::string_view kDriveFileScope = "https://www.googleapis.com/auth/drive.file";

// The most of a token reply that is read.
inline constexpr size_t kTokenReplyLimit = 65536;
// How long a started sign-in waits for Google to send the browser back.
inline constexpr std::chrono::minutes kAuthorizationLifetime{10};

// Whether the identifier and secret are those of a desktop-application client.
bool installedClient(std::string_view clientID, std::string_view clientSecret);

// The PKCE S256 challenge: SHA-256 of the verifier in unpadded URL-safe Base64 (43 characters).
std::string pkceChallenge(std::string_view verifier);

// The address of Google's consent page for `authURL` (the authorization endpoint) and these values.
std::string consentAddress(const std::string& authURL, const std::string& clientID, const std::string& redirectURI,
                           const std::string& state, const std::string& challenge);

// The body of the token request that exchanges `code`.
std::string tokenForm(const std::string& code, const std::string& clientID, const std::string& clientSecret,
                      const std::string& redirectURI, const std::string& verifier);

// What became of one exchange.
struct TokenExchange {
  enum class Outcome {
    kOK,           // `token` holds the token to store
    kNotBuilt,     // the request could not be made (a bad endpoint address)
    kNoAnswer,     // no reply: network failure, time-out, cancellation
    kNoTokens,     // a reply without a usable pair of tokens
  };
  Outcome outcome = Outcome::kNoAnswer;
  // The stored token: access_token, expiry (RFC 3339, UTC), refresh_token, token_type.
  std::string token;
};

// POSTs `form` to the token endpoint at `tokenURL` through `client`, with the 30-second limit and a reply
// read through kTokenReplyLimit; `now`, asked once the reply is in, dates the token's expiry.
TokenExchange exchangeToken(const base::Context& ctx, base::http::Client& client, const std::string& tokenURL,
                            const std::string& form, const std::function<base::Time()>& now);

}  // namespace corvellan::web
