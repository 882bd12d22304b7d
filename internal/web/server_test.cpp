/*
 * Tests the panel server through PanelFixture, whose Call passes a request through the whole
 * handler: the Host check, the security headers, the router and, for "/api/" routes, protect. Most
 * tests are case tables that send each case to one or more targets and check the status, the body
 * text and the headers. Two shared helpers run on most replies: one checks that the panel's fixed
 * headers appear exactly once, and one checks that no CORS header appears. Requests made with
 * false as Make's third argument carry no session token, so protected routes refuse them.
 */
#include "internal/web/server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/diagnostics/browser.h"
#include "internal/web/assets.h"
#include "internal/web/testing/panel_fixture.h"

namespace corvellan::web {
namespace {

using testing::PanelFixture;

// Must match kContentSecurityPolicy and setSecurityHeaders in server.cpp word for word. If one
// changes without the other, every ExpectSecurityHeaders call fails.
const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
     "frame-ancestors 'none'; form-action 'self'; base-uri 'none'"},
};

void ExpectSecurityHeaders(const Response& w, const std::string& what) {
  for (const auto& [name, value] : kSecurityHeaders) {
    // The count is checked as well as the value, so a header added twice fails even when its first
    // value is right.
    EXPECT_EQ(w.headers.Count(name), 1u) << what << ": " << name;
    EXPECT_EQ(w.headers.Get(name), value) << what << ": " << name;
  }
}

void ExpectNoCORS(const Response& w, const std::string& what) {
  for (const auto& [name, value] : w.headers) {
    // rfind with position 0 only tests for the prefix, so any header whose name starts with
    // "Access-Control-" fails. The match is case-sensitive.
    EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << what << ": " << name;
  }
}

TEST(ServerTest, NewMakesAFreshTokenEachTime) {
  PanelFixture a, b;
  // The token is 48 lower-case hexadecimal characters, and two fixtures get different tokens. The
  // version "1.0.0" is the one the fixture passes to New.
  EXPECT_EQ(a.server->Token.size(), 48u);
  EXPECT_EQ(a.server->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.server->Token, b.server->Token);
  EXPECT_EQ(a.server->Version, "1.0.0");
  EXPECT_TRUE(a.server->Client != nullptr);
}

// The Host check runs before routing, so the unknown "/nope" is refused with 403 too, not 404. The
// comparison is exact, so the port, the letter case and the localhost name all count. Two
// identical Host headers are still refused, because Admit requires a count of exactly one.
TEST(ServerTest, HostMustBeThePanelsOwnExactly) {
  PanelFixture f;
  struct Case {
    const char* name;
    std::vector<std::string> hosts;  // the Host headers sent
    int status;
  };
  const Case cases[] = {
      {"own", {"127.0.0.1:43187"}, 200},
      {"localhost with the panel's port", {"localhost:43187"}, 403},
      {"another port", {"127.0.0.1:43188"}, 403},
      {"without port", {"127.0.0.1"}, 403},
      {"rebinding name", {"attacker.example:43187"}, 403},
      {"letter case", {"LOCALHOST:43187"}, 403},
      {"none", {}, 403},
      {"empty", {""}, 403},
      {"two", {"127.0.0.1:43187", "127.0.0.1:43187"}, 403},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/", "/api/status", "/nope"}) {
      Request r = f.Make("GET", target);
      r.headers.Erase("Host");
      // For the "none" case the list is empty, so the request goes without any Host header.
      for (const std::string& host : c.hosts) r.headers.Add("Host", host);
      Response w = f.Call(r);
      // The panel's own host only has to get past the check. "/nope" then answers 404, so the test
      // does not expect 200.
      if (c.status == 200) {
        EXPECT_NE(w.status, 403) << c.name << " " << target;
        continue;
      }
      EXPECT_EQ(w.status, 403) << c.name << " " << target;
      EXPECT_EQ(w.body, "host inválido\n") << c.name;
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      // A refusal for a foreign host carries none of the panel's page headers.
      for (const char* name : {"X-Frame-Options", "Referrer-Policy", "Cache-Control", "Content-Security-Policy"}) {
        // Admit clears the reply's headers, and Handler returns before setSecurityHeaders runs.
        // X-Content-Type-Options is left out of this list because writeText sets nosniff on every
        // plain-text reply.
        EXPECT_FALSE(w.headers.Has(name)) << c.name << ": " << name;
      }
      ExpectNoCORS(w, c.name);
    }
  }
}

