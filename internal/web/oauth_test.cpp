// The Google Drive sign-in routes against a fake token endpoint.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/web/oauth.h"
#include "internal/web/server.h"
#include "internal/web/testing/fake_google.h"
#include "internal/web/testing/routes_fixture.h"

namespace corvellan::web {
namespace {

using fakegoogle::FakeTokenEndpoint;
using testing::Mode;
using testing::RoutesFixture;
using namespace std::chrono_literals;
namespace json = base::json;

// The shared client identifier used for every sign-in in these tests.
const std::string kClientID = "1234-abc.apps.googleusercontent.com";
// The secret holds '&', ' ' and '+', so any escaping slip in the token form breaks the fake
// endpoint's body check.
const std::string kSecret = "GOCSPX-s3cr&t +";
// Every refused state gets this same message whatever the reason, so the tests below tell the
// reasons apart only by the server's state.
const std::string kInvalid = "Autorização inválida ou expirada. Volte ao Corvellan e tente novamente.";

// Builds a client file as the connect route receives it: one top-level member named by kind
// ('installed', or 'web' in a refusal case) holding the identifier, the secret and a project
// member.
std::string clientFile(const std::string& id = kClientID, const std::string& secret = kSecret,
                       const std::string& kind = "installed") {
  return json::Encode(json::Value{{kind, {{"client_id", id}, {"client_secret", secret}, {"project_id", "p"}}}});
}

// Reverses form escaping: '+' becomes a space, and '%' followed by two characters becomes the byte
// those two hex digits give. A '%' with fewer than two characters after it is copied as is.
std::string formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query of an address as ordered name/value pairs.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  // Takes everything after the first '?'. With no '?', find returns npos, and npos + 1 wraps to 0,
  // so the whole string is read as the query.
  std::string_view q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // A pair without '=' gets npos here, so the name is the whole pair, and substr(npos + 1),
    // which is substr(0), makes the value the whole pair too.
    size_t eq = pair.find('=');
    out.emplace_back(formUnescape(pair.substr(0, eq)), formUnescape(pair.substr(eq + 1)));
    // Pairs keep their order, so comparing against a vector also checks that the members are
    // sorted.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Points the consent address at a placeholder host and the token endpoint at the fake, so the
// callback's exchange reaches the fake.
struct SignInFixture : RoutesFixture {
  explicit SignInFixture(Mode mode = Mode::kDrive) : RoutesFixture(mode) {
    server->GoogleAuthURL = "https://accounts.example/o/oauth2/v2/auth";
    server->GoogleTokenURL = google.URL();
  }

  // Starts a sign-in and tells the fake endpoint what the callback's exchange must send.
  std::string Connect(const std::string& code = "4/0Ab code") {
    // The challenge is read back from the consent address the server returned. The fake therefore
    // expects the challenge of the server's own verifier, and the returned state is what the
    // callback must echo.
    auto reply = Call("POST", "/api/connect", clientFile());
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string url = reply.JSON().value("url", "");
    std::map<std::string, std::string> q;
    for (auto& [k, v] : queryOf(url)) q[k] = v;
    google.Expect({code, kClientID, kSecret, "http://" + host + "/oauth/callback", q["code_challenge"]});
    return q["state"];
  }

  testing::Reply Callback(const std::string& state, const std::string& code = "4/0Ab code",
                          const std::string& error = "") {
    std::multimap<std::string, std::string> params = {{"state", state}, {"code", code}};
    // The error parameter is added only when given, so ordinary callbacks carry just state and
    // code.
    if (!error.empty()) params.emplace("error", error);
    return Call("GET", "/oauth/callback", "", params);
  }

  FakeTokenEndpoint google;
};

// Every callback reply checked here is plain text with a trailing newline and nosniff, whatever
// its status.
void expectText(const testing::Reply& reply, int status, const std::string& message) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, message + "\n");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
}

std::string errorOf(const testing::Reply& reply) { return reply.JSON().value("error", ""); }

