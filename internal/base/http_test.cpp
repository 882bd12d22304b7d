/*
 * Tests Client::Do end to end against servers on the loopback address: an httplib server that
 * records each parsed request, and the RawServer and TlsServer helpers for raw request heads,
 * silent peers, refused ports and certificate checks. Each exchange's result is checked together
 * with what the server saw, so a test can show both that a reply was read and that a refused
 * request never left the client. Proxy tests set variables through ScopedEnv on top of a
 * NoProxyEnv that first clears every proxy variable, and restore them when the scope ends.
 */
#include "internal/base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/base/http_testing.h"
#include "internal/base/testing.h"

namespace corvellan::base::http {
namespace {

using namespace std::chrono_literals;
using http_testing::RawServer;
using http_testing::ScopedEnv;

// A plain HTTP server on 127.0.0.1 that remembers the requests it saw.
class Server {
 public:
  // The port is bound before the listening thread starts, so Url is valid as soon as the
  // constructor returns; waiting for is_running keeps the first request from racing the listen
  // call.
  Server() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop makes listen_after_bind return, which the join depends on; without it the destructor
  // would hang.
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& operator*() { return server_; }
  httplib::Server* operator->() { return &server_; }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Called from the server's handler threads while the test thread may call Seen, so both take the
  // mutex.
  void Remember(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<httplib::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
};

// Each test gets its own server, so Seen starts empty and a test can prove that nothing reached
// it.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed status, header and body let each test check that the reply was read, not only that
    // the request was sent.
    auto remember = [this](const httplib::Request& req, httplib::Response& res) {
      server_.Remember(req);
      res.status = 201;
      res.set_header("X-Corvellan-Request-ID", "0123456789abcdef01234567");
      res.set_content("answer", "text/plain");
    };
    server_->Post("/echo", remember);
    server_->Put("/echo", remember);
    server_->Delete("/echo", remember);
    server_->Get("/echo", remember);
    // /missing and /redirect do not call Remember, so only a followed redirect to /echo would show
    // up in Seen.
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_->Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 302);
    });
    // 100000 bytes, which the body-cap test sets against maxBody.
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
  }

  // Members are built in declaration order, so the proxy variables are cleared before the server
  // and the client exist, and they are restored last.
  http_testing::NoProxyEnv noProxy_;
  Server server_;
  std::shared_ptr<Client> client_ = NewClient();
  Context ctx_ = Context::Background();
};

