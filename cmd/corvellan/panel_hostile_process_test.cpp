// The running program's panel, tried as a hostile local process would: huge and endless bodies, huge
// headers, a compressed body, a trickled header, hundreds of connections held open, and a descriptor limit
// as small as a login-started program can get. Each row must cost the program little memory and leave its
// panel answering.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvellan/testing/program.h"
#include "internal/base/files.h"
#include "internal/web/testing/raw_http.h"

namespace corvellan::app {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using web::testing::RawConnection;
using web::testing::RawReply;

constexpr long kMiB = 1024 * 1024;

// A number from /proc/PID/status ("VmHWM", "VmRSS" in KiB, "Threads"), or -1.
long statusField(pid_t pid, const std::string& name) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!status.ok()) return -1;
  size_t at = status->find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::stol(status->substr(at + name.size() + 2));
}

// The processor time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!stat.ok()) return -1;
  // The fields after the command name, which ends with the last ')': utime and stime are the 12th and 13th.
  std::string rest = stat->substr(stat->rfind(')') + 2);
  std::vector<std::string> fields;
  for (size_t start = 0, end; start < rest.size(); start = end + 1) {
    end = rest.find(' ', start);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(start, end - start));
  }
  return std::stol(fields.at(11)) + std::stol(fields.at(12));
}

// The program in local-folder mode with its panel on a free port.
class Panel {
 public:
  explicit Panel(Sandbox& sandbox, const std::string& name, std::vector<std::string> wrapper = {})
      : sandbox_(sandbox) {
    std::string data = sandbox.dir.Join("data-" + name);
    std::vector<std::string> args = {"--port", "0", "--no-browser", "--site=", "--local-destination",
                                     sandbox.dir.Join("dest-" + name), "--data-dir", data};
    if (wrapper.empty()) {
      pid = sandbox.Start(args);
    } else {
      std::string program = wrapper.front();
      wrapper.erase(wrapper.begin());
      wrapper.push_back(testing::kBinary);
      wrapper.insert(wrapper.end(), args.begin(), args.end());
      pid = sandbox.Start(wrapper, program);
    }
    std::string url;
    EXPECT_TRUE(Sandbox::WaitFor([&] {
      auto text = base::ReadFile(base::JoinPath(data, "panel.url"), 1 << 10);
      if (!text.ok() || text->empty()) return false;
      url = *text;
      return true;
    }));
    host = url.substr(url.find("//") + 2);
    port = std::stoi(host.substr(host.find(':') + 1));
    RawReply page = web::testing::Exchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    size_t at = page.body.find("name=\"corvellan-token\" content=\"");
    if (at != std::string::npos) token = page.body.substr(at + 32, 48);
    EXPECT_EQ(token.size(), 48u);
  }

  ~Panel() {
    ::kill(pid, SIGTERM);
    EXPECT_EQ(sandbox_.Wait(pid, 60s).status, 0);
  }

  // The status route on a new connection.
  RawReply Status() const {
    return web::testing::Exchange(port, "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nX-Corvellan-Token: " +
                                            token + "\r\nConnection: close\r\n\r\n");
  }

  // Starts a new peak of the resident set, and returns its size now, in KiB.
  long ResetPeak() const {
    // A kernel without the reset shows an older, higher peak, which only makes the check stricter.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return statusField(pid, "VmRSS");
  }

  pid_t pid = -1;
  int port = 0;
  std::string host;
  std::string token;

 private:
  Sandbox& sandbox_;
};

// Sends `header` and then `body` produced by `next` (called until it returns ""), from a thread of its own
// while the reply is read here: the server may answer long before the client has finished.
RawReply sendWhileReading(RawConnection& c, const std::string& header, const std::function<std::string()>& next) {
  EXPECT_TRUE(c.Send(header));
  std::thread sender([&] {
    for (std::string part = next(); !part.empty(); part = next()) {
      if (!c.Send(part)) return;
    }
  });
  RawReply reply = c.Read(false, 20000);
  ::shutdown(c.fd(), SHUT_RDWR);
  sender.join();
  return reply;
}

// Produces `total` bytes of `unit`, a piece at a time.
std::function<std::string()> repeat(std::string unit, long total) {
  auto sent = std::make_shared<long>(0);
  return [unit = std::move(unit), total, sent] {
    if (*sent >= total) return std::string();
    *sent += static_cast<long>(unit.size());
    return unit;
  };
}

// A gzip stream of 1 GiB of zeros: one member for 1 MiB, repeated, as gzip allows.
std::string gzipBomb() {
  std::string member;
  FILE* p = ::popen("head -c 1048576 /dev/zero | gzip -9 -c", "r");
  if (p == nullptr) return member;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) member.append(buf, n);
  ::pclose(p);
  std::string bomb;
  for (int i = 0; i < 1024; ++i) bomb += member;
  return bomb;
}

