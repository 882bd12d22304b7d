// The background run of the built program: the panel's listener, panel.url, the browser at start, the
// update-ready confirmation and the ordered shutdown.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cmd/corvellan/testing/program.h"

namespace corvellan::app::testing {
namespace {

class BackgroundTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--site=", "--local-destination", box.dir.Join("dest"), "--data-dir", data};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string PanelURL() {
    EXPECT_TRUE(Sandbox::WaitFor([&] { return base::Exists(data + "/panel.url"); }));
    return base::ReadTestFile(data + "/panel.url");
  }

  Sandbox box;
  std::string data = box.dir.Join("data");
};

// A listening socket on a free loopback port, set to share its port as a second program might.
int HoldPort(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

TEST_F(BackgroundTest, PanelOnAFreePortThenSigterm) {
  pid_t pid = box.Start(Args({"--port=0"}));
  std::string url = PanelURL();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(url, "http://127.0.0.1:0");
  EXPECT_EQ(url.find('\n'), std::string::npos);

  // The panel answers on the published address, and opened in the browser once at start.
  httplib::Client client(url);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(Sandbox::WaitFor([&] { return !box.Calls("xdg-open").empty(); }));
  EXPECT_EQ(box.Calls("xdg-open"), (std::vector<std::vector<std::string>>{{url}}));

  Sandbox::Terminate(pid);
  Outcome r = box.Wait(pid);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(Sandbox::Locked(data));
  EXPECT_EQ(Names(data), std::vector<std::string>{"app.lock"});
  EXPECT_FALSE(client.Get("/"));  // nobody listens any more
}

// With the recorder attached at start the panel opens once, from the engine finding it; and so it does
// with --no-browser, which only keeps the page from opening at start.
TEST_F(BackgroundTest, AttachedRecorderOpensThePanelOnce) {
  for (bool noBrowser : {false, true}) {
    SCOPED_TRACE(noBrowser ? "--no-browser" : "");
    Sandbox box;
    std::string data = box.dir.Join("data");
    MakeRecorder(box.dir.Join("rec"), {{"RECORDER/a.wav", "aaaa"}});
    pid_t pid = box.Start({"--site=", "--local-destination", box.dir.Join("dest"), "--data-dir", data, "--port=0",
                           "--source", box.dir.Join("rec"), noBrowser ? "--no-browser" : "--no-browser=false"});
    ASSERT_TRUE(Sandbox::WaitFor([&] { return !box.Calls("xdg-open").empty(); }));
    std::string url = base::ReadTestFile(data + "/panel.url");
    // The pass delivers the recording; by then a second opening would have happened too.
    EXPECT_TRUE(Sandbox::WaitFor([&] { return base::Exists(box.dir.Join("dest/RECORDER/a.wav")); }));
    Sandbox::Terminate(pid);
    EXPECT_EQ(box.Wait(pid).status, 0);
    EXPECT_EQ(box.Calls("xdg-open"), (std::vector<std::vector<std::string>>{{url}}));
  }
}

TEST_F(BackgroundTest, PortInUse) {
  int port = 0;
  int held = HoldPort(&port);
  Outcome r = box.Run(Args({"--port", std::to_string(port), "--no-browser"}));
  ::close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvellan: não foi possível abrir o painel local: address already in use\n");
  EXPECT_FALSE(base::Exists(data + "/panel.url"));
  EXPECT_FALSE(Sandbox::Locked(data));
}

TEST_F(BackgroundTest, UpdateReadyConfirmation) {
  std::string ready = box.dir.Join("ready");
  pid_t pid = box.Start(Args({"--port=0", "--no-browser", "--update-ready", ready}));
  (void)PanelURL();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return base::Exists(ready); }));
  EXPECT_TRUE(Sandbox::WaitFor([&] { return base::ReadTestFile(ready) == "1.0.0"; }));
  struct stat st {};
  ASSERT_EQ(::stat(ready.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Sandbox::Terminate(pid);
  EXPECT_EQ(box.Wait(pid).status, 0);
  EXPECT_TRUE(box.Calls("xdg-open").empty());
}

TEST_F(BackgroundTest, UpdateReadyInAMissingFolder) {
  std::string ready = box.dir.Join("missing/ready");
  Outcome r = box.Run(Args({"--port=0", "--no-browser", "--update-ready", ready}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvellan: open " + ready + ": no such file or directory\n");
  EXPECT_FALSE(base::Exists(ready));
  EXPECT_FALSE(base::Exists(data + "/panel.url"));
}

TEST_F(BackgroundTest, SigtermRightAfterStart) {
  pid_t pid = box.Start(Args({"--port=0", "--no-browser"}));
  ::kill(pid, SIGTERM);
  Outcome r = box.Wait(pid, std::chrono::seconds(20));
  // Before the handler is installed the signal's default effect ends the program; after, an ordered stop.
  EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace corvellan::app::testing
