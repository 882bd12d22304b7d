#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/syncer/site.h"
#include "internal/syncer/site_transport.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/testing/site_fixture.h"

namespace corvellan::syncer {
namespace {

using base::Context;
using fakesite::Reply;
using fakesite::Route;
namespace json = base::json;

constexpr const char* kBadPairingMsg = "a biblioteca retornou uma autorização inválida";
constexpr const char* kBadSessionMsg = "sessão inválida recebida da biblioteca";
constexpr const char* kNoPairingMsg = "inicie uma nova conexão ao site";
constexpr const char* kInvalidatedMsg = "autorize este computador novamente no site";
constexpr const char* kNoSessionMsg = "conecte sua conta ao site nesta sessão";
constexpr const char* kEndedMsg = "a sessão do site expirou; conecte novamente";
constexpr const char* kExpiredMsg = "sua sessão expirou; conecte o aplicativo ao site novamente";

// A vault whose store is locked: nothing can be kept.
class LockedVault : public Vault {
 public:
  Error Check() override { return Error::New("cofre bloqueado"); }
  Result<Credentials> Load() override { return Error::New("cofre bloqueado"); }
  Error Save(const Credentials&) override { return Error::New("cofre bloqueado"); }
};

class SitePairing : public ::testing::Test, public fakesite::SiteFixture {
 protected:
  Result<siteSession> storedSession() {
    auto stored = vault->Load();
    if (!stored.ok()) return stored.error();
    return decodeSiteSession(stored->Token);
  }
  // An authenticated exchange that the fake answers by the session it was sent with.
  Error authenticated() {
    return siteTransport(*site).JSON(
        Context::Background(),
        {.endpoint = site->Endpoint(), .method = "POST", .path = "/api/logout", .authenticated = true}, nullptr,
        nullptr);
  }
};

TEST_F(SitePairing, HealthCheck) {
  auto configured = site->Check(Context::Background());
  ASSERT_TRUE(configured.ok());
  EXPECT_TRUE(*configured);
  fake.SetService("Corvellan", false);
  EXPECT_FALSE(*site->Check(Context::Background()));

  for (std::string service : {"corvellan", "Outro", ""}) {
    fake.SetService(service);
    size_t before = Events().size();
    EXPECT_EQ(site->Check(Context::Background()).error().Message(),
              "a conexão não retornou a identificação do Corvellan")
        << service;
    ASSERT_EQ(Events().size(), before + 1);
    EXPECT_EQ(Events().back().operation, "site_health");
    EXPECT_EQ(Events().back().kind, "unexpected_response");
    EXPECT_EQ(Events().back().status, 0);
  }
}

TEST_F(SitePairing, PairsAndStoresTheSession) {
  ASSERT_TRUE(site->SetEndpoint("https://outra.example").ok());
  auto page = site->StartPairing(Context::Background(), " " + fake.Address() + "/ ");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_TRUE(page->starts_with(fake.Address() + "/?code=")) << *page;
  // The address switches at once, before approval; there is no session for it yet.
  EXPECT_EQ(site->Endpoint(), fake.Address());
  EXPECT_FALSE(site->Connected());
  EXPECT_EQ(fake.LastRemember(), false);
  auto start = fake.Requests(Route::kDeviceStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"remember":false})");

  auto pending = site->PollPairing(Context::Background());
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_FALSE(*pending);
  EXPECT_FALSE(site->Connected());

  fake.Approve();
  const base::Time before = base::Time::Now();
  auto approved = site->PollPairing(Context::Background());
  ASSERT_TRUE(approved.ok()) << approved.error().Message();
  EXPECT_TRUE(*approved);
  EXPECT_TRUE(site->Connected());
  EXPECT_TRUE(site->UploadAllowed());

  auto polls = fake.Requests(Route::kDevicePoll);
  ASSERT_EQ(polls.size(), 2u);
  auto body = json::Parse(polls[1].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(polls[1].body.find("\"id\""), 1u);  // "id" before "secret"
  EXPECT_EQ((*body)["id"].get<std::string>().size(), 48u);
  EXPECT_EQ((*body)["secret"].get<std::string>().size(), 48u);

  auto stored = vault->Load();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->SiteURL, fake.Address());
  EXPECT_EQ(stored->ClientID, "");
  EXPECT_EQ(stored->ClientSecret, "");
  EXPECT_EQ(stored->Token.find("uploadAllowed"), std::string::npos);
  auto session = decodeSiteSession(stored->Token);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->siteToken, fake.Sessions().at(0).token);
  auto lifetime = session->expires.Sub(before);
  EXPECT_GE(lifetime, std::chrono::seconds(28800) - std::chrono::seconds(1));
  EXPECT_LE(lifetime, std::chrono::seconds(28800) + std::chrono::seconds(5));

