// Process tests of the panel's commands that act on the program itself: the login item must start the
// program again in the mode of the run that wrote it, and quit and stop end (or refuse to end) the running
// program. Each test starts the built program with a temporary home and a fake opener and notifier on PATH.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/http_testing.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"
#include "internal/base/time.h"
#include "internal/syncer/store.h"

extern char** environ;

namespace corvellan {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// One run of the built program.
class Program {
 public:
  Program(const base::TempDir& home, const std::string& bin, std::vector<std::string> args,
          const std::string& binary = CORVELLAN_BINARY)
      : home_(home), args_(std::move(args)) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<std::string> env = {"HOME=" + home.path(), "PATH=" + bin + ":" + getenvOr("PATH", "/usr/bin:/bin"),
                                    "LANG=C.UTF-8"};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, home.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }

  // Waits for the panel address the program publishes in its data directory, then reads the session token
  // from the page.
  bool WaitForPanel(const std::string& dataDir) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (Exited()) return false;
      auto url = base::ReadFile(base::JoinPath(dataDir, "panel.url"), 1 << 20);
      if (url.ok() && !url->empty()) {
        address_ = *url;
        auto page = Do("GET", "/", "", false);
        if (page.ok() && page->status == 200) {
          token_ = sessionToken(page->body);
          if (!token_.empty()) return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  base::Result<base::http::Response> Do(const std::string& method, const std::string& path, const std::string& body,
                                        bool withToken = true) {
    base::http::Request request;
    request.method = method;
    request.url = address_ + path;
    if (withToken) request.headers.push_back({"X-Corvellan-Token", token_});
    if (method == "POST") {
      request.contentType = "application/json";
      request.body = body;
    }
    request.timeout = 10s;
    return client_->Do(base::Context::Background(), request);
  }

  json::Value Status() {
    auto reply = Do("GET", "/api/status", "");
    if (!reply.ok() || reply->status != 200) return json::Value();
    auto value = json::Parse(reply->body);
    return value.ok() ? *value : json::Value();
  }

  // True once the program has ended; its status is then in ExitStatus.
  bool Exited() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  bool WaitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Exited()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return Exited();
  }
  int ExitStatus() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
  std::string Stderr() const {
    auto text = base::ReadFile(home_.Join("stderr"), 1 << 20);
    return text.ok() ? *text : "";
  }

 private:
  // The first run of 48 lower-case hexadecimal characters in the page: the session token put in its place.
  static std::string sessionToken(const std::string& page) {
    size_t run = 0;
    for (size_t i = 0; i < page.size(); ++i) {
      const char c = page[i];
      run = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ? run + 1 : 0;
      if (run == 48 && (i + 1 == page.size() || !std::isxdigit(static_cast<unsigned char>(page[i + 1])))) {
        return page.substr(i + 1 - 48, 48);
      }
    }
    return "";
  }

  static std::string getenvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
  }

  const base::TempDir& home_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string address_;
  std::string token_;
  std::shared_ptr<base::http::Client> client_ = base::http::NewClient();
};

class PanelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake opener and notifier: the program must never reach the real desktop from a test.
    for (const char* name : {"xdg-open", "notify-send"}) {
      const std::string path = bin.Join(name);
      base::WriteTestFile(path, "#!/bin/sh\nexit 0\n");
      chmod(path.c_str(), 0755);
    }
  }

  // Arguments shared by every start: no browser, a free port.
  std::vector<std::string> common() const { return {"--no-browser", "--port=0", "--data-dir", data}; }

  base::http_testing::NoProxyEnv noProxy;
  base::TempDir home;
  base::TempDir bin;
  base::TempDir work;
  const std::string data = work.Join("dados");
};

