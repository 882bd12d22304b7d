/*
 * Tests the two vaults against a local HTTP token endpoint and an in-memory secret store.
 * SessionVaultTest points each SessionVault at the endpoint's URL and pins its clock at kNow, so
 * Fresh's decision to renew and the expiry it writes can be predicted. The endpoint records every
 * form body and Content-Type it receives, and answers with the status and body the test set, or
 * holds its reply back. SystemVaultTest builds its vault with NewVault and swaps in a
 * MemorySecretStore, whose entries, counters and fail fields show what reached the store. Error
 * messages are compared as exact strings, so a changed message in the vault must be changed here
 * too.
 */
#include "internal/syncer/vault.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/hex.h"
#include "internal/base/http_testing.h"
#include "internal/syncer/secret_store_testing.h"

namespace corvellan::syncer {
namespace {

using namespace std::chrono_literals;

// A stand-in for Google's token endpoint on 127.0.0.1: it records what it was sent and answers with
// whatever the test sets.
class FakeTokenEndpoint {
 public:
  // The handler runs on the server's worker threads while the test thread calls Reply, Bodies and
  // ContentTypes, so every member it touches is read or written under mu_.
  FakeTokenEndpoint() {
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      // wait_for releases mu_ while it waits, so the test and the destructor can still take the
      // lock; the 10 s bound caps how long one parked handler can wait.
      if (hang_) {
        // Holds the reply back until the test ends.
        cv_.wait_for(lock, 10s, [this] { return released_; });
        return;
      }
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    // Bound and listening from here on: requests queue until the thread accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The accept loop runs on its own thread, so the constructor returns while the server goes on
    // serving.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // released_ is set and the waiters notified before stop(), so a handler parked by Hang returns
  // at once instead of running out its 10 s bound; join then waits for the accept loop to end.
  ~FakeTokenEndpoint() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  // The port is the one bind_to_any_port picked, so separate test runs do not compete for a fixed
  // port.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  // Returns a copy taken under the lock, because the handler may append while the test reads.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  bool released_ = false;
  int status_ = 200;
  std::string reply_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
};

// Every test clock returns this instant, so expiries built with kNow.Add sit exactly where the
// test wants them against the vault's 60-second threshold.
const base::Time kNow = base::Time::FromUnix(1700000000).Local();

// Builds a stored Google token that ends on `expiry`. `extra` is spliced in just before the expiry
// member, so it must end with a comma. The refresh token holds '/' and '+' so that the form
// encoding shows in the body as refresh%2F1%2B2.
std::string GoogleToken(const base::Time& expiry, std::string extra = "") {
  return "{\"access_token\":\"old-access\",\"refresh_token\":\"refresh/1+2\",\"token_type\":\"Bearer\"," + extra +
         "\"expiry\":\"" + expiry.Format() + "\"}";
}

// A Google record with no site URL; the space, '&' and '=' in the client fields must be
// form-encoded in a renewal.
Credentials Google(std::string token) {
  return Credentials{"", "client id", "secret&=", std::move(token)};
}

class SessionVaultTest : public ::testing::Test {
 protected:
  // Each vault here renews against the local endpoint, with its clock held at kNow.
  SessionVaultTest() {
    vault_.TokenURL = endpoint_.URL();
    vault_.Now = [] { return kNow; };
  }

  FakeTokenEndpoint endpoint_;
  SessionVault vault_;
};

// An empty vault can still take a record, so Check passes, while Load and Fresh each report the
// missing connection with their own message.
TEST_F(SessionVaultTest, EmptyVault) {
  EXPECT_TRUE(vault_.Check().ok());
  EXPECT_EQ(vault_.Load().error().Message(), "conta não conectada nesta sessão");
  EXPECT_EQ(vault_.Fresh(base::Context::Background()).error().Message(), "conecte sua conta nesta sessão");
}

TEST_F(SessionVaultTest, RecordsAreCopiesAndClearForgetsThem) {
  Credentials site{"https://biblioteca.example", "", "", "{\"siteToken\": \"abc\"}"};
  ASSERT_TRUE(vault_.Save(site).ok());
  site.Token[2] = 'X';  // the caller's copy is not the vault's
  auto loaded = vault_.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->SiteURL, "https://biblioteca.example");
  EXPECT_EQ(loaded->Token, "{\"siteToken\": \"abc\"}");