  // The pairing is used up.
  EXPECT_EQ(site->PollPairing(Context::Background()).error().Message(), kNoPairingMsg);
  EXPECT_EQ(fake.Count(Route::kDevicePoll), 2u);
}

TEST_F(SitePairing, PairingReplyValidation) {
  struct Case {
    std::string name;
    std::function<void(std::string& url)> setup;
    bool ok;
  };
  const std::string address = fake.Address();
  const std::string port = std::to_string(fake.Port());
  const Case cases[] = {
      {"lifetime 600", [&](std::string&) { fake.SetPairingLifetime(600); }, true},
      {"lifetime 1", [&](std::string&) { fake.SetPairingLifetime(1); }, true},
      {"lifetime 601", [&](std::string&) { fake.SetPairingLifetime(601); }, false},
      {"lifetime 0", [&](std::string&) { fake.SetPairingLifetime(0); }, false},
      {"root with query and fragment", [&](std::string& url) { url = address + "/?code=1#x"; }, true},
      {"root", [&](std::string& url) { url = address + "/"; }, true},
      {"scheme in capitals", [&](std::string& url) { url = "HTTP" + address.substr(4) + "/"; }, true},
      {"no path", [&](std::string& url) { url = address; }, false},
      {"other path", [&](std::string& url) { url = address + "/device"; }, false},
      {"other host", [&](std::string& url) { url = "http://localhost:" + port + "/"; }, false},
      {"other port", [&](std::string& url) { url = "http://127.0.0.1:1/"; }, false},
      {"user", [&](std::string& url) { url = "http://eu@127.0.0.1:" + port + "/"; }, false},
      {"not a URL", [&](std::string& url) { url = "http://127.0.0.1:" + port + "/\n"; }, false},
      {"short identifiers", [&](std::string&) { fake.SetPairingIDLength(47); }, false},
      {"long identifiers", [&](std::string&) { fake.SetPairingIDLength(49); }, false},
  };
  for (const Case& c : cases) {
    fake.SetPairingLifetime(300);
    fake.SetPairingIDLength(48);
    std::string url;
    c.setup(url);
    fake.SetVerificationURL(url);
    ASSERT_TRUE(site->SetEndpoint("https://antes.example").ok());
    auto page = site->StartPairing(Context::Background(), address);
    EXPECT_EQ(page.ok(), c.ok) << c.name << (page.ok() ? "" : ": " + page.error().Message());
    if (c.ok) {
      EXPECT_EQ(*page, url.empty() ? *page : url) << c.name;
      EXPECT_EQ(site->Endpoint(), address) << c.name;
    } else {
      EXPECT_EQ(page.error().Message(), kBadPairingMsg) << c.name;
      EXPECT_EQ(site->Endpoint(), "https://antes.example") << c.name;
    }
  }
}

