/*
 * Checks the sign-in pieces of oauth.h one at a time: the client check, the PKCE challenge, the
 * consent address and the token form against exact expected strings, then exchangeToken against a
 * local fake token endpoint. ExchangeTest builds every exchange from one fixed form and a fixed
 * clock, and sends it through ObservingClient. ObservingClient records the time-out and body limit
 * the exchange asks for, and may shorten the time-out, before it hands the request to a real HTTP
 * client. Each exchange case then checks which outcome a given reply, silence or bad address turns
 * into.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/http_testing.h"
#include "internal/base/json.h"
#include "internal/web/oauth.h"
#include "internal/web/server.h"
#include "internal/web/testing/fake_google.h"

namespace corvellan::web {
namespace {

using fakegoogle::FakeTokenEndpoint;
using Outcome = TokenExchange::Outcome;

// The cases pin down the suffix rule. An identifier that is exactly the suffix passes. A suffix in
// other letter case, text after the suffix, or a missing leading dot fails. An empty secret, or
// one holding a line feed or carriage return, also fails.
TEST(OAuthTest, InstalledClient) {
  const std::string id = "1234-abc.apps.googleusercontent.com";
  struct Case {
    std::string id, secret;
    bool want;
  } cases[] = {
      {id, "s3cret", true},
      {".apps.googleusercontent.com", "s", true},  // exactly the suffix
      {"1234-abc.apps.googleusercontent.COM", "s", false},
      {"1234-abc.apps.googleusercontent.com.evil", "s", false},
      {"apps.googleusercontent.com", "s", false},
      {id, "", false},
      {id, "s3cret\n", false},
      {id, "s3\rcret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(installedClient(c.id, c.secret), c.want) << c.id << " / " << c.secret;
}

TEST(OAuthTest, ChallengeIsUnpaddedURLSafeBase64OfSHA256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A 48-character verifier is the length the connect route produces, and it must give 43
  // characters: 32 digest bytes in unpadded Base64 take ceil(256/6) = 43. The fake endpoint's own
  // challenge must agree, or its verifier check could never match.
  const std::string verifier = "0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(pkceChallenge(verifier).size(), 43u);
  EXPECT_EQ(pkceChallenge(verifier), FakeTokenEndpoint::Challenge(verifier));
}

// The expected address holds all nine query members in name order. The redirect address and scope
// are percent-escaped (':' as %3A, '/' as %2F), while the challenge's '-' and '_' stay as they
// are.
TEST(OAuthTest, ConsentAddressCarriesNineSortedMembers) {
  const std::string url = consentAddress(kGoogleAuthURL, "1-a.apps.googleusercontent.com",
                                         "http://127.0.0.1:43187/oauth/callback", "st", "CH_-");
  EXPECT_EQ(url,
            "https://accounts.google.com/o/oauth2/v2/auth?access_type=offline&client_id=1-a.apps.googleusercontent.com"
            "&code_challenge=CH_-&code_challenge_method=S256&prompt=consent"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A43187%2Foauth%2Fcallback&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=st");
  // Pinning both lengths catches an edit to either constant: the scope is 42 characters and the
  // suffix 27, leading dot included.
  EXPECT_EQ(kDriveFileScope.size(), 42u);
  EXPECT_EQ(kInstalledClientSuffix.size(), 27u);
}

// Form escaping differs from the address's: a space becomes '+', while '+', '&' and '/' are
// percent-escaped, so the code '4/0 a+b' is sent as '4%2F0+a%2Bb'. An empty code still yields an
// empty 'code=' member rather than being dropped.
TEST(OAuthTest, TokenFormIsSortedAndEscaped) {
  EXPECT_EQ(tokenForm("4/0 a+b", "id", "se cr&t", "http://h/cb", "v"),
            "client_id=id&client_secret=se+cr%26t&code=4%2F0+a%2Bb&code_verifier=v&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Fh%2Fcb");
  EXPECT_EQ(tokenForm("", "id", "s", "r", "v"),
            "client_id=id&client_secret=s&code=&code_verifier=v&grant_type=authorization_code&redirect_uri=r");
}

// Records what the exchange asked of the client, and shortens its limit so that a stall ends soon.
class ObservingClient : public base::http::Client {
 public:
  // The values are recorded before anything changes, so tests see the exchange's own 30-second
  // limit even when a shorter one is what reaches the inner client.
  base::Result<base::http::Response> Do(const base::Context& ctx, const base::http::Request& request) override {
    timeout = request.timeout;
    maxBody = request.maxBody;
    base::http::Request shortened = request;
    if (shorten.count() > 0) shortened.timeout = shorten;
    return inner->Do(ctx, shortened);
  }
  // A real client, so requests travel over loopback to the fake endpoint.
  std::shared_ptr<base::http::Client> inner = base::http::NewClient();
  // Zero leaves the request's time-out as asked; a positive value replaces it.
  std::chrono::milliseconds shorten{0};
  // These keep only the last request's values, so a test running several exchanges sees the latest
  // one.
  std::chrono::milliseconds timeout{0};
  size_t maxBody = 0;
};

class ExchangeTest : public ::testing::Test {
 protected:
  // Tells the fake endpoint the code, client, secret, redirect address and challenge a correct
  // request carries; the challenge comes from the same verifier that run() puts in the form.
  void SetUp() override {
    fake.Expect({"4/code", "1-a.apps.googleusercontent.com", "sec ret", "http://127.0.0.1:1/oauth/callback",
                 pkceChallenge(verifier)});
  }
  // Every run posts the same form and reads a clock fixed at a whole second plus half, so the
  // expected expiry strings can be exact, '.5' fraction included.
  TokenExchange run(const base::Context& ctx = base::Context::Background()) {
    return exchangeToken(ctx, client, fake.URL(),
                         tokenForm("4/code", "1-a.apps.googleusercontent.com", "sec ret",
                                   "http://127.0.0.1:1/oauth/callback", verifier),
                         [] { return base::Time::FromUnix(1767225600, 500000000); });  // 2026-01-01T00:00:00.5Z
  }

  base::http_testing::NoProxyEnv noProxy;
  const std::string verifier = "0123456789abcdef0123456789abcdef0123456789abcdef";
  FakeTokenEndpoint fake;
  ObservingClient client;
};

TEST_F(ExchangeTest, GoodReplyBecomesTheStoredToken) {
  TokenExchange got = run();
  ASSERT_EQ(got.outcome, Outcome::kOK);
  // The stored token lists its members in name order, and its expiry is the fixed clock plus the
  // fake's 3599-second lifetime, written in UTC with a trailing 'Z'.
  EXPECT_EQ(got.token,
            R"({"access_token":"ya29.access","expiry":"2026-01-01T00:59:59.5Z","refresh_token":"1//refresh",)"
            R"("token_type":"Bearer"})");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].bodyMatched) << requests[0].body;
  EXPECT_TRUE(requests[0].verifierMatched);
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  // Read from what ObservingClient saw before any shortening, so these are the limits
  // exchangeToken itself set.
  EXPECT_EQ(client.timeout, std::chrono::seconds(30));
  EXPECT_EQ(client.maxBody, 65536u);
}

// Each case must end as kNoTokens with an empty token. The cases are: a non-2xx status even when
// the body holds tokens, a body that is not JSON or runs past the limit, a missing refresh token,
// an empty access token, a top-level array, expires_in given as a string, and a lifetime too large
// to add to the clock.
TEST_F(ExchangeTest, UnusableReplies) {
  struct Case {
    const char* name;
    FakeTokenEndpoint::Mode mode;
    int status;
    std::string reply;
  } cases[] = {
      {"status 400", FakeTokenEndpoint::Mode::kStatus, 400, R"({"error":"invalid_grant"})"},
      {"status 500 with tokens", FakeTokenEndpoint::Mode::kStatus, 500,
       R"({"access_token":"a","refresh_token":"r","expires_in":1})"},
      {"not JSON", FakeTokenEndpoint::Mode::kNotJSON, 200, ""},
      {"over the limit", FakeTokenEndpoint::Mode::kTooLarge, 200,
       R"({"access_token":"a","refresh_token":"r","expires_in":1})"},
      {"no refresh token", FakeTokenEndpoint::Mode::kTokens, 200, R"({"access_token":"a","expires_in":3599})"},
      {"empty access token", FakeTokenEndpoint::Mode::kTokens, 200,
       R"({"access_token":"","refresh_token":"r","expires_in":3599})"},
      {"array", FakeTokenEndpoint::Mode::kTokens, 200, R"([{"access_token":"a","refresh_token":"r"}])"},
      {"wrong type", FakeTokenEndpoint::Mode::kTokens, 200,
       R"({"access_token":"a","refresh_token":"r","expires_in":"3599"})"},
      {"absurd lifetime", FakeTokenEndpoint::Mode::kTokens, 200,
       R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's endpoint is reused across cases, so mode and reply are set anew each time.
    fake.SetMode(c.mode, c.status);
    fake.SetReply(c.reply);
    TokenExchange got = run();
    EXPECT_EQ(got.outcome, Outcome::kNoTokens);
    EXPECT_EQ(got.token, "");
  }
}

// The body passes 70000 bytes, beyond the 65536 limit, yet the JSON object closes well before the
// limit, so the exchange succeeds. The 60-second lifetime puts the expiry one minute after the
// clock, with the half second kept.
TEST_F(ExchangeTest, ReplyWhoseJSONEndsBeforeTheLimitCounts) {
  fake.SetReply(R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"Bearer"})" +
                std::string(70000, ' ') + "trailing");
  TokenExchange got = run();
  ASSERT_EQ(got.outcome, Outcome::kOK);
  EXPECT_EQ(got.token, R"({"access_token":"a","expiry":"2026-01-01T00:01:00.5Z","refresh_token":"r","token_type":"Bearer"})");
}

// Three ways of getting no reply all map to kNoAnswer: the client's time-out passing, the caller's
// context being cancelled, and a connection that fails or is closed.
TEST_F(ExchangeTest, NoAnswer) {
  fake.SetMode(FakeTokenEndpoint::Mode::kStall);
  // 300 ms instead of 30 seconds, so the stalled endpoint ends this first exchange quickly.
  client.shorten = std::chrono::milliseconds(300);
  EXPECT_EQ(run().outcome, Outcome::kNoAnswer);  // the limit passed

  client.shorten = std::chrono::milliseconds(0);
  base::Context ctx = base::Context::Background().WithCancel();
  // Waits for the second request, since the first came from the timed-out exchange. The cancel
  // therefore lands while this exchange is stalled, not before it starts.
  std::thread cancel([&] {
    fake.WaitForRequests(2);
    ctx.Cancel();
  });
  EXPECT_EQ(run(ctx).outcome, Outcome::kNoAnswer);  // the request's context ended
  cancel.join();

  // One exchange targets a port with no listener, the other a server that closes the connection;
  // neither yields a reply.
  base::http_testing::RawServer closed(base::http_testing::RawServer::Mode::kClose);
  auto got = exchangeToken(base::Context::Background(), client,
                           "http://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort()) + "/token", "a=b",
                           base::Time::NowUTC);
  EXPECT_EQ(got.outcome, Outcome::kNoAnswer);
  got = exchangeToken(base::Context::Background(), client,
                      "http://127.0.0.1:" + std::to_string(closed.port()) + "/token", "a=b", base::Time::NowUTC);
  EXPECT_EQ(got.outcome, Outcome::kNoAnswer);
}

// An empty address, an ftp address and an unclosed IPv6 bracket cannot become a request, so each
// exchange ends as kNotBuilt.
TEST_F(ExchangeTest, AddressThatCannotBeRequested) {
  for (const char* url : {"", "ftp://127.0.0.1/token", "http://[::1/token"}) {
    EXPECT_EQ(exchangeToken(base::Context::Background(), client, url, "a=b", base::Time::NowUTC).outcome,
              Outcome::kNotBuilt)
        << url;
  }
}

}  // namespace
}  // namespace corvellan::web