TEST_F(HttpTest, SendsMethodBodyAndHeadersAndReadsTheReply) {
  struct Case {
    std::string method;
    std::string body;
    std::string contentType;
  };
  // A body above 1 MiB is where libcurl would otherwise ask for "100 Continue".
  const std::string big(2 << 20, 'x');
  // The DELETE and GET cases send no body and no content type, so the server must see no
  // Content-Type at all.
  for (const Case& c : std::vector<Case>{{"POST", "{\"a\":1}", "application/json"},
                                         {"POST", big, "application/octet-stream"},
                                         {"PUT", "name=x", "application/x-www-form-urlencoded"},
                                         {"DELETE", "", ""},
                                         {"GET", "", ""}}) {
    // The body size in the trace tells the two POST cases apart.
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    Request req;
    req.method = c.method;
    req.url = server_.Url("/echo");
    req.body = c.body;
    req.contentType = c.contentType;
    req.headers = {{"Authorization", "Bearer token"}};
    auto res = client_->Do(ctx_, req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "answer");
    // The names are looked up in lower and upper case to show that Get ignores letter case.
    EXPECT_EQ(res->Get("x-corvellan-request-id"), "0123456789abcdef01234567");
    EXPECT_EQ(res->Get("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(res->Get("X-Absent"), std::nullopt);

    // The cases run one after another, so the last request the server saw is this case's.
    auto seen = server_.Seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer token");
    // Holds for the 2 MiB body as well, the case where libcurl would otherwise add the header.
    EXPECT_FALSE(seen.has_header("Expect"));
    EXPECT_EQ(seen.has_header("Content-Type"), !c.contentType.empty());
    if (!c.contentType.empty()) {
      EXPECT_EQ(seen.get_header_value("Content-Type"), c.contentType);
    }
  }
}

// RawServer keeps the request head byte for byte, which shows what the httplib parser would hide:
// the exact header lines.
TEST_F(HttpTest, SendsOnlyTheHeadersItWasGiven) {
  // The raw request head, as a server reads it.
  RawServer raw(RawServer::Mode::kReply, "HTTP/1.1 204 No Content\r\n\r\n");
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/form";
  req.body = "a=b";
  // A header with an empty value must still be sent as a header line.
  req.headers = {{"X-Empty", ""}};
  auto res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 204);
  ASSERT_EQ(raw.Received().size(), 1u);
  std::string head = raw.Received()[0];
  EXPECT_TRUE(head.starts_with("POST /form HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos) << head;
  // 3 is the length of "a=b".
  EXPECT_NE(head.find("\r\nContent-Length: 3\r\n"), std::string::npos) << head;
  // No content type of libcurl's choosing, and no "Expect".
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
}

// The data repeats the alphabet, so a range read from the wrong offset produces different bytes;
// offset 70001 plus 200000 bytes ends at 270000, inside the 300000-byte file.
TEST_F(HttpTest, BodyFromAFileRange) {
  TempDir dir;
  std::string path = dir.Join("blob");
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  WriteTestFile(path, data);

  Request req;
  req.method = "PUT";
  req.url = server_.Url("/echo");
  req.contentType = "application/octet-stream";
  req.bodyFile = Request::FileRange{path, 70001, 200000};
  auto res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(server_.Seen().back().body, data.substr(70001, 200000));

  // A range past the end fails before anything is sent.
  size_t before = server_.Seen().size();
  // 200000 + 100001 = 300001, one byte past the end of the file.
  req.bodyFile = Request::FileRange{path, 200000, 100001};
  EXPECT_FALSE(client_->Do(ctx_, req).ok());
  req.bodyFile = Request::FileRange{dir.Join("absent"), 0, 1};
  EXPECT_FALSE(client_->Do(ctx_, req).ok());
  // An unchanged count shows that neither failing request reached the server.
  EXPECT_EQ(server_.Seen().size(), before);
}

TEST_F(HttpTest, RefusesHeadersThatWouldAddHeaders) {
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                          std::string("a\0b", 3)}) {
    // The same values that SafeHeaderValue refuses must make Do refuse the request, both as an
    // extra header and as the content type.
    EXPECT_FALSE(SafeHeaderValue(bad));
    Request req;
    req.url = server_.Url("/echo");
    req.headers = {{"X-Value", bad}};
    EXPECT_FALSE(client_->Do(ctx_, req).ok());
    req.headers.clear();
    req.method = "POST";
    req.contentType = bad;
    EXPECT_FALSE(client_->Do(ctx_, req).ok());
  }
  // Spaces, tabs and quotes are allowed; only CR, LF and NUL are refused.
  EXPECT_TRUE(SafeHeaderValue("Bearer abc def\t\"x\""));
  // The empty name, the space, the colon and the CRLF make names that are not tokens; Content-Type
  // is refused in either letter case because it may only come from contentType.
  for (std::string name : {"", "Bad Name", "Bad:Name", "X\r\nY", "Content-Type", "content-type"}) {
    Request req;
    req.url = server_.Url("/echo");
    req.headers = {{name, "v"}};
    EXPECT_FALSE(client_->Do(ctx_, req).ok()) << name;
  }
  Request req;
  req.url = server_.Url("/echo");
  // A method that carries CRLF would rewrite the request line, so it must be refused too.
  req.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(client_->Do(ctx_, req).ok());
  // Not one of the refused requests above reached the server.
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(HttpTest, ErrorStatusesAndRedirectsAreRepliesNotFollowed) {
  Request req;
  req.url = server_.Url("/missing");
  auto res = client_->Do(ctx_, req);
  // A 404 is an answer, not a failure: Do succeeds and reports the status.
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);

  req.url = server_.Url("/redirect");
  res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Get("location"), "/echo");
  // The 302 comes back with its Location header, and /echo was never requested, so the redirect
  // was not followed.
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(HttpTest, RejectsAddressesItCannotUse) {
  // The empty string, a malformed address and the ftp and file schemes are all refused.
  for (std::string url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    Request req;
    req.url = url;
    EXPECT_FALSE(client_->Do(ctx_, req).ok()) << url;
  }
}

TEST_F(HttpTest, CapsTheBodyOrHandsItToTheSink) {
  Request req;
  req.url = server_.Url("/big");
  // 100000 bytes against a cap of 1000: the first 1000 are kept, bodyTooLarge is set, and the
  // exchange still succeeds; 200 is the handler's default status.
  req.maxBody = 1000;
  auto res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->bodyTooLarge);
  EXPECT_EQ(res->body, std::string(1000, 'b'));

  // A cap equal to the body size keeps all of it and does not count as too large.
  req.maxBody = 100000;
  res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(res->bodyTooLarge);
  EXPECT_EQ(res->body.size(), 100000u);

  // The sink takes everything; the headers callback sees the status before the first byte.
  std::string sunk;
  std::vector<std::string> order;
  // With a sink, maxBody 10 has no effect: all 100000 bytes reach the sink and Response::body
  // stays empty.
  req.maxBody = 10;
  req.onHeaders = [&](const Response& r) {
    order.push_back("headers " + std::to_string(r.status) + " " + r.Get("content-type").value_or("?"));
    return Error();
  };
  req.sink = [&](std::string_view chunk) {
    // The sink marks only its first chunk, so order has exactly two entries however many chunks
    // arrive.
    if (sunk.empty()) order.push_back("body");
    sunk.append(chunk);
    return Error();
  };
  res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(sunk.size(), 100000u);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"headers 200 application/octet-stream", "body"}));

  // Either callback's error ends the exchange and comes back as it was.
  req.sink = [](std::string_view) { return Error::New("disk full"); };
  res = client_->Do(ctx_, req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "disk full");
  bool sinkCalled = false;
  // The onHeaders error comes back before any body byte, so the sink is never called.
  req.onHeaders = [](const Response&) { return Error::New("unexpected type"); };
  req.sink = [&](std::string_view) {
    sinkCalled = true;
    return Error();
  };
  res = client_->Do(ctx_, req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "unexpected type");
  EXPECT_FALSE(sinkCalled);
}

