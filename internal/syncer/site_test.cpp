#include "internal/syncer/site.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/http_testing.h"
#include "internal/syncer/site_transport.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/testing/site_fixture.h"

namespace corvellan::syncer {
namespace {

using base::Context;
using fakesite::Reply;
using fakesite::Route;
namespace json = base::json;

constexpr const char* kAddressMsg = "informe o endereço HTTPS da biblioteca, sem caminho ou parâmetros";
constexpr const char* kHTTPSMsg = "a biblioteca precisa usar HTTPS";
constexpr const char* kTransportMsg = "não foi possível falar com a biblioteca; confira sua conexão";
constexpr const char* kBadReplyMsg = "resposta inválida da biblioteca";
constexpr const char* kNotConfirmedMsg = "a biblioteca ainda não confirmou a operação; os arquivos foram preservados";
constexpr const char* kUnexpectedPageMsg =
    "o endereço retornou uma página inesperada; confira o diagnóstico de conexão e a autorização do filtro";

TEST(SiteAddress, Normalize) {
  struct Case {
    std::string raw;
    bool loopback;
    std::string want;  // normalized address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"  https://Library.Example:8443/ \n", false, "https://Library.Example:8443", true},
      {"HTTPS://biblioteca.example", false, "https://biblioteca.example", true},
      {"https://[::1]:8443", false, "https://[::1]:8443", true},
      {"https://biblioteca.example/app", false, kAddressMsg, false},
      {"https://biblioteca.example//", false, kAddressMsg, false},
      {"https://biblioteca.example/?a=1", false, kAddressMsg, false},
      {"https://biblioteca.example?", false, kAddressMsg, false},
      {"https://biblioteca.example#top", false, kAddressMsg, false},
      {"https://user@biblioteca.example", false, kAddressMsg, false},
      {"https://user:secret@biblioteca.example", false, kAddressMsg, false},
      {"https://", false, kAddressMsg, false},
      {"biblioteca.example", false, kAddressMsg, false},
      {"", false, kAddressMsg, false},
      {"https://biblio teca.example", false, kAddressMsg, false},
      {"https://biblioteca.example:80x", false, kAddressMsg, false},
      {"https://biblio\rteca.example", false, kAddressMsg, false},
      {"http://localhost:43210", true, "http://localhost:43210", true},
      {"http://127.0.0.1", true, "http://127.0.0.1", true},
      {"HTTP://127.0.0.1:9/", true, "http://127.0.0.1:9", true},
      {"http://localhost:43210", false, kHTTPSMsg, false},
      {"http://LocalHost:43210", true, kHTTPSMsg, false},
      {"http://[::1]:43210", true, kHTTPSMsg, false},
      {"http://127.0.0.2", true, kHTTPSMsg, false},
      {"http://biblioteca.example", true, kHTTPSMsg, false},
      {"ftp://biblioteca.example", true, kHTTPSMsg, false},
  };
  for (const Case& c : cases) {
    SiteRemote site;
    site.AllowLoopback = c.loopback;
    auto got = normalizeSiteAddress(c.raw, site.AllowLoopback);
    ASSERT_EQ(got.ok(), c.ok) << c.raw;
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.raw;
  }
}

TEST(SiteAddress, SetEndpointKeepsTheAddressOnFailure) {
  SiteRemote site;
  EXPECT_EQ(site.Endpoint(), "");
  ASSERT_TRUE(site.SetEndpoint(" https://Biblioteca.example/ ").ok());
  EXPECT_EQ(site.Endpoint(), "https://Biblioteca.example");
  EXPECT_EQ(site.SetEndpoint("http://biblioteca.example").Message(), kHTTPSMsg);
  EXPECT_EQ(site.Endpoint(), "https://Biblioteca.example");
}

TEST(SiteDestination, BuildAndSplit) {
  SiteRemote site;
  EXPECT_EQ(site.Destination("Aulas").error().Message(), kAddressMsg);  // no address yet
  ASSERT_TRUE(site.SetEndpoint("https://Biblioteca.example:8443").ok());

  struct Case {
    std::string folder;
    std::string want;  // destination text, or the error text
    std::string back;  // the folder splitSiteDestination gives back
  };
  const std::string base = "site:https://Biblioteca.example:8443/";
  const Case cases[] = {
      {"", base + "Shiurim", "Shiurim"},
      {"  \t", base + "Shiurim", "Shiurim"},
      {" Aulas ", base + "Aulas", "Aulas"},
      {"Aulas 5784/Bereshit ç", base + "Aulas%205784/Bereshit%20%C3%A7", "Aulas 5784/Bereshit ç"},
      {"a?b#c%d", base + "a%3Fb%23c%25d", "a?b#c%d"},
      {"keep$&+,;=@-_.~", base + "keep$&+,;=@-_.~", "keep$&+,;=@-_.~"},
      {std::string(500, 'a'), base + std::string(500, 'a'), std::string(500, 'a')},
      {std::string(501, 'a'), "nome de pasta inválido", ""},
      {"Aulas/../x", "nome de pasta inválido", ""},
      {"/Aulas", "nome de pasta inválido", ""},
      {"Aulas/", "nome de pasta inválido", ""},
      {"a:b", "nome de pasta inválido", ""},
  };
  for (const Case& c : cases) {
    auto got = site.Destination(c.folder);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.folder;
    if (!got.ok()) continue;
    auto split = splitSiteDestination(*got);
    ASSERT_TRUE(split.ok()) << *got;
    EXPECT_EQ(split->origin, "https://Biblioteca.example:8443");
    EXPECT_EQ(split->folder, c.back);
  }
}

TEST(SiteDestination, SplitRefusals) {
  struct Case {
    std::string text;
    std::string want;  // "origin|folder", or the error text
  };
  const Case cases[] = {
      {"https://biblioteca.example/Aulas/2024", "https://biblioteca.example|Aulas/2024"},
      {"site:HTTPS://biblioteca.example/Aulas", "https://biblioteca.example|Aulas"},
      {"site:https://biblioteca.example/Aulas?x=1", "destino do site inválido"},
      {"site:https://biblioteca.example/Aulas#x", "destino do site inválido"},
      {"site:https://eu@biblioteca.example/Aulas", "destino do site inválido"},
      {"site:https:///Aulas", "destino do site inválido"},
      {"site:https://biblioteca.example/A%ZZ", "destino do site inválido"},
      {"site:https://biblioteca.example/", "pasta do site inválida"},
      {"site:https://biblioteca.example", "pasta do site inválida"},
      {"site:https://biblioteca.example/a/../b", "pasta do site inválida"},
      {"site:https://biblioteca.example/a%2F%2Fb", "pasta do site inválida"},
  };
  for (const Case& c : cases) {
    auto got = splitSiteDestination(c.text);
    EXPECT_EQ(got.ok() ? got->origin + "|" + got->folder : got.error().Message(), c.want) << c.text;
  }
}

TEST(SiteDestination, SafeRelative) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"Aulas/2024/Nissan", true},
      {"..a/b..", true},
      {std::string(500, 'x'), true},
      {"", false},
      {std::string(501, 'x'), false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/..", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(safeRelative(path), want) << path;
}

TEST(SiteOperation, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/health", "site_health"},
      {"/api/health?x=1", "site_health"},
      {"/api/health/", "site_request"},
      {"/api/device/start", "device_start"},
      {"/api/device/poll", "device_poll"},
      {"/api/uploads", "site_upload"},
      {"/api/uploads/abc/status", "site_upload_status"},
      {"/api/uploads/abc", "site_upload_chunk"},
      {"/api/uploads/abc?status", "site_upload_chunk"},
      {"/api/podcasts", "podcast_sync"},
      {"/api/sync", "name_sync"},
      {"/api/sync?since=1", "name_sync"},
      {"/api/sync/name", "name_update"},
      {"/api/sync/date", "site_request"},
      {"/api/logout", "session_end"},
      {"/downloads/latest.json", "site_request"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(siteOperation(path), want) << path;
}

class SiteRequest : public ::testing::Test, public fakesite::SiteFixture {
 protected:
  // A JSON exchange on a path that leaves an event even when it succeeds.
  Error exchange(SiteItem* item = nullptr) {
    SiteItem ignored;
    SiteItem* out = item != nullptr ? item : &ignored;
    return siteTransport(*site).JSON(Context::Background(),
                                     {.endpoint = fake.Address(), .method = "GET", .path = "/api/sync"}, nullptr,
                                     [out](const json::Value& v) { return decodeSiteItem(v, out); });
  }
};

TEST_F(SiteRequest, StatusesAndContentTypes) {
  struct Case {
    int status;
    std::string contentType;
    std::string want;  // error text, "" for success
    std::string kind;
  };
  const Case cases[] = {
      {200, "application/json", "", "success"},
      {202, "Application/JSON; charset=utf-8", "", "success"},
      {200, "text/html; charset=utf-8", kUnexpectedPageMsg, "unexpected_response"},
      {202, "text/plain", kUnexpectedPageMsg, "unexpected_response"},
      {201, "application/json", kNotConfirmedMsg, "http"},
      {204, "application/json", kNotConfirmedMsg, "http"},
      {302, "text/html", kNotConfirmedMsg, "http"},
      {404, "application/json", kNotConfirmedMsg, "http"},
      {500, "application/json", kNotConfirmedMsg, "http"},
      {401, "application/json", "sua sessão expirou; conecte o aplicativo ao site novamente", "http"},
      {403, "application/json", "sua conta não tem permissão para esta operação", "http"},
      {507, "application/json", "o armazenamento está cheio ou indisponível; os áudios locais foram preservados",
       "http"},
  };
  for (const Case& c : cases) {
    Reply reply;
    reply.status = c.status;
    reply.contentType = c.contentType;
    reply.body = R"({"id":"x"})";
    if (c.status == 302) reply.headers = {{"Location", "/api/health"}};
    fake.Queue(Route::kOther, reply);
    Error err = exchange();
    EXPECT_EQ(err.Message(), c.want) << c.status << " " << c.contentType;
    auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().operation, "name_sync");
    EXPECT_EQ(events.back().kind, c.kind) << c.status;
    EXPECT_EQ(events.back().status, c.status);
    EXPECT_EQ(events.back().requestId, fake.LastRequestID());
    EXPECT_EQ(events.back().requestId.size(), 24u);
  }
  // Redirects are handed back, never followed.
  EXPECT_EQ(fake.Count(Route::kHealth), 0u);
}

TEST_F(SiteRequest, ReplyLimitComesBeforeTheStatus) {
  json::Value value = json::Value::object();
  value["id"] = "item";
  fake.Queue(Route::kOther, Reply(200, "application/json", fakesite::PaddedJSON(value, kSiteReplyLimit)));
  SiteItem item;
  EXPECT_TRUE(exchange(&item).ok());
  EXPECT_EQ(item.id, "item");

  for (int status : {200, 500}) {
    fake.Queue(Route::kOther, Reply(status, "application/json", fakesite::PaddedJSON(value, kSiteReplyLimit + 1)));
    EXPECT_EQ(exchange().Message(), kBadReplyMsg) << status;
    EXPECT_EQ(Events().back().kind, "unexpected_response");
    EXPECT_EQ(Events().back().status, status);
  }
}

TEST_F(SiteRequest, UndecodableRepliesLeaveTwoEvents) {
  const std::string bodies[] = {"{", "", "[1,2]", R"({"id":5})", R"({"size":"12"})", R"({"size":1.5})"};
  for (const std::string& body : bodies) {
    fake.Queue(Route::kOther, Reply(200, "application/json", body));
    size_t before = Events().size();
    EXPECT_EQ(exchange().Message(), kBadReplyMsg) << body;
    auto events = Events();
    ASSERT_EQ(events.size(), before + 2) << body;
    EXPECT_EQ(events[before].kind, "success");
    EXPECT_EQ(events[before].status, 200);
    EXPECT_EQ(events[before + 1].operation, "name_sync");
    EXPECT_EQ(events[before + 1].kind, "invalid_json");
    EXPECT_EQ(events[before + 1].status, 0);
    EXPECT_EQ(events[before + 1].requestId, "");
  }
  // Members a reply leaves out keep their values; null counts as left out; names match in any case.
  SiteItem item;
  item.title = "antes";
  item.size = 7;
  fake.Queue(Route::kOther, Reply(200, "application/json", R"({"ID":"novo","Size":null,"extra":[1]})"));
  ASSERT_TRUE(exchange(&item).ok());
  EXPECT_EQ(item.id, "novo");
  EXPECT_EQ(item.title, "antes");
  EXPECT_EQ(item.size, 7);
}

TEST_F(SiteRequest, WhatIsSent) {
  fake.Handle("POST", "/api/sync/date", [](const fakesite::Recorded&) { return Reply::JSON(json::Value::object()); });
  json::Value in = json::Value::object();
  in["b"] = 1;
  in["a"] = "<&>";
  // The caller builds maps in byte order of the names; the wrapper keeps that order.
  json::Value ordered = json::Value::object();
  ordered["a"] = in["a"];
  ordered["b"] = in["b"];
  ASSERT_TRUE(siteTransport(*site)
                  .JSON(Context::Background(), {.endpoint = fake.Address(), .method = "POST", .path = "/api/sync/date"},
                        &ordered, nullptr)
                  .ok());
  ASSERT_TRUE(siteTransport(*site)
                  .JSON(Context::Background(), {.endpoint = fake.Address(), .method = "POST", .path = "/api/sync/date"},
                        nullptr, nullptr)
                  .ok());
  ASSERT_TRUE(site->Check(Context::Background()).ok());

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"a":"\u003c\u0026\u003e","b":1})");
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(requests[0].body.size()));
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].Header("Content-Length"), "0");
  EXPECT_EQ(requests[2].method, "GET");
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.path;
    EXPECT_FALSE(r.Has("Authorization")) << r.path;
    EXPECT_FALSE(r.Has("X-Corvellan-Recording-Scope")) << r.path;
    EXPECT_FALSE(r.Has("X-Corvellan-Request-ID")) << r.path;
    EXPECT_FALSE(r.Has("Expect")) << r.path;
  }

  // Caller headers: one value per name, a later entry replacing an earlier one whatever its letter case.
  auto reply = siteTransport(*site).Send(Context::Background(),
                                         {.endpoint = fake.Address(),
                                          .method = "POST",
                                          .path = "/api/sync/date",
                                          .contentLength = 0,
                                          .headers = {{"X-Test", "1"}, {"content-type", "application/json"}}});
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(fake.Requests().back().Header("X-Test"), "1");
  EXPECT_EQ(fake.Requests().back().Header("Content-Type"), "application/json");
}

