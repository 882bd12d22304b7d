#include "internal/web/listener.h"

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/web/testing/panel_fixture.h"
#include "internal/web/testing/raw_http.h"

namespace corvellan::web {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::RawConnection;
using testing::RawReply;

// Serves `handler` on a thread until the end of the test.
struct Served {
  std::shared_ptr<Listener> listener;
  std::future<Error> done;

  explicit Served(HandlerFunc handler, Limits limits = {}, AdmitFunc admit = nullptr) {
    auto l = Listener::Listen(0, base::RealClock(), limits);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
    done = std::async(std::launch::async,
                      [listener = listener, handler, admit] { return listener->Serve(handler, admit); });
  }
  ~Served() {
    listener->Shutdown(2s);
    if (done.valid()) done.wait();
  }
  std::string Get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + listener->Address() + "\r\n" + extra +
           "Connection: close\r\n\r\n";
  }
};

// Binds a socket to 127.0.0.1:port as another program might, with SO_REUSEPORT when asked.
int bindOther(int port, bool reusePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenerTest, PortZeroPicksAFreePort) {
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l.ok());
  EXPECT_GT((*l)->Port(), 0);
  EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string((*l)->Port()));
}

TEST(ListenerTest, ListeningSocketIsNotInherited) {
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l.ok());
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    if (ntohs(sa.sin_port) != (*l)->Port()) continue;
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int reuse = 0;
    len = sizeof(reuse);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, &len), 0);
    EXPECT_EQ(reuse, 0);
  }
  EXPECT_EQ(found, 1);
}

TEST(ListenerTest, PortInUseFailsWhateverTheHolderAllows) {
  for (bool reusePort : {false, true}) {
    int other = bindOther(0, reusePort);
    ASSERT_GE(other, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len);
    int port = ntohs(sa.sin_port);
    auto l = Listener::Listen(port);
    EXPECT_FALSE(l.ok()) << "holder with SO_REUSEPORT " << reusePort;
    if (!l.ok()) {
      EXPECT_TRUE(l.error().Has(EADDRINUSE)) << l.error().Message();
    }
    ::close(other);
  }
  // And no other program can join the panel's port, even one that asks to share it.
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l.ok());
  for (bool reusePort : {false, true}) {
    int other = bindOther((*l)->Port(), reusePort);
    EXPECT_LT(other, 0) << "joined with SO_REUSEPORT " << reusePort;
    if (other >= 0) ::close(other);
  }
}