TEST_F(HttpTest, TimeLimitIsTheSmallerOfItsOwnAndTheContexts) {
  // The silent server accepts and then never reads or answers, so only a time limit or a
  // cancellation can end the exchange.
  RawServer silent(RawServer::Mode::kSilent);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";

  req.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto res = client_->Do(ctx_, req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Has(Tag::kDeadlineExceeded));
  // 28 is libcurl's CURLE_OPERATION_TIMEDOUT, kept next to the deadline tag; the 5 s bound is only
  // a generous margin over the 200 ms limit.
  EXPECT_EQ(res.error().FindDetail("curl"), 28);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The client's own limit of 60 s is the larger one here, so the context's 200 ms deadline must
  // decide.
  req.timeout = 60s;
  auto shortCtx = ctx_.WithTimeout(200ms);
  start = std::chrono::steady_clock::now();
  res = client_->Do(shortCtx, req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Has(Tag::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A context already past its deadline sends nothing.
  res = client_->Do(shortCtx, req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Has(Tag::kDeadlineExceeded));
}

TEST_F(HttpTest, CancellationEndsTheExchangePromptly) {
  RawServer silent(RawServer::Mode::kSilent);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  req.timeout = 60s;
  // The cancel comes from another thread 100 ms into the exchange, well before the 60 s limit.
  auto ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client_->Do(ctx, req);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Has(Tag::kCanceled));
  // Cancellation is reported as kCanceled and not confused with a deadline.
  EXPECT_FALSE(res.error().Has(Tag::kDeadlineExceeded));
  EXPECT_LT(took, 5s);

  res = client_->Do(ctx, req);  // already cancelled
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Has(Tag::kCanceled));
}