  // Clear overwrites in place, so the check below shows the copy returned by Load never shared
  // storage with the vault.
  vault_.Clear();
  EXPECT_EQ(loaded->Token, "{\"siteToken\": \"abc\"}") << "a copy handed out keeps its bytes";
  EXPECT_EQ(vault_.Load().error().Message(), "conta não conectada nesta sessão");

  // Only the token matters for Load; an empty one (the wipe after a refused session) reads as nothing.
  ASSERT_TRUE(vault_.Save(Credentials{"", "", "", "{}"}).ok());
  EXPECT_TRUE(vault_.Load().ok());
  ASSERT_TRUE(vault_.Save(Credentials{"https://x", "", "", ""}).ok());
  EXPECT_FALSE(vault_.Load().ok());
}

// Every case saves a token and calls Fresh, and the endpoint answers each renewal the same way.
// `exchanges` counts the POSTs expected so far, so an unneeded renewal or a skipped one shows up
// as a wrong body count. At the boundary, 60 s left is kept and 59 s left is renewed. A token with
// no expiry or a null one, and a site token, pass through unchanged.
TEST_F(SessionVaultTest, RenewsOnlyWhenLessThanAMinuteRemains) {
  endpoint_.Reply(200, "{\"access_token\":\"new-access\",\"expires_in\":3599,\"refresh_token\":\"other\"}");
  struct Case {
    std::string token;
    bool renewed;
  } cases[] = {
      {GoogleToken(kNow.Add(60s)), false},
      {GoogleToken(kNow.Add(3600s)), false},
      {"{\"access_token\":\"a\",\"refresh_token\":\"r\"}", false},  // no expiry: never renewed
      {"{\"access_token\":\"a\",\"expiry\":null}", false},
      {"{\"siteToken\":  \"abc\" }", false},                           // kept byte for byte
      {GoogleToken(kNow.Add(59s)), true},
      {GoogleToken(kNow.Add(-3600s)), true},
  };
  size_t exchanges = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(vault_.Save(Google(c.token)).ok());
    auto fresh = vault_.Fresh(base::Context::Background());
    ASSERT_TRUE(fresh.ok()) << c.token << ": " << fresh.error().Message();
    if (c.renewed) ++exchanges;
    EXPECT_EQ(endpoint_.Bodies().size(), exchanges) << c.token;
    // A renewed token differs from the saved text; a kept one comes back byte for byte, the site
    // token's odd spacing included.
    EXPECT_EQ(fresh->Token != c.token, c.renewed) << c.token;
    // Fresh stores what it returns, so the following Load sees the same token.
    EXPECT_EQ(vault_.Load()->Token, fresh->Token);
  }
}

// The reply's keys use other cases, so access_token and expires_in are matched whatever their
// case. The form fields arrive in alphabetical order, with the space sent as '+' and reserved
// characters percent-encoded.
TEST_F(SessionVaultTest, RenewalSendsTheFormAndKeepsTheRefreshToken) {
  endpoint_.Reply(200,
                  "{\"Access_Token\":\"new-access\",\"EXPIRES_IN\":3600,\"refresh_token\":\"rotated\","
                  "\"scope\":\"drive\"}");
  // 10 s remain, under the 60 s threshold, so Fresh renews; the extra member shows that the
  // rebuilt token keeps only the members it knows.
  ASSERT_TRUE(vault_.Save(Google(GoogleToken(kNow.Add(10s), "\"extra\":{\"a\":[1,2]},"))).ok());
  auto fresh = vault_.Fresh(base::Context::Background());
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();

  ASSERT_EQ(endpoint_.Bodies().size(), 1u);
  EXPECT_EQ(endpoint_.Bodies()[0],
            "client_id=client+id&client_secret=secret%26%3D&grant_type=refresh_token&refresh_token=refresh%2F1%2B2");
  EXPECT_EQ(endpoint_.ContentTypes()[0], "application/x-www-form-urlencoded");

  // Exactly the four members, in order; the reply's refresh token and the stored extra member are gone.
  std::string expiry = base::Time::FromUnix(1700000000 + 3600).Local().Format();
  EXPECT_EQ(fresh->Token, "{\"access_token\":\"new-access\",\"refresh_token\":\"refresh/1+2\",\"token_type\":"
                          "\"Bearer\",\"expiry\":\"" + expiry + "\"}");
  EXPECT_EQ(fresh->ClientID, "client id");
  EXPECT_EQ(fresh->ClientSecret, "secret&=");
  EXPECT_EQ(vault_.Load()->Token, fresh->Token);

  // The new expiry counts from the moment the reply arrived, not from when the renewal began.
  int reads = 0;
  // The first clock read returns kNow and every later read kNow + 20 s. The threshold check takes
  // the first read (10 s left, so renew) and the arrival of the reply a later one, giving
  // 1700000000 + 20 + 3600.
  vault_.Now = [&reads] { return kNow.Add(std::chrono::seconds(reads++ == 0 ? 0 : 20)); };
  ASSERT_TRUE(vault_.Save(Google(GoogleToken(kNow.Add(10s)))).ok());
  fresh = vault_.Fresh(base::Context::Background());
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_NE(fresh->Token.find("\"expiry\":\"" + base::Time::FromUnix(1700000000 + 20 + 3600).Local().Format() + "\""),
            std::string::npos)
      << fresh->Token;
}

// One token, already 1 s past its expiry, is saved once. Every case must fail with the same
// message and leave the stored text untouched. A non-200 status, JSON that is not an object, and a
// missing or empty access_token all count as a refusal. So does an expires_in that is absent, not
// positive, a string, fractional or too large.
TEST_F(SessionVaultTest, RefusedRenewalsKeepTheRecord) {
  const std::string expired = "a autorização expirou; conecte sua conta novamente";
  struct Case {
    int status;
    std::string reply;
    std::string want;
  } cases[] = {
      {400, "{\"error\":\"invalid_grant\"}", expired},
      {500, "{\"access_token\":\"new\",\"expires_in\":3600}", expired},
      {200, "not json", expired},
      {200, "[1]", expired},
      {200, "{\"expires_in\":3600}", expired},
      {200, "{\"access_token\":\"\",\"expires_in\":3600}", expired},
      {200, "{\"access_token\":\"new\"}", expired},
      {200, "{\"access_token\":\"new\",\"expires_in\":0}", expired},
      {200, "{\"access_token\":\"new\",\"expires_in\":-5}", expired},
      {200, "{\"access_token\":\"new\",\"expires_in\":\"3600\"}", expired},
      {200, "{\"access_token\":\"new\",\"expires_in\":3600.5}", expired},
      {200, "{\"access_token\":\"new\",\"expires_in\":9223372036854775807}", expired},
      // Cut at 64 KiB, the reply no longer decodes.
      {200, "{\"access_token\":\"" + std::string(70000, 'a') + "\",\"expires_in\":3600}", expired},
  };
  // 1 s past its expiry, so every Fresh call below attempts a renewal.
  const std::string token = GoogleToken(kNow.Add(-1s));
  ASSERT_TRUE(vault_.Save(Google(token)).ok());
  for (const auto& c : cases) {
    endpoint_.Reply(c.status, c.reply);
    auto fresh = vault_.Fresh(base::Context::Background());
    EXPECT_EQ(fresh.error().Message(), c.want) << c.reply.substr(0, 80);
    EXPECT_EQ(vault_.Load()->Token, token);
  }
  // A reply whose JSON ends within the limit is read, whatever follows it.
  endpoint_.Reply(200, "{\"access_token\":\"new\",\"expires_in\":60}" + std::string(70000, ' '));
  // The JSON is well under 64 KiB and the padding lies past it. This case comes last because it
  // succeeds and replaces the stored token that the loop above relies on.
  EXPECT_TRUE(vault_.Fresh(base::Context::Background()).ok());
}

// A stored token that does not parse, an expiry that cannot be read, or an access_token that is
// not a string each fail before any request is made.
TEST_F(SessionVaultTest, StoredTokenThatDoesNotDecode) {
  for (std::string token : {"not json", "[]", "{\"expiry\":\"yesterday\"}", "{\"expiry\":\"\"}",
                            "{\"access_token\":5}"}) {
    ASSERT_TRUE(vault_.Save(Google(token)).ok());
    EXPECT_EQ(vault_.Fresh(base::Context::Background()).error().Message(), "autorização inválida") << token;
  }
  // No case got as far as the endpoint.
  EXPECT_TRUE(endpoint_.Bodies().empty());
}

// Timeout bounds a renewal the endpoint never answers, and cancelling the context ends one early.
// Both give the same message, but only the cancelled one carries kCanceled.
TEST_F(SessionVaultTest, NoAnswerInTimeOrCancelled) {
  // No time left, so Fresh must renew.
  const std::string token = GoogleToken(kNow);
  ASSERT_TRUE(vault_.Save(Google(token)).ok());
  endpoint_.Hang();
  vault_.Timeout = 300ms;
  auto late = vault_.Fresh(base::Context::Background());
  EXPECT_EQ(late.error().Message(), "não foi possível renovar a autorização desta sessão");

  // With 30 s allowed again, only the cancellation 200 ms in can end the second call.
  vault_.Timeout = 30s;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto cancelled = vault_.Fresh(ctx);
  canceller.join();
  EXPECT_EQ(cancelled.error().Message(), "não foi possível renovar a autorização desta sessão");
  EXPECT_TRUE(cancelled.error().Has(base::Tag::kCanceled));
  // Neither failed renewal changed the stored record.
  EXPECT_EQ(vault_.Load()->Token, token);
}

// A port with no listener makes the connection fail at once, and the caller sees the same message
// as for a timeout.
TEST(SessionVaultNetworkTest, NothingListening) {
  SessionVault vault;
  vault.Now = [] { return kNow; };
  vault.TokenURL = "http://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort()) + "/token";
  ASSERT_TRUE(vault.Save(Google(GoogleToken(kNow))).ok());
  EXPECT_EQ(vault.Fresh(base::Context::Background()).error().Message(),
            "não foi possível renovar a autorização desta sessão");
}

class SystemVaultTest : public ::testing::Test {
 protected:
  // NewVault derives Account from the path; swapping the store keeps every write in memory.
  SystemVaultTest() : vault_(NewVault("/home/u/.config/Corvellan")) { vault_->Store = store_; }

  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<SystemVault> vault_;
};

// Account is the first 32 hexadecimal digits of the path's SHA-256. Two data directories therefore
// get separate entries under the one service name.
TEST_F(SystemVaultTest, OneAccountPerDataDirectory) {
  EXPECT_EQ(vault_->Account, base::Sha256Hex("/home/u/.config/Corvellan").substr(0, 32));
  EXPECT_TRUE(base::IsLowerHex(vault_->Account, 32));
  auto other = NewVault("/home/u/.config/Corvellan-Pessoal");
  other->Store = store_;
  EXPECT_NE(other->Account, vault_->Account);

  ASSERT_TRUE(vault_->Save(Credentials{"https://site", "", "", "{\"siteToken\":\"s\"}"}).ok());
  ASSERT_TRUE(other->Save(Credentials{"", "id", "sec", "{\"access_token\":\"g\"}"}).ok());
  auto entries = store_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count({"Corvellan", vault_->Account}), 1u);
  EXPECT_EQ(entries.count({"Corvellan", other->Account}), 1u);
  EXPECT_EQ(vault_->Load()->SiteURL, "https://site");
  EXPECT_EQ(other->Load()->ClientID, "id");
}