TEST_F(SitePairing, StartNeedsAVaultThatCanKeepTheSession) {
  for (std::shared_ptr<Vault> v : {std::shared_ptr<Vault>(std::make_shared<LockedVault>()), std::shared_ptr<Vault>()}) {
    site->Vault = v;
    EXPECT_EQ(site->StartPairing(Context::Background(), fake.Address()).error().Message(),
              "desbloqueie o cofre deste computador para lembrar a conta");
  }
  EXPECT_EQ(site->StartPairing(Context::Background(), "http://example.com").error().Message(),
            "a biblioteca precisa usar HTTPS");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(SitePairing, SessionLifetimesAndTokens) {
  struct Case {
    bool remember;
    int64_t lifetime;
    std::string token;  // "" for the fake's own
    bool ok;
  };
  const Case cases[] = {
      {false, 28800, "", true},
      {false, 28801, "", false},
      {false, 0, "", false},
      {false, -1, "", false},
      {true, 2592000, "", true},
      {true, 2592001, "", false},
      {false, 60, std::string(47, 'a'), false},
      {false, 60, std::string(49, 'a'), false},
      {false, 60, std::string(47, 'a') + "\n", false},
      {false, 60, std::string(47, 'a') + " ", false},
      {false, 60, std::string(44, 'A') + "+/==", true},
  };
  for (const Case& c : cases) {
    site->Remember = c.remember;
    fake.SetSessionLifetime(c.lifetime);
    fake.SetSessionToken(c.token);
    vault->Clear();
    ASSERT_TRUE(site->StartPairing(Context::Background(), fake.Address()).ok());
    EXPECT_EQ(fake.LastRemember(), c.remember);
    fake.Approve();
    auto approved = site->PollPairing(Context::Background());
    EXPECT_EQ(approved.ok(), c.ok) << c.lifetime << " " << c.token;
    if (!c.ok) {
      EXPECT_EQ(approved.error().Message(), kBadSessionMsg);
      EXPECT_FALSE(vault->Load().ok());
      // The pairing stays pending: the panel may poll again.
      EXPECT_NE(site->PollPairing(Context::Background()).error().Message(), kNoPairingMsg);
    } else {
      EXPECT_TRUE(site->Connected());
    }
  }
}

TEST_F(SitePairing, ExpiredPairingIsNotPolled) {
  fake.SetPairingLifetime(600);
  base::Time now = base::Time::Now();
  site->Now = [&now] { return now; };
  ASSERT_TRUE(site->StartPairing(Context::Background(), fake.Address()).ok());
  now = now.Add(std::chrono::seconds(600));
  EXPECT_TRUE(site->PollPairing(Context::Background()).ok());
  now = now.Add(std::chrono::milliseconds(1));
  EXPECT_EQ(site->PollPairing(Context::Background()).error().Message(), kNoPairingMsg);
  EXPECT_EQ(fake.Count(Route::kDevicePoll), 1u);
}

TEST_F(SitePairing, UploadPermission) {
  struct Case {
    std::function<void()> setup;
    bool want;
  };
  const Case cases[] = {
      {[&] { fake.SetUploadAllowed(true); }, true},
      {[&] { fake.SetUploadAllowed(false); }, false},
      {[&] { fake.SetUploadAllowed(std::nullopt); }, true},
      {[&] { fake.Edit(Route::kDevicePoll, [](json::Value& v) { v["uploadAllowed"] = nullptr; }); }, true},
  };
  for (const Case& c : cases) {
    fake.ClearEdits();
    c.setup();
    ASSERT_EQ(Pair(), "");
    EXPECT_EQ(site->UploadAllowed(), c.want);
  }
  // A wrong type is no session at all.
  fake.ClearEdits();
  fake.Edit(Route::kDevicePoll, [](json::Value& v) { v["uploadAllowed"] = "yes"; });
  EXPECT_EQ(Pair(), "resposta inválida da biblioteca");

  // The permission belongs to the session of the current address, and outlives the session's end.
  fake.ClearEdits();
  fake.SetUploadAllowed(false);
  ASSERT_EQ(Pair(), "");
  ASSERT_TRUE(site->SetEndpoint("https://outra.example").ok());
  EXPECT_FALSE(site->UploadAllowed());
  fake.SetUploadAllowed(std::nullopt);
  ASSERT_EQ(Pair(), "");
  site->Now = [] { return base::Time::Now().Add(std::chrono::hours(9)); };
  EXPECT_FALSE(site->Connected());
  EXPECT_TRUE(site->UploadAllowed());
}

TEST_F(SitePairing, CredentialLookup) {
  EXPECT_EQ(siteTransport(*site).Credentials(fake.Address()).error().Message(), kNoSessionMsg);
  ASSERT_EQ(Pair(), "");
  auto token = siteTransport(*site).Credentials(fake.Address());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, fake.Sessions().back().token);
  EXPECT_EQ(siteTransport(*site).Credentials("https://outra.example").error().Message(), kNoSessionMsg);
  EXPECT_EQ(siteTransport(*site).Credentials("").error().Message(), kNoSessionMsg);

  auto stored = *vault->Load();
  struct Case {
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"{", kEndedMsg},
      {R"({"siteToken":5})", kEndedMsg},
      {R"({"siteToken":")" + std::string(48, 'a') + R"(","expires":"2000-01-01T00:00:00Z"})", kEndedMsg},
      {R"({"siteToken":")" + std::string(47, 'a') + R"(","expires":"2999-01-01T00:00:00Z"})", kEndedMsg},
      {R"({"siteToken":")" + std::string(48, 'a') + R"("})", kEndedMsg},
      {R"({"siteToken":")" + std::string(48, 'a') + R"(","expires":"2999-01-01T00:00:00Z"})", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(vault->Save(Credentials{stored.SiteURL, "", "", c.token}).ok());
    auto got = siteTransport(*site).Credentials(fake.Address());
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want) << c.token;
  }

  site->Vault = nullptr;
  EXPECT_EQ(siteTransport(*site).Credentials(fake.Address()).error().Message(), "conecte o aplicativo à biblioteca");
  EXPECT_FALSE(site->UploadAllowed());
}

