/*
 * Tests LaunchHelper by copying small shell scripts in place of the executable. Each script
 * records its pid, its arguments and its open descriptors in the stage, so the test can inspect
 * the hand-off after LaunchHelper returns. The cases cover confirmation by a file or a folder, a
 * helper that ends early, one that never confirms, a stage that cannot be written, and failed
 * writes or flushes injected through FaultyFileSystem. CopyFileTest checks that an existing
 * destination is cut to length, and RunHelperTest checks which argument lists RunHelper claims.
 */
#include "internal/updates/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/faulty_fs_testing.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/updates/platform_other.h"

namespace corvellan::updates {
namespace {

using namespace std::chrono_literals;

// A fake update helper: a shell script run as the copied executable. `$2` is the task file, so its folder
// is the stage. Helpers that confirm keep running until the test drops a "stop" file in the stage.
constexpr const char* kPrologue =
    "#!/bin/sh\n"
    "stage=$(dirname \"$2\")\n"
    "echo $$ > \"$stage/pid\"\n"
    "printf '%s\\n' \"$@\" > \"$stage/args\"\n"
    "ls /proc/self/fd > \"$stage/fds\"\n";
// Polls every 20 ms, so a confirming helper is still running when LaunchHelper returns and the
// test can check that it outlived the call.
constexpr const char* kLinger = "while [ ! -e \"$stage/stop\" ]; do sleep 0.02; done\n";

class LaunchTest : public ::testing::Test {
 protected:
  Plan plan() {
    Plan p;
    // The envelope fields are opaque to this test; it only checks that they reach task.json
    // unchanged.
    p.Envelope = {"cGF5bG9hZA==", "c2ln"};
    p.Current = "1.3.0";
    p.Platform = "windows/amd64";
    p.Installer = stage_ + "/Corvellan-1.4.0-windows-amd64.exe";
    p.Target = "/opt/corvellan/corvellan";
    p.ParentPid = 4242;
    // These arguments must come out in this same order in the task's "args" array.
    p.Args = {"--data-dir", "/x", "--port", "43187", "--no-browser=false"};
    p.Result = "/data/update-result.json";
    p.Stage = stage_;
    return p;
  }
  // Written outside the stage with mode 0700 so it can run, which lets the test compare the helper
  // copy in the stage with the original byte for byte.
  std::string helper(const std::string& body) {
    std::string path = dir_.Join("helper.sh");
    base::WriteTestFile(path, std::string(kPrologue) + body);
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // Signal 0 only checks that the pid exists. An empty pid file means the script never started, so
  // it counts as not alive.
  bool alive(const std::string& pid_file) {
    std::string text = base::ReadTestFile(pid_file);
    return !text.empty() && ::kill(std::stoi(text), 0) == 0;
  }

  base::TempDir dir_;
  // Declared after dir_, so dir_ is already constructed when Join is called here.
  std::string stage_ = dir_.Join("updates/release-0123456789abcdef01234567");
  // MkdirAll returns an error value, and a false one means the folder was made.
  void SetUp() override { ASSERT_FALSE(base::MkdirAll(stage_, 0700)); }
};

TEST_F(LaunchTest, ConfirmedByAFileOrAFolder) {
  // Both a regular file and a directory named handoff.ready must count as confirmation.
  for (const char* confirm : {"touch \"$stage/handoff.ready\"\n", "mkdir \"$stage/handoff.ready\"\n"}) {
    SCOPED_TRACE(confirm);
    // Each pass starts from an empty stage, so a pid, args or fds file left by the previous pass
    // cannot satisfy this pass's checks.
    base::RemoveTree(stage_);
    ASSERT_FALSE(base::MkdirAll(stage_, 0700));
    // A descriptor of ours without close-on-exec, like the instance lock: the helper must not get it.
    int opened = ::open(dir_.Join("app.lock").c_str(), O_CREAT | O_RDWR, 0600);
    // F_DUPFD gives a copy numbered 150 or higher with close-on-exec cleared. If that number shows
    // up in the helper's fds listing, the descriptor was inherited.
    int leaky = ::fcntl(opened, F_DUPFD, 150);
    ::close(opened);
    std::string script = helper(std::string(confirm) + kLinger);
    // The script is passed as the executable to copy, so it becomes Corvellan-UpdateHelper.exe in
    // the stage.
    base::Error err = LaunchHelper(plan(), 10s, script);
    ::close(leaky);
    ASSERT_FALSE(err) << err.Message();
    // The helper is the copied program, started with the task file, and keeps running on its own.
    EXPECT_TRUE(alive(stage_ + "/pid"));
    EXPECT_EQ(base::ReadTestFile(stage_ + "/Corvellan-UpdateHelper.exe"), base::ReadTestFile(script));
    EXPECT_EQ(base::Stat(stage_ + "/Corvellan-UpdateHelper.exe")->mode & 0777, 0700u);
    EXPECT_EQ(base::ReadTestFile(stage_ + "/args"), "--finish-update\n" + stage_ + "/task.json\n");
    // The task file is expected at 0600 even though the helper copy is 0700.
    EXPECT_EQ(base::Stat(stage_ + "/task.json")->mode & 0777, 0600u);
    // The key order and the number type of parentPid are part of the expected text, so both must
    // stay as planValue writes them.
    EXPECT_EQ(base::ReadTestFile(stage_ + "/task.json"),
              R"({"envelope":{"payload":"cGF5bG9hZA==","signature":"c2ln"},"current":"1.3.0",)"
              R"("platform":"windows/amd64","installer":")" + stage_ + R"(/Corvellan-1.4.0-windows-amd64.exe",)"
              R"("target":"/opt/corvellan/corvellan","parentPid":4242,)"
              R"("args":["--data-dir","/x","--port","43187","--no-browser=false"],)"
              R"("result":"/data/update-result.json","stage":")" + stage_ + R"("})");
    std::string fds = base::ReadTestFile(stage_ + "/fds");
    EXPECT_EQ(fds.find(std::to_string(leaky)), std::string::npos) << fds;
    // The stop file ends kLinger's loop, and the test then waits up to 10 s for the pid to
    // disappear.
    base::WriteTestFile(stage_ + "/stop", "");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (alive(stage_ + "/pid") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(stage_ + "/pid"));
  }
}

// A clean exit and a failing exit before confirmation are both errors, and each has its own
// message.
TEST_F(LaunchTest, HelperThatEndsFirstIsAFailure) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"exit 0\n", "helper exited before handoff"},
      {"exit 3\n", "exit status 3"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    base::Error err = LaunchHelper(plan(), 10s, helper(c.body));
    EXPECT_EQ(err.Message(), c.want);
    // With a 10 s limit, a return in under 5 s shows the exit was noticed as it happened rather
    // than when the limit ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the end is noticed at once, not at the limit";
  }
}

TEST_F(LaunchTest, HelperThatNeverConfirmsIsKilled) {
  // The shell stays in wait and never confirms, so LaunchHelper can only end by running into its
  // 300 ms limit.
  std::string script = helper("sleep 30 & wait\n");
  base::Error err = LaunchHelper(plan(), 300ms, script);
  EXPECT_EQ(err.Message(), "helper handoff timed out");
  // Killed and reaped before LaunchHelper returned: no process of that id is left.
  std::string pid = base::ReadTestFile(stage_ + "/pid");
  // The pid file proves the script did start before it was killed.
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST_F(LaunchTest, StageThatCannotBeWrittenFailsTheCopy) {
  Plan p = plan();
  // The parent folder does not exist, so copying the helper into it fails with ENOENT before
  // anything is started.
  p.Stage = dir_.Join("missing/stage");
  base::Error err = LaunchHelper(p, 10s, helper("exit 0\n"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Has(ENOENT)) << err.Message();
}

// A helper copy or a plan that did not reach the disk whole starts nothing.
TEST_F(LaunchTest, FailedWriteOrFlushStartsNoHelper) {
  using Call = base::FaultyFileSystem::Call;
  const struct {
    Call call;
    int nth;
  } cases[] = {{Call::kOpen, 2}, {Call::kWrite, 1}, {Call::kSync, 1}, {Call::kOpen, 3}, {Call::kWrite, 2}};
  for (const auto& c : cases) {
    // Packs the call kind and its count into one number, so a failed case can be told apart in the
    // output.
    SCOPED_TRACE(static_cast<int>(c.call) * 10 + c.nth);
    base::RemoveTree(stage_);
    ASSERT_FALSE(base::MkdirAll(stage_, 0700));
    base::FaultyFileSystem fs;
    fs.FailNth(c.call, c.nth, EIO);
    base::Error err = LaunchHelper(plan(), 10s, helper("touch \"$stage/handoff.ready\"\n"), fs);
    EXPECT_TRUE(err.Has(EIO)) << err.Message();
    // A missing pid file means the script never ran.
    EXPECT_FALSE(base::Exists(stage_ + "/pid"));
  }
}

// Writing "new" over the 23-byte old content must leave exactly three bytes; a missing source must
// fail with ENOENT.
TEST(CopyFileTest, CopiesAndCutsAnExistingFile) {
  base::TempDir dir;
  base::WriteTestFile(dir.Join("src"), "new");
  base::WriteTestFile(dir.Join("dst"), "much longer old content");
  ASSERT_FALSE(copyFile(dir.Join("src"), dir.Join("dst")));
  EXPECT_EQ(base::ReadTestFile(dir.Join("dst")), "new");
  EXPECT_TRUE(copyFile(dir.Join("absent"), dir.Join("dst2")).Has(ENOENT));
}

// Only an exact "--finish-update" in the first position is claimed. A prefix with "=", a single
// dash, or the flag in a later position is not.
TEST(RunHelperTest, ClaimsOnlyAFirstFinishUpdateArgument) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
  } cases[] = {
      {{"--finish-update"}, true},
      {{"--finish-update", "/stage/task.json"}, true},
      {{"--finish-update", "a", "b"}, true},
      {{}, false},
      {{"--port", "5000"}, false},
      {{"--once", "--finish-update"}, false},
      {{"--finish-update=/stage/task.json"}, false},
      {{"-finish-update"}, false},
  };
  for (const auto& c : cases) {
    HelperRun run = RunHelper(c.args);
    EXPECT_EQ(run.handled, c.handled) << ::testing::PrintToString(c.args);
    // None of these task files exists, so every claimed run reports an error, while an unclaimed
    // run reports none.
    EXPECT_EQ(static_cast<bool>(run.error), c.handled) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace corvellan::updates