// Two messages split the refusals. Bodies that cannot be read as an object holding an object with
// string members get the first. Readable files that are not a desktop client get the second: no
// 'installed' member, a 'web' kind, a suffix in other letter case, or a secret with a newline or
// empty.
TEST(ConnectTest, Refusals) {
  SignInFixture f;
  const std::string unreadable = "selecione o JSON de um cliente OAuth do tipo Aplicativo para computador";
  const std::string notDesktop = "o arquivo precisa ser um cliente Google OAuth do tipo Aplicativo para computador";
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", unreadable},
      {"{", unreadable},
      {"[1]", unreadable},
      {R"({"installed":"x"})", unreadable},
      {R"({"installed":{"client_id":5}})", unreadable},
      {"{}", notDesktop},
      {clientFile(kClientID, kSecret, "web"), notDesktop},
      {clientFile("1234-abc.apps.GoogleUserContent.com"), notDesktop},
      {clientFile(kClientID, "segredo\n"), notDesktop},
      {clientFile(kClientID, ""), notDesktop},
  };
  for (const auto& c : cases) {
    auto reply = f.Call("POST", "/api/connect", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(errorOf(reply), c.error) << c.body;
  }
  // Member names in any letter case.
  EXPECT_EQ(f.Call("POST", "/api/connect", R"({"Installed":{"Client_ID":")" + kClientID + R"(","CLIENT_SECRET":"s"}})").status,
            200);

  // With a readable desktop client, a vault whose check fails gets its own message, and a hub with
  // no vault gets another.
  f.vault->failCheck = base::Error::New("chaveiro trancado");
  auto reply = f.Call("POST", "/api/connect", clientFile());
  EXPECT_EQ(errorOf(reply), "desbloqueie o cofre de credenciais do sistema; no Linux, é necessário um serviço "
                            "Secret Service, como GNOME Keyring");
  f.hub->Vault = nullptr;
  EXPECT_EQ(errorOf(f.Call("POST", "/api/connect", clientFile())), "cofre do sistema indisponível");
}

TEST(ConnectTest, ConsentAddress) {
  SignInFixture f;
  const auto before = base::Time::Now();
  auto reply = f.Call("POST", "/api/connect", clientFile());
  ASSERT_EQ(reply.status, 200);
  const std::string url = reply.JSON()["url"];
  EXPECT_EQ(reply.body, json::Encode(json::Value{{"url", url}}) + "\n");
  // Connect leaves one pending authorization: a state and a verifier of 48 lowercase hex digits
  // each that differ, the client's identifier and secret, and a deadline ten minutes on. The two
  // bounds allow for time passing during the call.
  ASSERT_TRUE(f.server->pending);
  const authorization& a = *f.server->pending;
  EXPECT_TRUE(base::IsLowerHex(a.State, 48));
  EXPECT_TRUE(base::IsLowerHex(a.Verifier, 48));
  EXPECT_NE(a.State, a.Verifier);
  EXPECT_EQ(a.ClientID, kClientID);
  EXPECT_EQ(a.ClientSecret, kSecret);
  EXPECT_GE(a.Deadline, before.Add(10min));
  EXPECT_LE(a.Deadline, base::Time::Now().Add(10min));

  EXPECT_EQ(url.rfind("https://accounts.example/o/oauth2/v2/auth?", 0), 0u) << url;
  // The raw redirect_uri is checked in escaped form here, because queryOf unescapes it for the
  // comparison below.
  EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A43187%2Foauth%2Fcallback&"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"access_type", "offline"},
      {"client_id", kClientID},
      {"code_challenge", FakeTokenEndpoint::Challenge(a.Verifier)},
      {"code_challenge_method", "S256"},
      {"prompt", "consent"},
      {"redirect_uri", "http://127.0.0.1:43187/oauth/callback"},
      {"response_type", "code"},
      {"scope", "https://www.googleapis.com/auth/drive.file"},
      {"state", a.State},
  };
  EXPECT_EQ(queryOf(url), want);
  // want[2] is the challenge; 43 characters is the unpadded Base64 of a 32-byte digest.
  EXPECT_EQ(want[2].second.size(), 43u);
}