TEST(ListenerTest, PortIsFreeAgainAfterShutdown) {
  int port;
  {
    Served served([](const Request&, Response& w) { w.SetBody("x", "text/plain"); });
    port = served.listener->Port();
    EXPECT_EQ(Exchange(port, served.Get("/")).status, 200);
  }
  auto again = Listener::Listen(port);
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

TEST(ListenerTest, PanelOverLoopback) {
  testing::PanelFixture f("");
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  f.server->Host = listener->Address();
  HandlerFunc handler = f.server->Handler();
  std::future<Error> done = std::async(std::launch::async, [&] { return listener->Serve(handler); });
  int port = listener->Port();
  const std::string host = "Host: " + listener->Address() + "\r\n";
  const std::string token = "X-Corvellan-Token: " + f.server->Token + "\r\n";

  RawReply page = Exchange(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.Count("X-Content-Type-Options"), 1);
  EXPECT_NE(page.body.find(f.server->Token), std::string::npos);

  // HEAD: the same headers, no body.
  RawReply head = Exchange(port, "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.body.size()));

  // Replies are whole, whatever Range asks for.
  RawReply ranged = Exchange(port, "GET / HTTP/1.1\r\n" + host + "Range: bytes=0-3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, page.body);
  EXPECT_EQ(ranged.Header("Content-Range"), "");
  RawReply status = Exchange(port, "GET /api/status HTTP/1.1\r\n" + host + token +
                                       "Range: bytes=0-3,5-9\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  EXPECT_EQ(status.body.substr(0, 12), "{\"activity\":");

  // An HTTP/1.0 request may come without a Host, and then has none of the panel's; HTTP/1.1 must send one.
  RawReply hostless = Exchange(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(hostless.status, 403);
  EXPECT_EQ(hostless.body, "host inválido\n");
  EXPECT_EQ(hostless.Header("Content-Security-Policy"), "");
  RawReply noHost = Exchange(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(noHost.status, 400);
  EXPECT_EQ(noHost.Header("X-Frame-Options"), "DENY");

  // An absolute target's authority is the Host that the panel checks, and its path is what is routed.
  RawReply absolute = Exchange(port, "GET http://" + listener->Address() + "/api/status HTTP/1.1\r\n" + host + token +
                                         "Connection: close\r\n\r\n");
  EXPECT_EQ(absolute.status, 200);
  EXPECT_EQ(absolute.body.substr(0, 12), "{\"activity\":");
  RawReply elsewhere = Exchange(port, "GET http://evil.example/ HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, "host inválido\n");
  EXPECT_EQ(elsewhere.Header("Location"), "");

  // A body beyond the HTTP layer's limit is refused there, still with the panel's headers.
  std::string huge = "POST /api/setup HTTP/1.1\r\n" + host + token +
                     "Content-Type: application/json\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n" +
                     std::string(2000000, ' ');
  RawReply tooLarge = Exchange(port, huge);
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.Header("Cache-Control"), "no-store");
  EXPECT_EQ(tooLarge.Header("X-Frame-Options"), "DENY");

  // A malformed request line, or another HTTP version: the HTTP layer's refusal goes through the panel's
  // handler too. Its header is never read, so there is no Host to check.
  RawReply malformed = Exchange(port, "GET\r\n" + host + "\r\n");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.Header("Content-Security-Policy").size(), 158u);
  RawReply version = Exchange(port, "GET / HTTP/2.0\r\n" + host + "\r\n");
  EXPECT_EQ(version.status, 505);
  EXPECT_EQ(version.Header("X-Frame-Options"), "DENY");

  // A method the HTTP layer has no table for still gets the panel's routing.
  RawReply trace = Exchange(port, "TRACE /api/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(trace.status, 405);
  EXPECT_EQ(trace.Header("Allow"), "GET, HEAD");

  for (const RawReply* reply : {&page, &head, &ranged, &status, &tooLarge, &malformed, &version, &trace}) {
    for (const auto& [name, value] : reply->headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
  }

  listener->Shutdown(2s);
  EXPECT_TRUE(done.get().ok());
}

TEST(ListenerTest, EachConnectionHasItsOwnThread) {
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  Served served([&](const Request& r, Response& w) {
    if (r.path == "/slow") {
      ++blocked;
      while (!release) std::this_thread::sleep_for(5ms);
    }
    w.SetBody("ok", "text/plain");
  });
  int port = served.listener->Port();
  // More slow requests and idle connections than the HTTP layer's own pool has workers.
  std::vector<std::future<RawReply>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Exchange(port, served.Get("/slow")); }));
  }
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(testing::Dial(port));
  auto start = std::chrono::steady_clock::now();
  while (blocked < 12 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(blocked, 12);

  auto quick = std::async(std::launch::async, [&] { return Exchange(port, served.Get("/quick")); });
  ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(quick.get().body, "ok");

  release = true;
  for (auto& s : slow) EXPECT_EQ(s.get().status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(ListenerTest, ShutdownBeforeServeOrRightAfterItsStart) {
  {
    auto l = Listener::Listen(0);
    ASSERT_TRUE(l.ok());
    (*l)->Shutdown();
    (*l)->Shutdown();
    EXPECT_TRUE((*l)->Serve([](const Request&, Response&) {}).ok());
  }
  for (int i = 0; i < 50; ++i) {
    auto l = Listener::Listen(0);
    ASSERT_TRUE(l.ok());
    std::shared_ptr<Listener> listener = *l;
    auto done = std::async(std::launch::async, [listener] {
      return listener->Serve([](const Request&, Response& w) { w.SetBody("x", "text/plain"); });
    });
    if (i % 2 == 1) std::this_thread::sleep_for(1ms);
    listener->Shutdown(1s);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << i;
    EXPECT_TRUE(done.get().ok());
  }
  // A listener that is never served nor shut down only closes its socket.
  auto unused = Listener::Listen(0);
  ASSERT_TRUE(unused.ok());
}

TEST(ListenerTest, ShutdownEndsIdleConnectionsAtOnce) {
  Served served([](const Request&, Response& w) { w.SetBody("ok", "text/plain"); });
  int fd = testing::Dial(served.listener->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(testing::ReadReply(fd).status, 200);
  EXPECT_EQ(served.listener->Open(), 1);

  auto start = std::chrono::steady_clock::now();
  served.listener->Shutdown(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(served.done.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(served.listener->Open(), 0);
  // The connection was closed by the server.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

// A refusal whose body was never read lingers after its reply even when a shutdown comes while it is being
// answered: what the client still sends is read and dropped, so its upload does not end in a reset before it
// reads the reply.
TEST(ListenerTest, ARefusalStillLingersWhenAShutdownComesDuringIt) {
  std::atomic<bool> entered{false};
  std::atomic<bool> stopped{false};
  Served served([&](const Request&, Response& w) {
    entered = true;
    while (!stopped) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the shutdown has reached the connection by now
    w.SetBody("refused\n", "text/plain");
  });
  int fd = testing::Dial(served.listener->Port());
  ASSERT_GE(fd, 0);
  // A coding other than chunked is refused with 501 before any byte of its body is read.
  ASSERT_TRUE(testing::SendAll(fd, "POST /up HTTP/1.1\r\nHost: " + served.listener->Address() +
                                       "\r\nTransfer-Encoding: gzip\r\n\r\n"));
  while (!entered) std::this_thread::sleep_for(1ms);
  auto shutdown = std::async(std::launch::async, [&] { served.listener->Shutdown(3s); });
  std::this_thread::sleep_for(20ms);
  stopped = true;

  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no reply";
  // The client goes on with its body, as an upload would, before it reads.
  const std::string piece(16384, 'z');
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_GE(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), 0) << "piece " << i << ": " << errno;
  }
  EXPECT_EQ(testing::ReadReply(fd).status, 501);
  ::close(fd);
  shutdown.get();
}

TEST(ListenerTest, ShutdownGivesOpenRequestsTheGraceOnly) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::shared_ptr<Listener> listener;
  std::future<Error> done;
  std::future<RawReply> slow;
  {
    auto l = Listener::Listen(0);
    ASSERT_TRUE(l.ok());
    listener = *l;
    done = std::async(std::launch::async, [listener, &entered, &release] {
      return listener->Serve([&entered, &release](const Request&, Response& w) {
        entered = true;
        while (!release) std::this_thread::sleep_for(5ms);
        w.SetBody("late", "text/plain");
      });
    });
    int port = listener->Port();
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    slow = std::async(std::launch::async, [port, request] { return Exchange(port, request); });
    while (!entered) std::this_thread::sleep_for(5ms);

    auto start = std::chrono::steady_clock::now();
    listener->Shutdown(300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(done.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(listener->Open(), 1);
  }
  // The request outlives the listener object and still answers.
  listener.reset();
  release = true;
  RawReply reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "late");
}


// Polls `ready` for up to ten seconds.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  return ready();
}

// Answers with what it was sent: the method, the path, the body's size and the body.
void echo(const Request& r, Response& w) {
  w.SetBody(r.method + " " + r.path + " " + std::to_string(r.body.size()) + " " + r.body, "text/plain");
}

TEST(ListenerTest, Framing) {
  Served served(echo);
  int port = served.listener->Port();
  const std::string host = "Host: " + served.listener->Address() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // "" to skip
  } cases[] = {
      {"POST without a length has an empty body", "POST /api/stop HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       200, "POST /api/stop 0 "},
      {"chunked body under the limit",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       200, "POST /c 11 hello world"},
      {"a header of 16,000 bytes", "GET /h HTTP/1.1\r\n" + host + "X-Pad: " + std::string(15900, 'p') +
                                       "\r\nConnection: close\r\n\r\n",
       200, "GET /h 0 "},
      {"a header of 17,000 bytes", "GET /h HTTP/1.1\r\n" + host + "X-Pad: " + std::string(17000, 'p') +
                                       "\r\nConnection: close\r\n\r\n",
       431, ""},
      {"an unknown method reaches the handler", "PROPFIND /x HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200,
       "PROPFIND /x 0 "},
      {"a compressed body is refused", "POST /z HTTP/1.1\r\n" + host +
                                           "Content-Encoding: gzip\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       415, ""},
      {"a coding other than chunked is refused",
       "POST /z HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n0\r\n\r\n", 501,
       ""},
      {"a length over the limit is refused unread",
       "POST /z HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\nConnection: close\r\n\r\n", 413, ""},
      {"chunks over the limit are refused",
       "POST /z HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n100001\r\n" +
           std::string(0x100001, 'c') + "\r\n0\r\n\r\n",
       413, ""},
      {"a percent-encoded path is decoded", "GET /a%20b%2Fc+d?q=1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       200, "GET /a b/c+d 0 "},
      {"a malformed request line", "GET\r\n" + host + "\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    RawReply reply = Exchange(port, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    if (c.status != 200) {
      EXPECT_EQ(reply.Header("Connection"), "close") << c.name;
    }
  }
}

// What a request is sent after one whose framing cannot be trusted: a whole request of its own, which would
// run if the bytes before it were read as anything but the first request's.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: panel.test\r\n\r\n";

// The panel, as "panel.test", over a listener, counting the smuggled requests that ran.
struct PanelFraming {
  testing::PanelFixture panel{"panel.test"};
  std::atomic<int> smuggled{0};
  Served served{[this](const Request& r, Response& w) {
                  if (r.path == "/smuggled") ++smuggled;
                  panel.handler(r, w);
                },
                Limits{}, panel.server->Admit()};
};

// Requests that cannot be framed as they stand, or whose framing cannot be trusted: each gets its status, its
// connection closes, and nothing sent after it is answered or run.
TEST(ListenerTest, UntrustworthyFramingEndsTheConnection) {
  PanelFraming f;
  const int port = f.served.listener->Port();
  const std::string post = "POST /x HTTP/1.1\r\nHost: panel.test\r\n";
  const std::string get = "GET /x HTTP/1.1\r\nHost: panel.test\r\n";
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string request;  // the smuggled request follows it
    int status;
  } cases[] = {
      // Transfer codings: only one final chunked frames a body.
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"chunked twice, no space", post + "Transfer-Encoding: chunked,chunked\r\n\r\n", 400},
      {"chunked twice, in two letter cases", post + "Transfer-Encoding: CHUNKED,chunked\r\n\r\n", 400},
      {"chunked twice beside a length that leaves the chunk to run",
       post + "Transfer-Encoding: chunked, chunked\r\nContent-Length: 4\r\n\r\n2d\r\n", 400},
      {"chunked in two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"an empty coding", post + "Transfer-Encoding:\r\n\r\n", 400},
      {"an empty coding beside a length", post + "Transfer-Encoding: \r\nContent-Length: 0\r\n\r\n", 400},
      {"only a comma", post + "Transfer-Encoding: ,\r\n\r\n", 400},
      {"chunked, then a coding it does not know", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"HTTP/1.0 with a transfer coding is answered, then closed",
       "POST /x HTTP/1.0\r\nHost: panel.test\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       404},
      // Lengths.
      {"a length with a sign", post + "Content-Length: +5\r\n\r\nhello", 400},
      {"a hexadecimal length", post + "Content-Length: 0x5\r\n\r\nhello", 400},
      {"a list of two lengths", post + "Content-Length: 5, 6\r\n\r\nhello", 400},
      {"a length of 2^64", post + "Content-Length: 18446744073709551616\r\n\r\n", 400},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"an empty length", post + "Content-Length:\r\n\r\n", 400},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      // Header syntax.
      {"whitespace before a colon", get + "X-A : b\r\n\r\n", 400},
      {"a bad field name", get + "X(A): b\r\n\r\n", 400},
      {"a NUL in a field", get + "X-A: a" + nul + "b\r\n\r\n", 400},
      {"a bare CR in a field", get + "X-A: a\rb\r\n\r\n", 400},
      // Request lines.
      {"a request line without target or version", "GET\r\nHost: panel.test\r\n\r\n", 400},
      {"a NUL in the target", "GET /a" + nul + "b HTTP/1.1\r\nHost: panel.test\r\n\r\n", 400},
      {"a lower-case version", "GET / http/1.1\r\nHost: panel.test\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: panel.test\r\n\r\n", 505},
      {"HTTP/0.9 written out", "GET / HTTP/0.9\r\nHost: panel.test\r\n\r\n", 505},
      {"a target in no form", "GET x/y HTTP/1.1\r\nHost: panel.test\r\n\r\n", 400},
      {"an absolute target with a user name", "GET http://u@panel.test/ HTTP/1.1\r\nHost: panel.test\r\n\r\n", 400},
      {"an absolute target without a host", "GET http:///x HTTP/1.1\r\nHost: panel.test\r\n\r\n", 400},
      // Host fields: a request must say which host it is for, once.
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields, even alike", get + "Host: panel.test\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: panel.test\r\nHost: panel.test\r\n\r\n", 400},
      // A well-formed Host that is not the panel's keeps the Host check's own refusal.
      {"another Host", "GET / HTTP/1.1\r\nHost: other.test\r\n\r\n", 403},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 403},
      {"an absolute target for another host", "GET http://evil.example/ HTTP/1.1\r\nHost: panel.test\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(c.request + kSmuggled)) << c.name;
    RawReply reply = conn.Read();
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.Header("Connection"), "close") << c.name;
    // Only the Host check's refusal goes without the panel's headers.
    EXPECT_EQ(reply.Header("X-Frame-Options"), c.status == 403 ? "" : "DENY") << c.name;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "host inválido\n") << c.name;
    }
    EXPECT_TRUE(conn.ClosedWithin(5000)) << c.name;
    EXPECT_EQ(conn.Read(false, 100).status, 0) << c.name << ": a second reply";
  }
  EXPECT_EQ(f.smuggled, 0);
}

// The absolute form names its host itself: its authority stands in for the Host field, whatever that says,
// and its path is the request's path. The connection is kept as for any request.
TEST(ListenerTest, AnAbsoluteTargetNamesItsHost) {
  // The Host check accepts "panel.test" only; the handler answers with what it was given.
  Served served(
      [](const Request& r, Response& w) {
        w.SetBody(r.headers.Get("Host") + " " + r.target + " " + r.path + " " + std::to_string(r.body.size()),
                  "text/plain");
      },
      Limits{}, [](const Request& r, Response&) { return r.headers.Get("Host") == "panel.test"; });
  const struct {
    const char* request;
    const char* body;  // the Host, target, path and body size the handler was given
  } cases[] = {
      {"GET http://panel.test/api/status?q=1 HTTP/1.1\r\nHost: other.test\r\n\r\n",
       "panel.test /api/status?q=1 /api/status 0"},
      {"GET HTTP://panel.test HTTP/1.1\r\nHost: panel.test\r\n\r\n", "panel.test / / 0"},
      {"GET http://panel.test?q=1 HTTP/1.1\r\nHost: panel.test\r\n\r\n", "panel.test /?q=1 / 0"},
      {"POST https://panel.test/a%20b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "panel.test /a%20b /a b 2"},
      {"GET http://panel.test/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "panel.test /x /x 0"},
  };
  for (const auto& c : cases) {
    RawConnection conn(served.listener->Port());
    ASSERT_TRUE(conn.Send(std::string(c.request) + kSmuggled)) << c.request;
    RawReply reply = conn.Read();
    EXPECT_EQ(reply.status, 200) << c.request;
    EXPECT_EQ(reply.body, c.body) << c.request;
    EXPECT_EQ(conn.Read().body, "panel.test /smuggled /smuggled 0") << c.request;
  }
}

TEST(ListenerTest, KeepAlivePipeliningAndHttp10) {
  Served served(echo);
  int port = served.listener->Port();
  const std::string host = "Host: " + served.listener->Address() + "\r\n";

  // Two requests in one write: two replies, in order, on the same connection.
  RawConnection piped(port);
  ASSERT_TRUE(piped.Send("POST /one HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabcGET /two HTTP/1.1\r\n" +
                         host + "\r\n"));
  RawReply one = piped.Read();
  RawReply two = piped.Read();
  EXPECT_EQ(one.body, "POST /one 3 abc");
  EXPECT_EQ(two.body, "GET /two 0 ");
  EXPECT_EQ(one.Header("Connection"), "");
  // And a third on the same connection later on.
  ASSERT_TRUE(piped.Send("GET /three HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(piped.Read().body, "GET /three 0 ");

  // HTTP/1.0 closes unless it asks for keep-alive.
  RawConnection plain(port);
  ASSERT_TRUE(plain.Send("GET /a HTTP/1.0\r\n" + host + "\r\n"));
  RawReply closing = plain.Read();
  EXPECT_EQ(closing.status, 200);
  EXPECT_EQ(closing.Header("Connection"), "close");
  EXPECT_TRUE(plain.ClosedWithin(3000));

  RawConnection kept(port);
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept.Read().Header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.Send("GET /b HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept.Read().body, "GET /b 0 ");

  // HEAD: the length of the body it would have, and no body.
  RawConnection head(port);
  ASSERT_TRUE(head.Send("HEAD /h HTTP/1.1\r\n" + host + "\r\nGET /g HTTP/1.1\r\n" + host + "\r\n"));
  RawReply headReply = head.Read(true);
  EXPECT_EQ(headReply.Header("Content-Length"), std::to_string(std::string("HEAD /h 0 ").size()));
  EXPECT_EQ(head.Read().body, "GET /g 0 ");
}

// A reply far larger than the socket takes at once, to a client that starts reading late: the handler's
// thread sends what fits, the listener's thread the rest, and every byte arrives once, in order, with the
// connection kept for the next request. Meanwhile the handler thread is free for other connections.
TEST(ListenerTest, LongRepliesArriveWholeWhileTheClientReadsLate) {
  auto pattern = [](size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
  };
  const std::string longBody = pattern(24 << 20);
  Served served([&](const Request& r, Response& w) {
    w.SetBody(r.path == "/long" ? longBody : "short", "text/plain");
  });
  int port = served.listener->Port();
  const std::string host = "Host: " + served.listener->Address() + "\r\n";

  RawConnection slow(port);
  ASSERT_TRUE(slow.Send("GET /long HTTP/1.1\r\n" + host + "\r\n"));
  // While the long reply waits for its reader, other requests are answered.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(port, served.Get("/other")).body, "short");

  RawReply reply = slow.Read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(longBody.size()));
  EXPECT_TRUE(reply.body == longBody) << "the body differs from what was sent (" << reply.body.size() << " bytes)";
  ASSERT_TRUE(slow.Send("GET /next HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(slow.Read().body, "short");
}

// A client's receive buffer kept small, so that a long reply cannot fit in the system's buffers, however
// large the system lets them grow.
void smallReceiveBuffer(RawConnection& c) {
  int small = 65536;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
}

// Whether the reply to what `c` sent has begun to arrive while its connection is the listener's one open
// connection: the reply is being written.
bool replyIsBeingWritten(RawConnection& c, Listener& listener) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1 && eventually([&] { return listener.Open() == 1; });
}

// A reply of which the client takes nothing for the stall time ends its connection: it would otherwise keep
// its slot and the rest of the reply for good. A reply that is read, however slowly, arrives whole, also when
// the client reads slower than the system frees room in the socket's queue, which it does in steps of a
// megabyte and more.
TEST(ListenerTest, AReplyThatIsNotReadEndsItsConnection) {
  Limits limits;
  limits.bodyStall = 400ms;
  struct Reader {
    const char* name;
    // Larger than what the system's buffers take in the handler's first send, so the rest is written as the
    // client reads; for a client that stops, larger than what it takes before it stops, too.
    size_t reply;
    size_t chunk;  // at most, read every `every`
    std::chrono::milliseconds every;
    bool smallBuffer;
    std::optional<std::chrono::milliseconds> stopAfter;  // none: reads the whole reply
  } readers[] = {
      {"never reads", 5 << 20, 0, 0ms, true, 0ms},
      {"a quarter megabyte every 50 ms", 5 << 20, 256 << 10, 50ms, false, std::nullopt},
      // About 2 MB/s, as the small buffer often holds less than a chunk: the system frees room for the writer
      // only once more than a megabyte has drained, which takes over one and a half stall times at this pace.
      {"64 KiB every 25 ms", 5 << 20, 64 << 10, 25ms, true, std::nullopt},
      {"64 KiB every 25 ms for a second, then nothing", 16 << 20, 64 << 10, 25ms, true, 1s},
  };
  struct Outcome {
    size_t body = 0;                        // bytes of the body received
    bool openAtStop = false;                // the connection was still open when the client stopped reading
    std::chrono::milliseconds dropped{-1};  // after the client stopped reading; -1: not within 10 s
  };
  std::vector<std::future<Outcome>> outcomes;
  // Each on a listener of its own, at once, so the open connections count one reader's only.
  for (const Reader& reader : readers) {
    outcomes.push_back(std::async(std::launch::async, [&limits, reader] {
      Outcome out;
      const std::string body(reader.reply, 'r');
      Served served([&](const Request&, Response& w) { w.SetBody(body, "text/plain"); }, limits);
      RawConnection c(served.listener->Port());
      if (reader.smallBuffer) smallReceiveBuffer(c);
      if (!c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") || !replyIsBeingWritten(c, *served.listener)) return out;
      auto start = std::chrono::steady_clock::now();
      std::string received;
      std::string buf(std::max<size_t>(reader.chunk, 1), '\0');
      while (reader.chunk > 0 && received.size() < body.size() + 1024) {
        if (reader.stopAfter && std::chrono::steady_clock::now() - start >= *reader.stopAfter) break;
        std::this_thread::sleep_for(reader.every);
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received.append(buf.data(), static_cast<size_t>(n));
        size_t headerEnd = received.find("\r\n\r\n");
        if (headerEnd != std::string::npos && received.size() - headerEnd - 4 == body.size()) break;
      }
      size_t headerEnd = received.find("\r\n\r\n");
      if (headerEnd != std::string::npos) out.body = received.size() - headerEnd - 4;
      if (!reader.stopAfter) return out;
      auto stop = std::chrono::steady_clock::now();
      out.openAtStop = served.listener->Open() == 1;
      if (eventually([&] { return served.listener->Open() == 0; })) {
        out.dropped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
      }
      return out;
    }));
  }
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(readers[i].name);
    Outcome out = outcomes[i].get();
    if (!readers[i].stopAfter) {
      EXPECT_EQ(out.body, readers[i].reply);
      continue;
    }
    EXPECT_TRUE(out.openAtStop);
    // What the client's system last acknowledged may come a little before its last read, as a read need not
    // open its window; a loaded machine may be late.
    EXPECT_GE(out.dropped, limits.bodyStall / 2);
    EXPECT_LE(out.dropped, 3 * limits.bodyStall);
  }
}

// Once a shutdown's grace is over, a reply still being written is cut off, and the shutdown returns with no
// connection left open.
TEST(ListenerTest, ShutdownCutsRepliesStillBeingWrittenAfterItsGrace) {
  Limits limits;
  limits.bodyStall = 60s;  // the shutdown, not the stall time, must end it
  const std::string longBody(16 << 20, 'r');
  Served served([&](const Request&, Response& w) { w.SetBody(longBody, "text/plain"); }, limits);
  RawConnection unread(served.listener->Port());
  smallReceiveBuffer(unread);
  ASSERT_TRUE(unread.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(replyIsBeingWritten(unread, *served.listener));

  served.listener->Shutdown(300ms);
  EXPECT_EQ(served.listener->Open(), 0);
  EXPECT_EQ(served.done.wait_for(1s), std::future_status::ready);
}

TEST(ListenerTest, ExpectContinue) {
  Served served(echo);
  RawConnection c(served.listener->Port());
  ASSERT_TRUE(c.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(c.Read().body, "POST /e 5 hello");

  // A refusal comes instead of the go-ahead, and the body is never asked for.
  RawConnection big(served.listener->Port());
  ASSERT_TRUE(big.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(big.Read().status, 413);
}

TEST(ListenerTest, TheHostIsCheckedBeforeAnyByteOfTheBody) {
  std::atomic<int> handled{0};
  Served served([&](const Request&, Response&) { ++handled; }, Limits{},
                [](const Request& r, Response& w) {
                  if (r.headers.Get("Host") == "good") return true;
                  w.status = 403;
                  w.SetBody("no\n", "text/plain");
                  return false;
                });
  RawConnection c(served.listener->Port());
  // The body is announced but never sent: the refusal must not wait for it.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: evil\r\nContent-Length: 100\r\n\r\n"));
  RawReply reply = c.Read(false, 3000);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "no\n");
  EXPECT_TRUE(c.ClosedWithin(5000));
  EXPECT_EQ(handled, 0);
}

TEST(ListenerTest, DeadlinesCloseSlowConnections) {
  Limits limits;
  limits.headerTime = 300ms;
  limits.idle = 600ms;
  limits.bodyStall = 300ms;
  Served served(echo, limits);
  int port = served.listener->Port();

  // A header trickled a line at a time past its deadline: each line comes in time, the whole does not.
  RawConnection trickle(port);
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    closed = !trickle.Send("X-Line: " + std::to_string(i) + "\r\n") || trickle.ClosedWithin(100);
  }
  EXPECT_TRUE(closed);

  // A connection that never sends anything.
  RawConnection silent(port);
  EXPECT_TRUE(silent.ClosedWithin(3000));

  // A body that stalls.
  RawConnection stall(port);
  ASSERT_TRUE(stall.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(stall.ClosedWithin(3000));

  // A kept-alive connection has the idle time, not the header time, for its next request to begin, then the
  // header time for that request.
  RawConnection idle(port);
  ASSERT_TRUE(idle.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_FALSE(idle.ClosedWithin(400));
  ASSERT_TRUE(idle.Send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.Read().body, "GET /2 0 ");
  EXPECT_TRUE(idle.ClosedWithin(3000));
  EXPECT_TRUE(eventually([&] { return served.listener->Open() == 0; }));
}

TEST(ListenerTest, CapsOnHandlersAndConnections) {
  Limits limits;
  limits.answering = 2;
  limits.connections = 6;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  Served served(
      [&](const Request&, Response& w) {
        int now = ++running;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        while (!release) std::this_thread::sleep_for(2ms);
        --running;
        w.SetBody("ok", "text/plain");
      },
      limits);
  int port = served.listener->Port();
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 5; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(busy.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return running == 2 && served.listener->Open() == 5; }));
  // The sixth connection is the last one allowed; a seventh is closed at once.
  RawConnection sixth(port);
  RawConnection seventh(port);
  EXPECT_TRUE(seventh.ClosedWithin(3000));
  EXPECT_EQ(served.listener->Open(), 6);

  release = true;
  for (auto& c : busy) EXPECT_EQ(c->Read().body, "ok");
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace corvellan::web