TEST_F(SiteRequest, RefusedBeforeSending) {
  struct Case {
    std::string endpoint;
    std::string path;
    SiteHeaders headers;
    std::string want;
  };
  const std::string address = fake.Address();
  const Case cases[] = {
      {address + "/", "/api/sync", {}, "endereço da biblioteca inválido"},
      {" " + address, "/api/sync", {}, "endereço da biblioteca inválido"},
      {"HTTP" + address.substr(4), "/api/sync", {}, "endereço da biblioteca inválido"},
      {"", "/api/sync", {}, "endereço da biblioteca inválido"},
      {address, "api/sync", {}, "não foi possível montar a requisição à biblioteca"},
      {address, "/api/sync x", {}, "não foi possível montar a requisição à biblioteca"},
      {address, "/api/sync", {{"X-Test", "a\r\nX-Evil: 1"}}, "não foi possível montar a requisição à biblioteca"},
      {address, "/api/sync", {{"X-Test", std::string("a\0b", 3)}}, "não foi possível montar a requisição à biblioteca"},
      {address, "/api/sync", {{"X Test", "a"}}, "não foi possível montar a requisição à biblioteca"},
  };
  for (const Case& c : cases) {
    size_t before = Events().size();
    auto got = siteTransport(*site).Send(
        Context::Background(),
        {.endpoint = c.endpoint, .method = "GET", .path = c.path, .contentLength = 0, .headers = c.headers});
    ASSERT_FALSE(got.ok()) << c.endpoint << c.path;
    EXPECT_EQ(got.error().Message(), c.want) << c.endpoint << c.path;
    auto events = Events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().status, 0);
    EXPECT_NE(events.back().kind, "success");
  }
  // A declared length that is not the body's is a fault of the caller, never sent.
  SiteBody body{"abc", std::nullopt};
  auto got = siteTransport(*site).Send(
      Context::Background(),
      {.endpoint = address, .method = "POST", .path = "/api/sync", .body = &body, .contentLength = 4});
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(SiteRequest, TransportFailures) {
  // Nothing listens.
  auto closed = siteTransport(*site).Send(
      Context::Background(), {.endpoint = "http://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort()),
                              .method = "GET",
                              .path = "/api/sync",
                              .contentLength = 0});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), kTransportMsg);
  EXPECT_EQ(Events().back().kind, "connection_refused");
  EXPECT_EQ(Events().back().status, 0);

  // The client's own limit: the transport message, not a context error.
  site->Client = fakesite::ClientWithLimit(std::chrono::milliseconds(300));
  fake.Queue(Route::kOther, Reply().Held());
  Error limited = exchange();
  EXPECT_EQ(limited.Message(), kTransportMsg);
  EXPECT_FALSE(limited.Has(base::Tag::kDeadlineExceeded));
  EXPECT_EQ(Events().back().kind, "timeout");

  // The caller's context: its own error, unchanged.
  site->Client = fakesite::ClientWithLimit(std::chrono::seconds(20));
  fake.Queue(Route::kOther, Reply().Held());
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (fake.Count(Route::kOther) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto canceled = siteTransport(*site).Send(
      ctx, {.endpoint = fake.Address(), .method = "GET", .path = "/api/sync", .contentLength = 0});
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().Message(), ctx.Err().Message());
  EXPECT_TRUE(canceled.error().Has(base::Tag::kCanceled));

  fake.Queue(Route::kOther, Reply().Held());
  Context deadline = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto late = siteTransport(*site).Send(
      deadline, {.endpoint = fake.Address(), .method = "GET", .path = "/api/sync", .contentLength = 0});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Has(base::Tag::kDeadlineExceeded));
  EXPECT_EQ(late.error().Message(), deadline.Err().Message());
}

