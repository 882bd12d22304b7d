#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/desktop/desktop.h"

namespace corvellan::desktop {
namespace {

// Fake xdg-open and notify-send that write each argument on its own line into "<name>.log".
class OpenersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new base::TempDir;
    for (const char* name : {"xdg-open", "notify-send"}) {
      std::string script = dir->Join(std::string("bin/") + name);
      base::WriteTestFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                      dir->Join(std::string(name) + ".log") + "\"\nprintf '\\n' >> \"" +
                                      dir->Join(std::string(name) + ".log") + "\"\n");
      ::chmod(script.c_str(), 0755);
    }
    setenv("PATH", (dir->Join("bin") + ":/usr/bin:/bin").c_str(), 1);
  }
  static void TearDownTestSuite() { delete dir; }

  // Waits until the log holds a complete call (it ends with an empty line).
  static std::string waitForLog(const std::string& name) {
    std::string path = dir->Join(name + ".log");
    for (int i = 0; i < 500; ++i) {
      auto text = base::ReadFile(path, 1 << 20);
      if (text.ok() && text->size() >= 2 && text->substr(text->size() - 2) == "\n\n") {
        base::Ignore(base::Remove(path), "the next call writes the log anew either way");
        return *text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  static base::TempDir* dir;
};
base::TempDir* OpenersTest::dir = nullptr;

TEST_F(OpenersTest, OpenGivesTheOneArgument) {
  ASSERT_TRUE(OpenBrowser("http://127.0.0.1:43187").ok());
  EXPECT_EQ(waitForLog("xdg-open"), "http://127.0.0.1:43187\n\n");
  ASSERT_TRUE(OpenFolder("/a folder/with 'quotes' and $(x)").ok());
  EXPECT_EQ(waitForLog("xdg-open"), "/a folder/with 'quotes' and $(x)\n\n");
}

TEST_F(OpenersTest, NotifyTextIsNeverAnOption) {
  Notify("-t \"Corvellan\"", "Fila concluída; `x` $HOME");
  EXPECT_EQ(waitForLog("notify-send"), "--\n-t \"Corvellan\"\nFila concluída; `x` $HOME\n\n");
}

TEST_F(OpenersTest, MissingOpenerFails) {
  std::string path = std::getenv("PATH");
  setenv("PATH", dir->Join("nothing").c_str(), 1);
  EXPECT_FALSE(OpenBrowser("http://127.0.0.1:1").ok());
  Notify("a", "b");  // never fails
  setenv("PATH", path.c_str(), 1);
}

// A notifier that hangs after giving its output streams away (here to /dev/null) is still killed at the
// time limit, and not before it. The limit runs on a clock the test moves.
TEST_F(OpenersTest, HangingNotifierIsKilled) {
  base::TempDir other;
  std::string pidFile = other.Join("pid");
  std::string script = other.Join("bin/notify-send");
  base::WriteTestFile(script, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec >/dev/null 2>&1\nexec sleep 60\n");
  ::chmod(script.c_str(), 0755);
  std::string path = std::getenv("PATH");
  setenv("PATH", (other.Join("bin") + ":/usr/bin:/bin").c_str(), 1);
  // The notifier's thread is detached, and nothing tells the test when it has let go of the clock: the clock
  // lives as long as the test program, never on this frame.
  static base::FakeClock& clock = *new base::FakeClock(base::Time::FromUnix(0));
  Notify("a", "b", clock);
  std::string pid;
  for (int i = 0; i < 250 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto text = base::ReadFile(pidFile, 64);
    if (text.ok() && !text->empty() && text->back() == '\n') pid = text->substr(0, text->size() - 1);
  }
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(pid.empty());
  pid_t child = std::stoi(pid);
  // The notifier's thread now paces its polls on the clock.
  for (int i = 0; i < 500 && clock.Waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(clock.Waiters(), 0);

  clock.Advance(std::chrono::milliseconds(11900));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(::kill(child, 0), 0) << "killed before its 12 seconds";

  // Killed at 12 seconds and reaped: the process is gone well before its own minute has passed.
  clock.Advance(std::chrono::milliseconds(100));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = ::kill(child, 0) != 0;
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace corvellan::desktop