TEST(ServerTest, OriginTable) {
  PanelFixture f;
  struct Case {
    const char* origin;  // nullptr: no header
    int status;
  };
  const Case cases[] = {
      {"http://attacker.example", 403},
      {"null", 403},
      {"http://localhost:43187", 403},
      {"https://127.0.0.1:43187", 403},
      {"http://127.0.0.1:43187/", 403},
      {nullptr, 200},
      {"", 200},
      {"http://127.0.0.1:43187", 200},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      std::string target = std::string(method) == "GET" ? "/api/status" : "/api/retry";
      Request r = f.Make(method, target);
      if (c.origin != nullptr) r.headers.Add("Origin", c.origin);
      Response w = f.Call(r);
      std::string what = std::string(c.origin ? c.origin : "(none)") + " " + method;
      if (c.status == 403) {
        EXPECT_EQ(w.status, 403) << what;
        EXPECT_EQ(w.body, "origem inválida\n") << what;
        EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
      } else {
        EXPECT_NE(w.status, 403) << what;
      }
      // Refusals from protect carry the panel's headers too, since Handler sets them before the
      // router runs.
      ExpectSecurityHeaders(w, what);
    }
  }
}

TEST(ServerTest, TokenTable) {
  PanelFixture f;
  PanelFixture earlier;
  const std::string& token = f.server->Token;
  std::string wrong = token;
  // Makes a token of the right length that differs only in its last character, so the comparison
  // reaches CRYPTO_memcmp instead of stopping at the length check. A last character of '0' becomes
  // '1'; anything else becomes '0'.
  wrong[47] = wrong[47] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    bool passes;
  };
  const Case cases[] = {
      {"absent", {}, false},
      {"empty", {""}, false},
      {"wrong in the last digit", {wrong}, false},
      {"short", {token.substr(0, 47)}, false},
      {"long", {token + "0"}, false},
      {"upper case", {[&] {
                        std::string t = token;
                        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                        return t;
                      }()},
       false},
      {"an earlier run's", {earlier.server->Token}, false},
      {"right", {token}, true},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/api/status", "/api/diagnostics/report", "/api/updates"}) {
      // Made without the default token, so only the listed values are sent. The "absent" case
      // fails protect's Has test, and "empty" fails the length check in sameSecret.
      Request r = f.Make("GET", target, false);
      for (const std::string& t : c.tokens) r.headers.Add("X-Corvellan-Token", t);
      Response w = f.Call(r);
      if (c.passes) {
        EXPECT_NE(w.status, 403) << c.name << " " << target;
      } else {
        EXPECT_EQ(w.status, 403) << c.name << " " << target;
        EXPECT_EQ(w.body, "sessão inválida; reabra o painel\n") << c.name;
        EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
        ExpectSecurityHeaders(w, c.name);
      }
    }
  }
}

// Every "/api/" route must refuse a request without a token. The page, its assets and the callback
// must not.
TEST(ServerTest, EveryApiRouteIsProtectedAndNothingElse) {
  PanelFixture f;
  const std::vector<std::pair<std::string, std::string>> api = {
      {"GET", "/api/diagnostics/report"}, {"POST", "/api/diagnostics/check"}, {"GET", "/api/status"},
      {"GET", "/api/updates"},            {"POST", "/api/updates/install"},   {"POST", "/api/backup/enable"},
      {"POST", "/api/backup/open"},       {"POST", "/api/setup"},             {"POST", "/api/connect"},
      {"POST", "/api/site/start"},        {"POST", "/api/site/poll"},         {"POST", "/api/names/resolve"},
      {"POST", "/api/retry"},             {"POST", "/api/startup"},           {"POST", "/api/audit"},
      {"POST", "/api/stop"},              {"POST", "/api/quit"},
  };
  // Pins the list's length, so a route dropped from the list by mistake fails here.
  EXPECT_EQ(api.size(), 17u);
  for (const auto& [method, path] : api) {
    Response w = f.Call(f.Make(method, path, false));
    EXPECT_EQ(w.status, 403) << method << " " << path;
    EXPECT_EQ(w.body, "sessão inválida; reabra o painel\n") << path;
  }
  // The page and the static files answer 200 without a token.
  for (const char* path : {"/", "/app.js", "/style.css", "/diagnostics.js"}) {
    Response w = f.Call(f.Make("GET", path, false));
    EXPECT_EQ(w.status, 200) << path;
  }
  // Whatever a route answers with the token, its reply carries the panel's headers and no CORS header.
  for (const auto& [method, path] : api) {
    Request r = f.Make(method, path);
    // An empty JSON object, so that routes which decode their body get a valid value. Whatever
    // status follows, the headers must hold.
    r.body = "{}";
    Response w = f.Call(r);
    ExpectSecurityHeaders(w, path);
    ExpectNoCORS(w, path);
  }
  // The Google redirect is reached from Google's page, without the token: never a token refusal.
  Response w = f.Call(f.Make("GET", "/oauth/callback?state=x&code=y", false));
  EXPECT_NE(w.body, "sessão inválida; reabra o painel\n");
}