// The arguments of the login item's Exec line, unquoted.
std::vector<std::string> execArguments(const std::string& entry) {
  std::vector<std::string> args;
  const std::string key = "\nExec=";
  size_t at = entry.find(key);
  if (at == std::string::npos) return args;
  at += key.size();
  const size_t end = entry.find('\n', at);
  const std::string line = entry.substr(at, end - at);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    std::string arg;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        arg.push_back(line[++i]);
      } else if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        arg.push_back('%');
        ++i;
      } else {
        arg.push_back(line[i]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST_F(PanelProcessTest, LoginItemStartsTheProgramInTheSameMode) {
  const std::string local = work.Join("destino");
  const std::string closedSite = "https://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort());
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    std::string siteURL;
    bool localMode;
  } cases[] = {
      {"site", {"--site", closedSite}, closedSite, false},
      {"drive", {"--site="}, "", false},
      {"local folder", {"--trusted-computer", "--site=", "--local-destination", local}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::RemoveTree(data);
    base::RemoveTree(home.Join(".config"));
    std::vector<std::string> args = common();
    args.insert(args.end(), c.mode.begin(), c.mode.end());

    std::vector<std::string> written;
    {
      Program first(home, bin.path(), args);
      ASSERT_TRUE(first.Started());
      ASSERT_TRUE(first.WaitForPanel(data)) << first.Stderr();
      auto reply = first.Do("POST", "/api/startup", R"({"enabled":true})");
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      ASSERT_EQ(reply->status, 200) << reply->body;
      auto entry = base::ReadFile(home.Join(".config/autostart/com.corvellan.app.desktop"), 1 << 20);
      ASSERT_TRUE(entry.ok()) << entry.error().Message();
      written = execArguments(*entry);
      ASSERT_GE(written.size(), 4u) << *entry;
      EXPECT_EQ(first.Do("POST", "/api/stop", "{}")->status, 200);
      ASSERT_TRUE(first.WaitExit(10s));
      EXPECT_EQ(first.ExitStatus(), 0) << first.Stderr();
    }

    // The login start: the program with the written arguments. Only a free port is added, since the fixed
    // default port may be taken on a machine that runs other tests; it does not touch the mode.
    std::vector<std::string> again(written.begin() + 1, written.end());
    again.push_back("--port=0");
    Program second(home, bin.path(), again);
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(second.WaitForPanel(data)) << second.Stderr();
    json::Value status = second.Status();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["siteURL"], c.siteURL);
    EXPECT_EQ(status["siteMode"], !c.siteURL.empty());
    EXPECT_EQ(status["localMode"], c.localMode);
    if (c.localMode) {
      EXPECT_EQ(status["state"]["config"]["destination"], local);
    }
    EXPECT_EQ(second.Do("POST", "/api/stop", "{}")->status, 200);
    ASSERT_TRUE(second.WaitExit(10s));
    EXPECT_EQ(second.ExitStatus(), 0) << second.Stderr();
  }
}

// A program file replaced while the program runs (an upgrade, a reinstall) gets a name from the kernel that
// ends in " (deleted)"; the login item must still name the file at the program's path, which is what will
// be there at the next login. A program whose file really has that name keeps it.
TEST_F(PanelProcessTest, LoginItemNamesTheProgramFileAfterItWasReplaced) {
  const struct {
    const char* name;
    std::string file;
    bool replace;
  } cases[] = {
      {"replaced while it runs", "corvellan", true},
      {"named with the suffix", "corvellan (deleted)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::RemoveTree(data);
    base::RemoveTree(home.Join(".config"));
    const std::string folder = work.Join("instalado");
    base::RemoveTree(folder);
    const std::string installed = base::JoinPath(folder, c.file);
    ASSERT_TRUE(base::MkdirAll(folder, 0755).ok());
    if (link(CORVELLAN_BINARY, installed.c_str()) != 0) {
      base::WriteTestFile(installed, base::ReadTestFile(CORVELLAN_BINARY));
      ASSERT_EQ(chmod(installed.c_str(), 0755), 0);
    }
    Program program(home, bin.path(), common(), installed);
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitForPanel(data)) << program.Stderr();

    if (c.replace) {
      // The new version takes the running one's place by a rename, as an installer does.
      const std::string next = base::JoinPath(folder, ".corvellan.new");
      base::WriteTestFile(next, base::ReadTestFile(CORVELLAN_BINARY));
      ASSERT_EQ(chmod(next.c_str(), 0755), 0);
      ASSERT_EQ(rename(next.c_str(), installed.c_str()), 0);
    }

    auto reply = program.Do("POST", "/api/startup", R"({"enabled":true})");
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto entry = base::ReadFile(home.Join(".config/autostart/com.corvellan.app.desktop"), 1 << 20);
    ASSERT_TRUE(entry.ok()) << entry.error().Message();
    std::vector<std::string> written = execArguments(*entry);
    ASSERT_FALSE(written.empty()) << *entry;
    EXPECT_EQ(written[0], installed);

    EXPECT_EQ(program.Do("POST", "/api/stop", "{}")->status, 200);
    ASSERT_TRUE(program.WaitExit(10s));
    EXPECT_EQ(program.ExitStatus(), 0) << program.Stderr();
  }
}

TEST_F(PanelProcessTest, QuitIsRefusedWithPendingWorkAndStopEndsTheProgram) {
  const std::string local = work.Join("destino");
  {
    // A queue with one pending job that is not due for a day, so nothing delivers it during the test.
    ASSERT_TRUE(base::MkdirAll(data, 0700).ok());
    auto store = syncer::OpenStore(data);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_TRUE((*store)
                    ->Update([&](syncer::State& state) {
                      state.config.recorderOnly = true;
                      state.config.destination = local;
                      syncer::Job job;
                      job.recorderId = std::string(48, 'a');
                      job.id = std::string(64, 'b');
                      job.path = "RECORDER/aula.mp3";
                      job.sha256 = std::string(64, 'c');
                      job.md5 = std::string(32, 'd');
                      job.size = 4;
                      job.destination = local;
                      job.status = std::string(syncer::kStatusPending);
                      job.nextAttempt = base::Time::NowUTC().Add(24h);
                      state.jobs.push_back(job);
                      return base::Error();
                    })
                    .ok());
  }
  std::vector<std::string> args = common();
  for (const char* a : {"--trusted-computer", "--site="}) args.push_back(a);
  args.push_back("--local-destination");
  args.push_back(local);
  Program program(home, bin.path(), args);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(program.WaitForPanel(data)) << program.Stderr();

  auto quit = program.Do("POST", "/api/quit", "{}");
  ASSERT_TRUE(quit.ok());
  EXPECT_EQ(quit->status, 409);
  EXPECT_EQ(quit->body,
            "{\"error\":\"Ainda há cópias ou envios pendentes. Deixe o aplicativo aberto para concluir. Os temporários "
            "só serão apagados depois da confirmação do destino.\"}\n");
  EXPECT_EQ(quit->Get("Content-Type").value_or(""), "application/json");
  EXPECT_FALSE(program.WaitExit(1s)) << "quit ended the program with work pending";
  EXPECT_TRUE(program.Status().is_object());

  const auto asked = std::chrono::steady_clock::now();
  auto stop = program.Do("POST", "/api/stop", "{}");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  ASSERT_TRUE(program.WaitExit(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 100ms);
  EXPECT_EQ(program.ExitStatus(), 0) << program.Stderr();
  // The job stays queued for the next start.
  auto store = syncer::OpenStore(data);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->Pending(), 1);
}

}  // namespace
}  // namespace corvellan
