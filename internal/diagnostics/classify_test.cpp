#include "internal/diagnostics/classify.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "internal/base/http.h"
#include "internal/base/http_testing.h"
#include "internal/base/testing.h"

namespace corvellan::diagnostics {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using base::http_testing::Cert;
using base::http_testing::CertOptions;
using base::http_testing::ClosedPort;
using base::http_testing::MakeCert;
using base::http_testing::RawServer;
using base::http_testing::ScopedEnv;
using base::http_testing::TlsServer;

std::string Port(int port) { return std::to_string(port); }

// Every kind comes from a real exchange with a server on 127.0.0.1 (or a name that cannot resolve), so
// that the mapping is proven against what libcurl and OpenSSL actually report.
class ClassifyTest : public ::testing::Test {
 protected:
  // The CA is made once and shared by every test; because the temporary folder belongs to each
  // test, SetUp writes its PEM again every time.
  static void SetUpTestSuite() {
    ca_ = new Cert(MakeCert({.commonName = "Corvellan Test CA", .dnsNames = {}, .ipAddresses = {}, .isCA = true}));
  }
  static void TearDownTestSuite() { delete ca_; }

  // Writes the CA at the path client_ was given, after the members are built and before any
  // request the test body makes.
  void SetUp() override { base::WriteTestFile(caFile_, ca_->certPEM); }

  // Turns a response into an empty Error, so each case can pass the result straight to Classify;
  // with no context given, the request runs under Background and only the timeout limits it.
  Error Get(const std::string& url, std::chrono::milliseconds timeout = 5s, const Context* ctx = nullptr) {
    base::http::Request req;
    req.url = url;
    req.timeout = timeout;
    auto res = client_->Do(ctx != nullptr ? *ctx : Context::Background(), req);
    return res.ok() ? Error() : res.error();
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static Cert* ca_;
  base::http_testing::NoProxyEnv noProxy_;
  base::TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before caFile_ is joined from it,
  // and caFile_ before client_ is made with it; reordering them would read members not yet
  // constructed.
  std::string caFile_ = dir_.Join("ca.pem");
  std::shared_ptr<base::http::Client> client_ = base::http::NewClient({.caFile = caFile_});
};

Cert* ClassifyTest::ca_ = nullptr;

TEST_F(ClassifyTest, NoErrorIsSuccess) {
  EXPECT_EQ(Classify(Error()), "success");
  // Signed by the test CA that the client trusts, so the request to localhost succeeds.
  TlsServer server(MakeCert({}, ca_));
  EXPECT_EQ(Classify(Get("https://localhost:" + Port(server.port()) + "/")), "success");
}

TEST_F(ClassifyTest, CertificateRefusals) {
  // otherCA is never written to caFile_, so a chain ending in it has no trusted root.
  Cert otherCA = MakeCert({.commonName = "Unknown CA", .dnsNames = {}, .ipAddresses = {}, .isCA = true});
  struct Case {
    std::string name;
    Cert cert;
    std::string host;
    std::string want;
  };
  // Apart from the self-signed and unknown-authority cases, each certificate is signed by the
  // trusted CA and breaks one rule only. 86400 is a day in seconds: "expired" ran from two days
  // ago to one day ago, and "not yet valid" starts in one day.
  const std::vector<Case> cases = {
      {"self-signed", MakeCert({}), "localhost", "certificate_untrusted"},
      {"unknown authority", MakeCert({}, &otherCA), "localhost", "certificate_untrusted"},
      {"another host name", MakeCert({.dnsNames = {"other.example"}, .ipAddresses = {}}, ca_), "localhost",
       "certificate_hostname"},
      {"another address", MakeCert({.dnsNames = {}, .ipAddresses = {"127.0.0.2"}}, ca_), "127.0.0.1",
       "certificate_hostname"},
      {"expired", MakeCert({.notBefore = -2 * 86400, .notAfter = -86400}, ca_), "localhost", "certificate_invalid"},
      {"not yet valid", MakeCert({.notBefore = 86400, .notAfter = 2 * 86400}, ca_), "localhost",
       "certificate_invalid"},
      {"not for servers", MakeCert({.extendedKeyUsage = "clientAuth"}, ca_), "localhost", "certificate_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so the case's certificate is the only one offered.
    TlsServer server(c.cert);
    Error err = Get("https://" + c.host + ":" + Port(server.port()) + "/");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(Classify(err), c.want) << err.Message();
    // A caller's wrapping changes nothing.
    EXPECT_EQ(Classify(Error::Wrap("falha ao falar com o site", err)), c.want);
  }
}

TEST_F(ClassifyTest, ConnectionFailures) {
  httplib::Server plain;
  plain.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  // bind_to_any_port picks a free loopback port; listen_after_bind then blocks, so it runs on its
  // own thread until stop.
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&] { plain.listen_after_bind(); });
  // By the cases below, the reset server's connection is reset, the silent one never answers and
  // the empty one closes without answering.
  RawServer reset(RawServer::Mode::kReset);
  RawServer silent(RawServer::Mode::kSilent);
  RawServer empty(RawServer::Mode::kClose);
  const int closed = ClosedPort();

  auto deadline = Context::Background().WithTimeout(200ms);
  auto cancelled = Context::Background().WithCancel();
  // Cancelled before use; the test expects this failure to fall through to "network", since a
  // cancellation is not a deadline.
  cancelled.Cancel();