// While an update runs, protect answers 409 to every POST except stop and updates/install. GET and
// HEAD pass.
TEST(ServerTest, UpdateGateHoldsBackCommandsOnly) {
  PanelFixture f;
  // BeginUpdate puts the engine into the state that Updating reports, which is the state protect's
  // gate reads.
  ASSERT_TRUE(f.engine->BeginUpdate().ok());
  ASSERT_TRUE(f.engine->Updating());
  for (const char* path : {"/api/setup", "/api/retry", "/api/connect", "/api/quit", "/api/backup/enable"}) {
    Response w = f.Call(f.Make("POST", path));
    EXPECT_EQ(w.status, 409) << path;
    EXPECT_EQ(w.body, "{\"error\":\"Aguarde a atualização terminar.\"}\n") << path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << path;
    ExpectSecurityHeaders(w, path);
  }
  for (const char* path : {"/api/stop", "/api/updates/install"}) {
    EXPECT_NE(f.Call(f.Make("POST", path)).status, 409) << path;
  }
  EXPECT_EQ(f.Call(f.Make("GET", "/api/status")).status, 200);
  // HEAD matches the GET route, and the gate applies to POST only.
  EXPECT_EQ(f.Call(f.Make("HEAD", "/api/status")).status, 200);
  // Refusals of the protection come first.
  EXPECT_EQ(f.Call(f.Make("POST", "/api/setup", false)).status, 403);

  // After EndUpdate the same command is no longer held back.
  f.engine->EndUpdate();
  EXPECT_NE(f.Call(f.Make("POST", "/api/setup")).status, 409);
}

// Covers exact-path matching, the Allow list and clean-path redirects. HEAD on a POST-only route
// gets 405, because HEAD only rides on GET routes. "/api/status/" is already clean, since the
// trailing slash is kept, so it gets 404 instead of a redirect. "/api/x/.." cleans to "/api",
// which is redirected first and would then answer 404. The query of "//app.js?v=1&w=2" survives
// because escapeURL keeps '&' and '=' in the query part.
TEST(ServerTest, RoutingTable) {
  PanelFixture f;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;     // for 405
    const char* location;  // for 301
  };
  const Case cases[] = {
      {"POST", "/api/status", 405, "GET, HEAD", nullptr},
      {"PUT", "/", 405, "GET, HEAD", nullptr},
      {"DELETE", "/app.js", 405, "GET, HEAD", nullptr},
      {"GET", "/api/setup", 405, "POST", nullptr},
      {"HEAD", "/api/stop", 405, "POST", nullptr},
      {"OPTIONS", "/api/status", 405, "GET, HEAD", nullptr},
      {"GET", "/index.html", 404, nullptr, nullptr},
      {"POST", "/nope", 404, nullptr, nullptr},
      {"GET", "/api/status/", 404, nullptr, nullptr},
      {"GET", "/API/STATUS", 404, nullptr, nullptr},
      {"GET", "/api", 404, nullptr, nullptr},
      {"GET", "//", 301, nullptr, "/"},
      {"GET", "/api//status", 301, nullptr, "/api/status"},
      {"POST", "/api//retry", 301, nullptr, "/api/retry"},
      {"GET", "/./app.js", 301, nullptr, "/app.js"},
      {"GET", "/x/../style.css", 301, nullptr, "/style.css"},
      {"GET", "/../api/status", 301, nullptr, "/api/status"},
      {"GET", "/api/..", 301, nullptr, "/"},
      {"GET", "/api/status/.", 301, nullptr, "/api/status"},
      {"GET", "/api/x/..", 301, nullptr, "/api"},
      {"GET", "/nope//deeper/", 301, nullptr, "/nope/deeper/"},
      {"GET", "//app.js?v=1&w=2", 301, nullptr, "/app.js?v=1&w=2"},
  };
  for (const Case& c : cases) {
    // Every case's reply, redirects and 404s included, must carry the security headers.
    Response w = f.Call(f.Make(c.method, c.target));
    std::string what = std::string(c.method) + " " + c.target;
    EXPECT_EQ(w.status, c.status) << what;
    ExpectSecurityHeaders(w, what);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << what;
    }
    if (c.status == 405) {
      EXPECT_EQ(w.headers.Get("Allow"), c.allow) << what;
      EXPECT_EQ(w.body, "Method Not Allowed\n") << what;
    }
    if (c.status == 301) {
      // A POST to "/api//retry" is redirected as well. Only GET and HEAD redirects carry the HTML
      // body.
      EXPECT_EQ(w.headers.Get("Location"), c.location) << what;
    }
  }
}