TEST_F(HttpTest, FailuresKeepCodeAndSystemError) {
  // The port was just closed, so the connection is refused: 7 is libcurl's CURLE_COULDNT_CONNECT,
  // and ECONNREFUSED is kept as the error's number.
  int port = http_testing::ClosedPort();
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x?secret=1";
  auto res = client_->Do(ctx_, req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().FindDetail("curl"), 7);
  EXPECT_TRUE(res.error().Has(ECONNREFUSED));
  // No proxy detail, because the fixture cleared the proxy variables.
  EXPECT_EQ(res.error().FindDetail("proxy"), std::nullopt);
  EXPECT_EQ(res.error().FindDetail("tls_verify"), std::nullopt);
  // The text names the exchange but not its query, which may carry secrets.
  EXPECT_TRUE(res.error().Message().starts_with("GET http://127.0.0.1:" + std::to_string(port) + "/x: "))
      << res.error().Message();
}

// The client trusts only ca.pem; the first server's certificate chains to it and the second's is
// self-signed, so only the first handshake can succeed.
TEST(HttpTlsTest, TrustsTheGivenAuthorityAndReportsTheVerifierResult) {
  http_testing::NoProxyEnv noProxy;
  TempDir dir;
  auto ca = http_testing::MakeCert({.commonName = "Test CA", .dnsNames = {}, .ipAddresses = {}, .isCA = true});
  WriteTestFile(dir.Join("ca.pem"), ca.certPEM);
  http_testing::TlsServer trusted(http_testing::MakeCert({}, &ca));
  http_testing::TlsServer selfSigned(http_testing::MakeCert({}));

  auto client = NewClient({.caFile = dir.Join("ca.pem")});
  Request req;
  req.url = "https://localhost:" + std::to_string(trusted.port()) + "/";
  auto res = client->Do(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "ok");

  req.url = "https://localhost:" + std::to_string(selfSigned.port()) + "/";
  res = client->Do(Context::Background(), req);
  ASSERT_FALSE(res.ok());
  // 60 is libcurl's CURLE_PEER_FAILED_VERIFICATION; tls_verify carries the verifier's own reason.
  EXPECT_EQ(res.error().FindDetail("curl"), 60);
  EXPECT_EQ(res.error().FindDetail("tls_verify"), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

TEST(HttpProxyTest, ChoosesTheProxyFromTheEnvironment) {
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  // Lower-case names take precedence over upper-case ones, and http_proxy never serves an https
  // address; a no_proxy entry with a port matches only that port, with the scheme's default port
  // counting for an address that has none.
  const std::vector<Case> cases = {
      {"https://site.example/", {}, ""},
      {"https://site.example/", {{"https_proxy", "http://p:1"}}, "http://p:1"},
      {"https://site.example/", {{"HTTPS_PROXY", "http://P:2"}}, "http://P:2"},
      {"https://site.example/", {{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://P:2"}}, "http://p:1"},
      {"https://site.example/", {{"http_proxy", "http://p:1"}}, ""},
      {"http://site.example/", {{"HTTP_PROXY", "http://p:3"}}, "http://p:3"},
      // Loopback addresses never go through a proxy.
      {"http://127.0.0.1:8080/", {{"http_proxy", "http://p:1"}}, ""},
      {"http://127.9.0.1/", {{"http_proxy", "http://p:1"}}, ""},
      {"http://localhost/", {{"http_proxy", "http://p:1"}}, ""},
      {"http://[::1]:80/", {{"http_proxy", "http://p:1"}}, ""},
      // no_proxy: domains with their subdomains, a leading dot, IP addresses, CIDR blocks, ports and "*".
      {"https://site.example/", {{"https_proxy", "p"}, {"no_proxy", "other.example, site.example"}}, ""},
      {"https://a.site.example/", {{"https_proxy", "p"}, {"NO_PROXY", ".site.example"}}, ""},
      {"https://a.site.example/", {{"https_proxy", "p"}, {"no_proxy", "SITE.example"}}, ""},
      {"https://notsite.example/", {{"https_proxy", "p"}, {"no_proxy", "site.example"}}, "p"},
      {"https://10.1.2.3/", {{"https_proxy", "p"}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"https://11.1.2.3/", {{"https_proxy", "p"}, {"no_proxy", "10.0.0.0/8"}}, "p"},
      {"https://[fd00::5]/", {{"https_proxy", "p"}, {"no_proxy", "fd00::/8"}}, ""},
      {"https://10.1.2.3/", {{"https_proxy", "p"}, {"no_proxy", "10.1.2.3"}}, ""},
      {"https://site.example:8443/", {{"https_proxy", "p"}, {"no_proxy", "site.example:443"}}, "p"},
      {"https://site.example/", {{"https_proxy", "p"}, {"no_proxy", "site.example:443"}}, ""},
      {"https://site.example/", {{"https_proxy", "p"}, {"no_proxy", "*"}}, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an environment with no proxy variables; env is declared after clean,
    // so its entries are undone first and clean then restores the caller's values.
    http_testing::NoProxyEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::string trace = c.url;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
      trace += " " + name + "=" + value;
    }
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << trace;
  }
}

TEST(HttpProxyTest, GoesThroughTheProxyExceptForLoopback) {
  http_testing::NoProxyEnv clean;
  RawServer proxy(RawServer::Mode::kReply, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  // The variable is set before NewClient, so the client is built with the proxy already in place.
  ScopedEnv env("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  auto client = NewClient();

  Request req;
  req.url = "http://corvellan.test/path";
  auto res = client->Do(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "proxied");
  ASSERT_EQ(proxy.Received().size(), 1u);
  // A plain-http request through a proxy carries the absolute address in its request line.
  EXPECT_TRUE(proxy.Received()[0].starts_with("GET http://corvellan.test/path HTTP/1.1\r\n"));

  Server direct;
  direct->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  req.url = direct.Url("/");
  res = client->Do(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "direct");
  // The loopback server was reached directly: the proxy still saw only the first request.
  EXPECT_EQ(proxy.Received().size(), 1u);
}

TEST(HttpProxyTest, ATunnelTheProxyRefusesIsAProxyFailure) {
  http_testing::NoProxyEnv clean;
  RawServer proxy(RawServer::Mode::kReply, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  // The proxy is given without a scheme, and the https address makes the client open a tunnel with
  // CONNECT, which the 407 refuses.
  ScopedEnv env("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
  Request req;
  req.url = "https://corvellan.test/";
  req.headers = {{"Authorization", "Bearer secret"}};
  auto res = NewClient()->Do(Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().FindDetail("proxy"), 1);
  EXPECT_EQ(res.error().FindDetail("proxy_status"), 407);
  EXPECT_NE(res.error().Message().find("proxyconnect"), std::string::npos) << res.error().Message();
  ASSERT_EQ(proxy.Received().size(), 1u);
  // The address names no port, so the tunnel is opened to 443, the https default.
  EXPECT_TRUE(proxy.Received()[0].starts_with("CONNECT corvellan.test:443 HTTP/1.1\r\n"));
  // The site's credentials are for the site, not for the proxy.
  EXPECT_EQ(proxy.Received()[0].find("secret"), std::string::npos);
}

}  // namespace
}  // namespace corvellan::base::http