// An authorization lasts ten minutes of the server's clock, and not a moment more.
TEST(CallbackTest, AuthorizationExpiresOnTheServersClock) {
  SignInFixture f;
  // A fake clock on the server makes the deadline exact, so 1 ms past ten minutes is already
  // refused.
  base::FakeClock clock(*base::Time::Parse("2030-01-02T03:04:05-03:00"));
  f.server->TimeSource = &clock;
  const std::string state = f.Connect();
  ASSERT_TRUE(f.server->pending);
  EXPECT_EQ(f.server->pending->Deadline, clock.Now().Add(10min));
  clock.Advance(10min + 1ms);
  expectText(f.Callback(state), 400, kInvalid);
  // An expired authorization is refused but stays pending, and no token request is made.
  EXPECT_TRUE(f.server->pending);
  EXPECT_EQ(f.google.Requests().size(), 0u);
}

TEST(CallbackTest, SignInStoresTheTokenAndWakesTheEngine) {
  SignInFixture f(Mode::kLocal);  // local mode lets the engine's passes run without a network
  syncer::Activity pass = f.RunEngine();
  const std::string state = f.Connect();
  // The expiry is dated from the clock once the reply is in, so it must fall between before + 3599
  // s and after + 3599 s.
  const auto before = base::Time::NowUTC();
  auto reply = f.Callback(state);
  const auto after = base::Time::NowUTC();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body,
            "<!doctype html><html lang=pt-BR><meta charset=utf-8><title>Corvellan</title><h1>Google Drive "
            "conectado.</h1><p>Pode fechar esta aba e voltar ao Corvellan.</p></html>");
  EXPECT_EQ(reply.body.size(), 165u);
  // Success uses the authorization up, which is why the same state is refused at the end.
  EXPECT_FALSE(f.server->pending);

  auto requests = f.google.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].bodyMatched) << requests[0].body;
  EXPECT_TRUE(requests[0].verifierMatched);

  // The vault gets the client's identifier and secret with an empty site address, plus a token
  // with exactly four members in name order.
  ASSERT_TRUE(f.vault->saved.has_value());
  const syncer::Credentials& saved = *f.vault->saved;
  EXPECT_EQ(saved.SiteURL, "");
  EXPECT_EQ(saved.ClientID, kClientID);
  EXPECT_EQ(saved.ClientSecret, kSecret);
  auto token = json::Parse(saved.Token);
  ASSERT_TRUE(token.ok());
  std::vector<std::string> names;
  for (auto& [k, v] : token->items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"access_token", "expiry", "refresh_token", "token_type"}));
  EXPECT_EQ((*token)["access_token"], "ya29.access");
  EXPECT_EQ((*token)["refresh_token"], "1//refresh");
  EXPECT_EQ((*token)["token_type"], "Bearer");
  const std::string expiryText = (*token)["expiry"];
  EXPECT_EQ(expiryText.back(), 'Z');
  auto expiry = base::Time::Parse(expiryText);
  ASSERT_TRUE(expiry.ok());
  EXPECT_GE(*expiry, before.Add(3599s));
  EXPECT_LE(*expiry, after.Add(3599s));

  // The engine must run a pass after the one recorded before sign-in, within 10 s, showing that
  // the save woke it.
  EXPECT_TRUE(f.PassAfter(pass.LastScan, pass, 10s)) << "not woken";
  // Used up: the same state again is refused.
  expectText(f.Callback(state), 400, kInvalid);
}

// Checks run in order: nothing pending, a state replaced by a later connect, a truncated state, an
// empty state, then the right state past its deadline. All give the same message, leave the
// authorization pending and send nothing to the token endpoint.
TEST(CallbackTest, StateChecks) {
  SignInFixture f;
  expectText(f.Callback("0"), 400, kInvalid);  // nothing pending
  const std::string first = f.Connect();
  const std::string second = f.Connect();
  expectText(f.Callback(first), 400, kInvalid);  // replaced by the second connect
  // One character short of the 48-character state.
  expectText(f.Callback(second.substr(0, 47)), 400, kInvalid);
  expectText(f.Callback(""), 400, kInvalid);
  ASSERT_TRUE(f.server->pending);  // failed checks leave it pending
  // Moving the deadline into the past makes the correct state refused, twice, without it being
  // used up.
  f.server->pending->Deadline = base::Time::Now().Add(-1s);
  expectText(f.Callback(second), 400, kInvalid);
  expectText(f.Callback(second), 400, kInvalid);
  EXPECT_TRUE(f.server->pending);
  EXPECT_EQ(f.google.Requests().size(), 0u);

  // A refusal at Google uses the authorization up.
  const std::string third = f.Connect();
  // A callback carrying an error uses the authorization up even with an empty code, so the same
  // state then gets the invalid-authorization message, and nothing is sent or saved.
  expectText(f.Callback(third, "", "access_denied"), 400,
             "A autorização foi cancelada. Você pode tentar novamente no Corvellan.");
  expectText(f.Callback(third), 400, kInvalid);
  EXPECT_EQ(f.google.Requests().size(), 0u);
  EXPECT_FALSE(f.vault->saved.has_value());
}