TEST_F(SystemVaultTest, StoredTextAndRoundTrip) {
  struct Case {
    Credentials in;
    std::string stored;
    std::string tokenBack;
  } cases[] = {
      {{"https://site", "", "", "{\"siteToken\":\"s\"}"},
       "{\"siteUrl\":\"https://site\",\"clientId\":\"\",\"clientSecret\":\"\",\"token\":{\"siteToken\":\"s\"}}",
       "{\"siteToken\":\"s\"}"},
      // The token keeps its own bytes (escapes, number forms, member order); only white space between
      // tokens goes.
      {{"", "id", "s<e>", " {\"b\": 1.50, \"a\" : \"x \\u00e9 \\\"y\\\"\"}\n"},
       "{\"clientId\":\"id\",\"clientSecret\":\"s\\u003ce\\u003e\",\"token\":{\"b\":1.50,\"a\":\"x \\u00e9 \\\"y\\\"\"}}",
       "{\"b\":1.50,\"a\":\"x \\u00e9 \\\"y\\\"\"}"},
      // The wipe after a refused session: no token at all.
      {{"", "", "", ""}, "{\"clientId\":\"\",\"clientSecret\":\"\",\"token\":null}", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vault_->Save(c.in).ok());
    EXPECT_EQ(store_->Entries().at({"Corvellan", vault_->Account}), c.stored);
    auto back = vault_->Load();
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->SiteURL, c.in.SiteURL);
    EXPECT_EQ(back->ClientID, c.in.ClientID);
    EXPECT_EQ(back->ClientSecret, c.in.ClientSecret);
    EXPECT_EQ(back->Token, c.tokenBack);
  }
}