TEST_F(SitePairing, RefusedSessionIsWipedUntilTheNextPairing) {
  ASSERT_EQ(Pair(), "");
  ASSERT_TRUE(authenticated().ok());
  auto sent = fake.Requests(Route::kLogout).back();
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + fake.Sessions().back().token);
  EXPECT_EQ(sent.Header("X-Corvellan-Recording-Scope"), "RECORDER");

  // The fake forgot the session (the logout above): the next exchange gets a 401.
  EXPECT_EQ(authenticated().Message(), kExpiredMsg);
  EXPECT_FALSE(site->Connected());
  EXPECT_FALSE(vault->Load().ok());
  EXPECT_EQ(siteTransport(*site).Credentials(fake.Address()).error().Message(), kInvalidatedMsg);
  size_t sentBefore = fake.Requests().size();
  EXPECT_EQ(authenticated().Message(), kInvalidatedMsg);
  EXPECT_EQ(fake.Requests().size(), sentBefore);
  EXPECT_EQ(Events().back().kind, "session");
  EXPECT_EQ(Events().back().status, 0);

  ASSERT_EQ(Pair(), "");
  EXPECT_TRUE(site->Connected());
  EXPECT_TRUE(authenticated().ok());
}

TEST_F(SitePairing, A401WithoutAuthLeavesTheSession) {
  ASSERT_EQ(Pair(), "");
  fake.Queue(Route::kHealth, Reply(401, "application/json", "{}"));
  EXPECT_EQ(site->Check(Context::Background()).error().Message(), kExpiredMsg);
  EXPECT_TRUE(site->Connected());
  EXPECT_TRUE(vault->Load().ok());
}

TEST_F(SitePairing, A401ForAReplacedTokenLeavesTheNewSession) {
  ASSERT_EQ(Pair(), "");
  const std::string oldToken = fake.Sessions().back().token;
  fake.Queue(Route::kLogout, Reply(401, "application/json", "{}").Held());
  Error refused;
  std::thread exchange([&] { refused = authenticated(); });
  while (fake.Count(Route::kLogout) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Meanwhile the user pairs again.
  ASSERT_EQ(Pair(), "");
  const std::string newToken = fake.Sessions().back().token;
  ASSERT_NE(newToken, oldToken);
  fake.Release();
  exchange.join();
  EXPECT_EQ(refused.Message(), kExpiredMsg);
  EXPECT_TRUE(site->Connected());
  EXPECT_EQ(*siteTransport(*site).Credentials(fake.Address()), newToken);
}

TEST_F(SitePairing, PollHoldsTheClientLockAcrossItsExchange) {
  ASSERT_TRUE(site->StartPairing(Context::Background(), fake.Address()).ok());
  fake.Queue(Route::kDevicePoll, Reply(200, "application/json", R"({"pending":true})").Held());
  Result<bool> polled = false;
  std::thread poll([&] { polled = site->PollPairing(Context::Background()); });
  while (fake.Count(Route::kDevicePoll) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<bool> answered{false};
  std::thread reader([&] {
    (void)site->Endpoint();
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
  fake.Release();
  poll.join();
  reader.join();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(polled.ok());
  EXPECT_FALSE(*polled);
}

TEST_F(SitePairing, Revoke) {
  site->Revoke(Context::Background());
  EXPECT_TRUE(fake.Requests().empty());

  ASSERT_EQ(Pair(), "");
  fake.ClearRequests();
  site->Revoke(Context::Background());
  auto logout = fake.Requests(Route::kLogout);
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].Header("Authorization"), "Bearer " + fake.Sessions().back().token);
  EXPECT_EQ(logout[0].Header("Content-Length"), "0");
  EXPECT_TRUE(fake.Sessions().back().revoked);
  // The vault is the shell's to clear.
  EXPECT_TRUE(vault->Load().ok());

  // Failures are ignored.
  fake.Queue(Route::kLogout, Reply(200, "application/json", "[]"));
  site->Revoke(Context::Background());
}

}  // namespace
}  // namespace corvellan::syncer