TEST(ServerTest, RedirectNeverCarriesControlCharacters) {
  PanelFixture f;
  // The redirect is built from r.path. The target only supplies the part after '?', and there is
  // none here.
  Request r = f.Make("GET", "//x%0d%0aSet-Cookie:%20a=b");
  r.path = "//x\r\nSet-Cookie: a=b";  // as the HTTP layer decodes it
  Response w = f.Call(r);
  EXPECT_EQ(w.status, 301);
  // escapeURL turns CR into %0D, LF into %0A and the space into %20, and keeps ':' and '='. The
  // injected text stays inside the Location value and never becomes a header of its own.
  EXPECT_EQ(w.headers.Get("Location"), "/x%0D%0ASet-Cookie:%20a=b");
  EXPECT_FALSE(w.headers.Has("Set-Cookie"));
}

TEST(ServerTest, HeadAnswersLikeGet) {
  PanelFixture f;
  Response get = f.Call(f.Make("GET", "/"));
  Response head = f.Call(f.Make("HEAD", "/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), get.headers.Get("Content-Type"));
  // The router hands HEAD to the GET handler, so the reply still holds the body at this point.
  EXPECT_EQ(head.body, get.body);  // the HTTP layer leaves the body out of a HEAD reply
}

// The expected page is built independently of Server::index. The 9 is the length of "__TOKEN__",
// and every mark is replaced by the token.
TEST(ServerTest, PageCarriesTheTokenAndNothingElseChanges) {
  PanelFixture f;
  Response w = f.Call(f.Make("GET", "/", false));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  std::string page(assets::Index());
  // Without at least one mark in the page, the comparison below would pass without testing the
  // substitution.
  ASSERT_NE(page.find("__TOKEN__"), std::string::npos);
  std::string expected;
  for (size_t at = 0;;) {
    size_t next = page.find("__TOKEN__", at);
    expected += page.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    expected += f.server->Token;
    at = next + 9;
  }
  EXPECT_EQ(w.body, expected);
  EXPECT_EQ(w.body.find("__TOKEN__"), std::string::npos);
  EXPECT_NE(w.body.find(f.server->Token), std::string::npos);
}

TEST(ServerTest, AssetsAndDiagnosticsScript) {
  PanelFixture f;
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", std::string(assets::File("app.js"))},
      {"/style.css", "text/css; charset=utf-8", std::string(assets::File("style.css"))},
      {"/diagnostics.js", "text/javascript; charset=utf-8", diagnostics::BrowserScript()},
  };
  for (const Case& c : cases) {
    Response w = f.Call(f.Make("GET", c.path, false));
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    // Guards against both sides being empty, which would make the body comparison meaningless.
    EXPECT_FALSE(c.body.empty()) << c.path;
    ExpectSecurityHeaders(w, c.path);
  }
}

// A preset nonzero status marks a request that the HTTP layer refused. Handler skips routing and
// writes the status's reason text, here "Request Entity Too Large", with the panel's headers. A
// request that has a method still goes through the Host check first.
TEST(ServerTest, RepliesRefusedByTheHttpLayerGetThePanelsHeaders) {
  PanelFixture f;
  Request r = f.Make("POST", "/api/setup");
  Response w;
  w.status = 413;
  f.handler(r, w);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  ExpectSecurityHeaders(w, "413");

  // A request whose header could not be read, or framed no request, comes empty: no Host to check, and the
  // refusal keeps its own status.
  for (int status : {400, 431, 505}) {
    Response unread;
    unread.status = status;
    // An empty Request has no method, so Handler treats it as unread and skips the Host check. The
    // preset status and its reason text are kept.
    f.handler(Request(), unread);
    EXPECT_EQ(unread.status, status);
    EXPECT_EQ(unread.headers.Get("Content-Type"), "text/plain; charset=utf-8") << status;
    ExpectSecurityHeaders(unread, std::to_string(status));
  }

  // A foreign Host still gets only the Host refusal.
  r.headers.Erase("Host");
  r.headers.Add("Host", "localhost:43187");
  Response foreign;
  foreign.status = 400;
  f.handler(r, foreign);
  // The request has a method, so Admit runs. Its 403 replaces the preset 400, and the cleared
  // headers leave out the panel's policy header.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "host inválido\n");
  EXPECT_FALSE(foreign.headers.Has("Content-Security-Policy"));
}

TEST(ServerTest, RespondAndWriteJSON) {
  PanelFixture f;
  Response ok;
  f.server->respond(ok, Error());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json");

  Response refused;
  f.server->respond(refused, Error::New("nome de pasta inválido <&>"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.headers.Count("Content-Type"), 1u);
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"nome de pasta inválido \\u003c\\u0026\\u003e\"}\n");

  // Writing twice leaves one content type.
  Response twice;
  writeJSON(twice, base::json::Value{{"a", 1}});
  writeJSON(twice, base::json::Value{{"b", 2}});
  // A second write replaces the body and leaves one Content-Type.
  EXPECT_EQ(twice.headers.Count("Content-Type"), 1u);
  EXPECT_EQ(twice.body, "{\"b\":2}\n");
}

// Tracing the limit cases: "spaces after it" is 7 + 65536 bytes, over the limit, so the connection
// closes, but the cut text still holds the whole object. The value that "ends exactly" is 6 +
// 65528 + 2 = 65536 bytes, not over the limit, so there is no close. The number of 65541 digits is
// cut to 65536, and its last kept byte is a digit, so it is refused as too large.
TEST(ServerTest, DecodeTable) {
  const std::string big(kDecodeLimit, ' ');
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    bool close;  // the connection is closed after the reply
  };
  const Case cases[] = {
      {"object", "{\"Root\":\"/media/x\",\"extra\":[1,2]}", true, false},
      {"first value only", "{\"a\":1} {\"a\":2} garbage", true, false},
      {"empty", "", false, false},
      {"only spaces", "   ", false, false},
      {"malformed", "{\"a\":", false, false},
      {"value within the limit, spaces after it", "{\"a\":1}" + big, true, true},
      {"value that runs past the limit", "{\"a\":\"" + std::string(kDecodeLimit, 'x') + "\"}", false, true},
      {"value that ends exactly at the limit", "{\"a\":\"" + std::string(kDecodeLimit - 8, 'x') + "\"}", true,
       false},
      {"number cut by the limit", std::string(kDecodeLimit + 5, '1'), false, true},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "POST";
    r.body = c.body;
    Response w;
    auto value = decode(w, r);
    EXPECT_EQ(value.ok(), c.ok) << c.name;
    // Connection: close is expected only when the body is longer than kDecodeLimit.
    EXPECT_EQ(w.headers.Get("Connection") == "close", c.close) << c.name;
  }
  Request r;
  r.body = "{\"ROOT\":\"/m\",\"name\":\"WS\"} trailing";
  Response w;
  auto value = decode(w, r);
  ASSERT_TRUE(value.ok());
  auto object = base::json::Object::From(*value, "setup");
  ASSERT_TRUE(object.ok());
  std::string root;
  // "root" finds the member written "ROOT", so the test requires Object's lookup to ignore case.
  // The trailing text after the value is ignored.
  EXPECT_TRUE(object->Get("root", &root).ok());
  EXPECT_EQ(root, "/m");
}

}  // namespace
}  // namespace corvellan::web