// Load matches member names whatever their case, and when a name repeats the last one wins. A
// token member nested inside another member is ignored. The token comes back as its raw text,
// whatever JSON kind it is, with the white space inside it kept, and a null or absent token gives
// an empty one. A member of the wrong type, or text that is not a JSON object, gives one fixed
// message.
TEST_F(SystemVaultTest, ReadingStoredTexts) {
  struct Case {
    std::string stored;
    bool ok;
    Credentials want;
  } cases[] = {
      {"{\"SITEURL\":\"u\",\"clientid\":\"i\",\"other\":[{\"token\":1}],\"Token\":  {\"a\" : 1} ,\"x\":2}", true,
       {"u", "i", "", "{\"a\" : 1}"}},
      {"{\"token\":{\"a\":1},\"TOKEN\":[2]}", true, {"", "", "", "[2]"}},
      {"{\"token\":\"text\"}", true, {"", "", "", "\"text\""}},
      {"{\"token\":null}", true, {}},
      {"{}", true, {}},
      {"{\"siteUrl\":5,\"token\":{}}", false, {}},
      {"[\"secret-value\"]", false, {}},
      {"{\"token\":{\"refresh_token\":\"secret-value\"", false, {}},
      {"secret-value", false, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Set("Corvellan", vault_->Account, c.stored).ok());
    auto got = vault_->Load();
    ASSERT_EQ(got.ok(), c.ok) << c.stored;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "as credenciais guardadas no cofre do sistema estão ilegíveis");
      continue;
    }
    EXPECT_EQ(got->SiteURL, c.want.SiteURL) << c.stored;
    EXPECT_EQ(got->ClientID, c.want.ClientID) << c.stored;
    EXPECT_EQ(got->Token, c.want.Token) << c.stored;
  }
}