TEST_F(SiteRequest, HealthEvents) {
  ASSERT_TRUE(site->Check(Context::Background()).ok());
  EXPECT_TRUE(Events().empty());
  fake.Queue(Route::kHealth, Reply(500, "application/json", "{}"));
  EXPECT_EQ(site->Check(Context::Background()).error().Message(), kNotConfirmedMsg);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].operation, "site_health");
  EXPECT_EQ(Events()[0].kind, "http");
}

TEST_F(SiteRequest, LoopbackSitesBypassTheProxy) {
  base::http_testing::ScopedEnv proxy("http_proxy",
                                      ("http://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort())).c_str());
  base::http_testing::ScopedEnv upper("HTTP_PROXY", nullptr);
  base::http_testing::ScopedEnv none("no_proxy", nullptr);
  base::http_testing::ScopedEnv noneUpper("NO_PROXY", nullptr);
  site->Client = nullptr;  // the client the program itself uses
  auto configured = site->Check(Context::Background());
  ASSERT_TRUE(configured.ok()) << configured.error().Message();
}

TEST(SiteRequestTLS, CertificatesAreVerified) {
  base::http_testing::NoProxyEnv noProxy;
  base::http_testing::TlsServer server(base::http_testing::MakeCert({}),
                                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
                                       "Connection: close\r\n\r\n{\"service\":\"Corvellan\",\"loginConfigured\":1}");
  auto log = diagnostics::Log::New("test", "");
  SiteRemote site;
  site.Diagnostics = log;
  ASSERT_TRUE(site.SetEndpoint("https://127.0.0.1:" + std::to_string(server.port())).ok());
  auto got = site.Check(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), kTransportMsg);
  auto events = log->Snapshot().events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].operation, "site_health");
  EXPECT_EQ(events[0].kind, "certificate_untrusted");
}

}  // namespace
}  // namespace corvellan::syncer