TEST(PanelHostileTest, EachAttackCostsLittleAndThePanelStillAnswers) {
  Sandbox sandbox;
  Panel panel(sandbox, "hostile");
  const std::string host = "Host: " + panel.host + "\r\n";
  const std::string token = "X-Corvellan-Token: " + panel.token + "\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  const std::string bomb = gzipBomb();
  ASSERT_GT(bomb.size(), 1000u);

  struct Row {
    const char* name;
    std::function<void(RawConnection&)> run;
  } rows[] = {
      {"a chunked 200 MiB body for another Host",
       [&](RawConnection& c) {
         RawReply reply = sendWhileReading(c,
                                           "POST /api/setup HTTP/1.1\r\nHost: evil.example\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n",
                                           repeat(chunk, 200 * kMiB));
         EXPECT_EQ(reply.status, 403);
         EXPECT_EQ(reply.body, "host inválido\n");
       }},
      {"a chunked 200 MiB body with the right Host and token",
       [&](RawConnection& c) {
         RawReply reply = sendWhileReading(
             c, "POST /api/setup HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n",
             repeat(chunk, 200 * kMiB));
         EXPECT_EQ(reply.status, 413);
         EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY");
       }},
      {"a 200 MiB header line",
       [&](RawConnection& c) {
         RawReply reply = sendWhileReading(c, "GET / HTTP/1.1\r\n" + host + "X-Long: ",
                                           repeat(std::string(0x10000, 'a'), 200 * kMiB));
         EXPECT_EQ(reply.status, 431);
       }},
      {"25,600 header lines",
       [&](RawConnection& c) {
         RawReply reply = sendWhileReading(c, "GET / HTTP/1.1\r\n" + host, repeat("X-Line: v\r\n", 25600 * 11));
         EXPECT_EQ(reply.status, 431);
       }},
      {"a 1 GiB gzip bomb",
       [&](RawConnection& c) {
         RawReply reply = sendWhileReading(c,
                                           "POST /api/setup HTTP/1.1\r\n" + host + token +
                                               "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                                               "Content-Length: " +
                                               std::to_string(bomb.size()) + "\r\n\r\n",
                                           repeat(bomb, static_cast<long>(bomb.size())));
         EXPECT_EQ(reply.status, 415);
         EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
       }},
      {"a header trickled one line a second",
       [&](RawConnection& c) {
         ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n" + host));
         // Five seconds for the whole header: the connection is gone before a sixth line is due.
         int lines = 0;
         bool closed = false;
         while (!closed && lines < 10) {
           closed = c.ClosedWithin(1000);
           if (!closed) closed = !c.Send("X-Line-" + std::to_string(++lines) + ": v\r\n");
         }
         EXPECT_TRUE(closed);
         EXPECT_LE(lines, 6);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    long before = panel.ResetPeak();
    {
      RawConnection c(panel.port);
      ASSERT_TRUE(c.ok());
      row.run(c);
    }
    long peak = statusField(panel.pid, "VmHWM");
    EXPECT_LT(peak - before, 32 * 1024) << "KiB";
    EXPECT_EQ(panel.Status().status, 200);
  }
}

TEST(PanelHostileTest, HundredsOfSlowAndIdleConnectionsCostNoThreads) {
  // Room for 800 connections on both sides.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2048) GTEST_SKIP() << "800 connections on each side need 2048 descriptors";

  Sandbox sandbox;
  Panel panel(sandbox, "many");
  const std::string host = "Host: " + panel.host + "\r\n";
  long threads = statusField(panel.pid, "Threads");
  long before = panel.ResetPeak();

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 400; ++i) {
    // Kept alive after a request, as a browser keeps its connection.
    held.push_back(std::make_unique<RawConnection>(panel.port));
    ASSERT_TRUE(held.back()->Send("GET /style.css HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_EQ(held.back()->Read().status, 200);
  }
  for (int i = 0; i < 400; ++i) {
    // Part of a header, and then nothing.
    held.push_back(std::make_unique<RawConnection>(panel.port));
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\n" + host + "X-Slow: "));
  }

  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 11; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(panel.Status().status, 200);
    took.push_back(std::chrono::steady_clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 100ms);
  EXPECT_LE(statusField(panel.pid, "Threads"), threads + 4);
  EXPECT_LT(statusField(panel.pid, "VmHWM") - before, 32 * 1024) << "KiB";
  held.clear();
  EXPECT_EQ(panel.Status().status, 200);
}

TEST(PanelHostileTest, ASmallDescriptorLimitNeitherSpinsNorStopsThePanel) {
  Sandbox sandbox;
  Panel panel(sandbox, "small", {"/usr/bin/prlimit", "--nofile=256:256"});
  ASSERT_GT(panel.port, 0);
  long start = cpuTicks(panel.pid);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 300; ++i) held.push_back(std::make_unique<RawConnection>(panel.port));
  std::this_thread::sleep_for(2s);
  // Two seconds of waiting connections cost next to no processor time.
  EXPECT_LT(cpuTicks(panel.pid) - start, ::sysconf(_SC_CLK_TCK) / 2);
  held.clear();
  EXPECT_TRUE(Sandbox::WaitFor([&] { return panel.Status().status == 200; }, 10s));
  EXPECT_LT(cpuTicks(panel.pid) - start, ::sysconf(_SC_CLK_TCK) * 2);
}

}  // namespace
}  // namespace corvellan::app