  struct Case {
    std::string name;
    std::function<Error()> exchange;
    std::string want;
  };
  // The time-limit cases allow 200 ms against the silent server so the test ends quickly, while
  // the context-deadline case gives the request 60 s so that only the context's 200 ms can end it.
  const std::vector<Case> cases = {
      {"TLS asked of a plain HTTP server", [&] { return Get("https://127.0.0.1:" + Port(plainPort) + "/"); }, "tls"},
      {"name under .invalid", [&] { return Get("https://corvellan-nothing.invalid/"); }, "dns"},
      {"own time limit", [&] { return Get("http://127.0.0.1:" + Port(silent.port()) + "/", 200ms); }, "timeout"},
      {"TLS handshake past the time limit", [&] { return Get("https://127.0.0.1:" + Port(silent.port()) + "/", 200ms); },
       "timeout"},
      {"context deadline", [&] { return Get("http://127.0.0.1:" + Port(silent.port()) + "/", 60s, &deadline); },
       "timeout"},
      {"closed port", [&] { return Get("http://127.0.0.1:" + Port(closed) + "/"); }, "connection_refused"},
      {"closed port for TLS", [&] { return Get("https://127.0.0.1:" + Port(closed) + "/"); }, "connection_refused"},
      {"reset", [&] { return Get("http://127.0.0.1:" + Port(reset.port()) + "/"); }, "connection_reset"},
      {"reset during the handshake", [&] { return Get("https://127.0.0.1:" + Port(reset.port()) + "/"); },
       "connection_reset"},
      {"closed without an answer", [&] { return Get("http://127.0.0.1:" + Port(empty.port()) + "/"); }, "network"},
      {"cancelled", [&] { return Get("http://127.0.0.1:" + Port(silent.port()) + "/", 60s, &cancelled); }, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.exchange();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(Classify(err), c.want) << err.Message();
    // Replace swaps the top text, yet the kind must stay the same, so Classify has to read the
    // chain's details rather than the message.
    EXPECT_EQ(Classify(Error::Replace("falha de conexão", err)), c.want);
  }
  // stop makes listen_after_bind return, so the join cannot hang; both must happen before plain is
  // destroyed.
  plain.stop();
  plainThread.join();
}

TEST_F(ClassifyTest, ProxyFailures) {
  RawServer bad_gateway(RawServer::Mode::kReply, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  RawServer auth(RawServer::Mode::kReply, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  RawServer silent(RawServer::Mode::kSilent);
  struct Case {
    std::string name;
    std::string proxy;
    std::string want;
  };
  // The proxy's own failures take the kinds that come first: a refused proxy holds a refused connection.
  const std::vector<Case> cases = {
      {"tunnel refused with 502", "http://127.0.0.1:" + Port(bad_gateway.port()), "proxy"},
      {"tunnel refused with 407", "http://127.0.0.1:" + Port(auth.port()), "proxy"},
      {"proxy not listening", "http://127.0.0.1:" + Port(ClosedPort()), "connection_refused"},
      {"proxy name not found", "http://corvellan-proxy.invalid:3128", "dns"},
      {"proxy never answers", "http://127.0.0.1:" + Port(silent.port()), "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets https_proxy for this case only, overriding noProxy_; libcurl uses that variable for
    // https URLs.
    ScopedEnv env("https_proxy", c.proxy.c_str());
    // The site's name is only ever resolved by the proxy.
    Error err = Get("https://site.corvellan.test/api/health", 1s);
    ASSERT_FALSE(err.ok());
    // Every case here carries a "proxy" detail of 1, showing the request went to the proxy and not
    // to the site.
    EXPECT_EQ(err.FindDetail("proxy"), 1);
    EXPECT_EQ(Classify(err), c.want) << err.Message();
  }
}

// Hand-built errors check the order of Classify's tests and its search of every message in the
// chain, whatever the letter case.
TEST(ClassifyOrderTest, ErrorsFromElsewhere) {
  EXPECT_EQ(Classify(Error::New("PROXYCONNECT tcp: dial failed")), "proxy");
  EXPECT_EQ(Classify(Error::Wrap("falha", Error::New("ProxyConnect refused"))), "proxy");
  EXPECT_EQ(Classify(Error::Wrap("falha", Error::Sys(ECONNREFUSED))), "connection_refused");
  EXPECT_EQ(Classify(Error::Sys(ECONNRESET)), "connection_reset");
  EXPECT_EQ(Classify(Error::Sys(ETIMEDOUT)), "timeout");
  // Wrap keeps DeadlineExceeded reachable as a cause, so its tag is found beneath the new text.
  EXPECT_EQ(Classify(Error::Wrap("envio", Error::DeadlineExceeded())), "timeout");
  // A deadline comes before the proxy's word.
  EXPECT_EQ(Classify(Error::Replace("proxyconnect: timed out", Error::DeadlineExceeded())), "timeout");
  EXPECT_EQ(Classify(Error::New("algo deu errado")), "network");
  // An errno that no test looks for, such as ENOSPC, ends as "network".
  EXPECT_EQ(Classify(Error::Sys(ENOSPC)), "network");
}

}  // namespace
}  // namespace corvellan::diagnostics