// Store errors reach the caller unchanged; a missing entry keeps kNotExist and SecretNotFound's
// message.
TEST_F(SystemVaultTest, StoreErrorsPassUnchanged) {
  auto missing = vault_->Load();
  EXPECT_TRUE(missing.error().Has(base::Tag::kNotExist));
  EXPECT_EQ(missing.error().Message(), SecretNotFound().Message());

  base::Error locked = base::Error::New("locked");
  store_->failSet = locked;
  EXPECT_EQ(vault_->Save(Credentials{"", "", "", "{}"}).Message(), "locked");
  store_->failGet = locked;
  EXPECT_EQ(vault_->Load().error().Message(), "locked");

  // A token that is not JSON cannot be embedded; nothing reaches the store.
  store_->failSet = base::Error();
  int sets = store_->sets;
  base::Error bad = vault_->Save(Credentials{"", "", "", "{\"refresh_token\":\"secret-value\""});
  EXPECT_FALSE(bad.ok());
  // The error must not quote the token text, which may hold a refresh token.
  EXPECT_EQ(bad.Message().find("secret-value"), std::string::npos);
  EXPECT_EQ(store_->sets, sets);
}

// Check writes and deletes an entry of its own, so the real record survives; `deletes` shows
// exactly that one removal.
TEST_F(SystemVaultTest, CheckUsesAThrowAwayEntry) {
  ASSERT_TRUE(vault_->Save(Credentials{"", "", "", "{\"real\":1}"}).ok());
  ASSERT_TRUE(vault_->Check().ok());
  EXPECT_EQ(store_->deletes, 1);
  auto entries = store_->Entries();
  ASSERT_EQ(entries.size(), 1u) << "the probe is gone and the real entry stays";
  EXPECT_EQ(vault_->Load()->Token, "{\"real\":1}");

  // The probe's account: the vault's account, "-check-" and 48 random hexadecimal digits.
  class Recording : public MemorySecretStore {
   public:
    base::Error Set(const std::string& service, const std::string& account, const std::string& secret) override {
      accounts.push_back(account);
      secrets.push_back(secret);
      return MemorySecretStore::Set(service, account, secret);
    }
    std::vector<std::string> accounts;
    std::vector<std::string> secrets;
  };
  auto recording = std::make_shared<Recording>();
  vault_->Store = recording;
  ASSERT_TRUE(vault_->Check().ok());
  ASSERT_TRUE(vault_->Check().ok());
  ASSERT_EQ(recording->accounts.size(), 2u);
  const std::string& probe = recording->accounts[0];
  // 87 = 32 account digits + 7 for "-check-" + 48 random digits.
  EXPECT_EQ(probe.size(), 87u);
  EXPECT_EQ(probe.substr(0, 39), vault_->Account + "-check-");
  EXPECT_TRUE(base::IsLowerHex(probe.substr(39), 48));
  // Each probe draws new random digits, so two checks never use the same account.
  EXPECT_NE(recording->accounts[1], probe);
  EXPECT_EQ(recording->secrets[0], "availability-check");
  // Every probe was deleted, leaving the recording store empty.
  EXPECT_TRUE(recording->Entries().empty());

  // A store that refuses the probe: its error, and no deletion attempted.
  vault_->Store = store_;
  store_->failSet = base::Error::New("locked");
  int deletes = store_->deletes;
  // A refused Set returns before any delete is tried.
  EXPECT_EQ(vault_->Check().Message(), "locked");
  EXPECT_EQ(store_->deletes, deletes);

  store_->failSet = base::Error();
  store_->failDelete = base::Error::New("refused");
  // A probe that cannot be deleted fails Check, even though the write succeeded.
  EXPECT_EQ(vault_->Check().Message(), "refused");
}

}  // namespace
}  // namespace corvellan::syncer