// Every reply that exchangeToken classes as kNoTokens gives the same 400 message, and the vault is
// never asked to save.
TEST(CallbackTest, UnusableTokenReplies) {
  SignInFixture f;
  const std::string noTokens = "O Google não concedeu acesso persistente. Confira o cliente OAuth e autorize novamente.";
  struct Case {
    const char* name;
    FakeTokenEndpoint::Mode mode;
    int status;
    std::string reply;
  } cases[] = {
      {"refused code", FakeTokenEndpoint::Mode::kStatus, 400, R"({"error":"invalid_grant"})"},
      {"not JSON", FakeTokenEndpoint::Mode::kNotJSON, 200, ""},
      {"over the limit", FakeTokenEndpoint::Mode::kTooLarge, 200,
       R"({"access_token":"a","refresh_token":"r","expires_in":3599})"},
      {"no refresh token", FakeTokenEndpoint::Mode::kTokens, 200, R"({"access_token":"a","expires_in":3599})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.google.SetMode(c.mode, c.status);
    f.google.SetReply(c.reply);
    // Each case starts its own sign-in, because Connect runs as the argument before Callback does.
    expectText(f.Callback(f.Connect()), 400, noTokens);
  }
  EXPECT_EQ(f.vault->saves, 0);
}

// kNoAnswer gives 502 both when the server's context is cancelled and when the port is closed; an
// address that is not a URL gives 500.
TEST(CallbackTest, NoAnswerFromGoogle) {
  SignInFixture f;
  f.google.SetMode(FakeTokenEndpoint::Mode::kStall);
  f.server->Context = base::Context::Background().WithCancel();
  const std::string state = f.Connect();
  std::thread stop([&] {
    // Cancels only once the fake holds the request, so the exchange is already waiting when the
    // context ends.
    f.google.WaitForRequests(1);
    f.server->Context.Cancel();  // the application ends while Google keeps silent
  });
  expectText(f.Callback(state), 502, "Não foi possível contatar o Google. Confira a internet e tente novamente.");
  stop.join();

  f.server->Context = base::Context::Background();
  f.server->GoogleTokenURL = "http://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort()) + "/token";
  expectText(f.Callback(f.Connect()), 502, "Não foi possível contatar o Google. Confira a internet e tente novamente.");
  f.server->GoogleTokenURL = "notaurl";
  expectText(f.Callback(f.Connect()), 500, "Não foi possível iniciar a autorização.");
  EXPECT_EQ(f.vault->saves, 0);
}

// A failing save is tried exactly once, leaves nothing saved and gives its own 500 message.
TEST(CallbackTest, VaultThatCannotSave) {
  SignInFixture f;
  f.vault->failSave = base::Error::New("chaveiro trancado");
  expectText(f.Callback(f.Connect()), 500,
             "Não foi possível guardar a autorização no cofre do sistema. No Linux, desbloqueie um serviço Secret "
             "Service (por exemplo, GNOME Keyring) e tente novamente.");
  EXPECT_EQ(f.vault->saves, 1);
  EXPECT_FALSE(f.vault->saved.has_value());
}

// A callback with no code member still makes the exchange, and the form carries an empty 'code='
// member; Connect("") told the fake to expect that empty code.
TEST(CallbackTest, EmptyCodeIsStillSent) {
  SignInFixture f;
  const std::string state = f.Connect("");
  f.google.SetReply(R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"Bearer"})");
  auto reply = f.Call("GET", "/oauth/callback", "", {{"state", state}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto requests = f.google.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].bodyMatched) << requests[0].body;
  EXPECT_NE(requests[0].body.find("&code=&"), std::string::npos);
}

}  // namespace
}  // namespace corvellan::web
