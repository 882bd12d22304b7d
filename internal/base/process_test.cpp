/*
 * Exercises RunProcess and StartProcess through small /bin/sh scripts: arguments must reach the
 * child untouched, failures must read as "exit status N", "signal: killed" or an errno, and the
 * child must see only /dev/null input, descriptors 0-2 and the given environment. A descriptor at
 * 100 or above without close-on-exec stands for a leaked lock, and the child's own listing of
 * /proc/self/fd shows whether it inherited one. Group killing is checked by timing a run under a
 * short deadline and by probing a background grandchild after Kill.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace corvellan::base {
namespace {

using namespace std::chrono_literals;

// With sh -c the first argument after the script becomes $0 and the rest $1 onward, so tests
// append a dummy "sh" before their real arguments.
ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.path = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

TEST(ProcessTest, CapturesOutputAndPassesArgumentsVerbatim) {
  ProcessOptions options = shell("printf '%s|' \"$@\"; echo oops >&2");
  // Each argument holds shell syntax; getting them back unchanged shows that no shell parsed them.
  options.args.insert(options.args.end(), {"sh", "a b", "$(touch /nonexistent)", ";rm -rf"});
  auto result = RunProcess(Context::Background(), options);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->out, "a b|$(touch /nonexistent)|;rm -rf|");
  // The script wrote to standard error, but keepStderr is false by default, so nothing is
  // collected.
  EXPECT_EQ(result->err, "");
}

TEST(ProcessTest, ReportsExitStatusAndStartFailure) {
  auto failed = RunProcess(Context::Background(), shell("exit 3"));
  EXPECT_EQ(failed.error().Message(), "exit status 3");
  ProcessOptions missing;
  missing.path = "/nonexistent/rclone";
  auto start = RunProcess(Context::Background(), missing);
  ASSERT_FALSE(start.ok());
  EXPECT_TRUE(start.error().Has(ENOENT));
}

TEST(ProcessTest, StandardInputIsClosedAndNoDescriptorLeaks) {
  TempDir dir;
  // A descriptor of ours without close-on-exec, like a lock or socket a library opened.
  int opened = ::open(dir.Join("lock").c_str(), O_CREAT | O_RDWR, 0600);
  // F_DUPFD takes the lowest free number from 100 up and does not set close-on-exec on the copy.
  int leaky = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaky, 100);
  // cat ends at once because its input is /dev/null; an inherited terminal or pipe could block it.
  auto result = RunProcess(Context::Background(), shell("cat; ls /proc/self/fd"));
  ::close(leaky);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // cat read nothing from /dev/null; ls sees 0, 1, 2 and its own directory handle only.
  std::string fds = result->out;
  EXPECT_EQ(fds.find(std::to_string(leaky)), std::string::npos) << fds;
  EXPECT_NE(fds.find("2\n"), std::string::npos) << fds;
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  ProcessOptions options = shell("env");
  options.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  auto result = RunProcess(Context::Background(), options);
  ASSERT_TRUE(result.ok());
  EXPECT_NE(result->out.find("ONLY=this"), std::string::npos);
  EXPECT_EQ(result->out.find("HOME="), std::string::npos);
}

TEST(ProcessTest, ContextEndKillsTheWholeGroup) {
  Context ctx = Context::Background().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  auto result = RunProcess(ctx, shell("sleep 30 & sleep 30; wait"));
  EXPECT_FALSE(result.ok());
  // Both sleeps run in the child's group, so the 200 ms deadline should end the run far short of
  // their 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ctx.Err().Has(Tag::kDeadlineExceeded));
}

TEST(ProcessTest, StartedChildRunsApartAndReportsItsEnd) {
  TempDir dir;
  int opened = ::open(dir.Join("lock").c_str(), O_CREAT | O_RDWR, 0600);
  int leaky = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  // read x returns at once at end of input from /dev/null, and both echoes go to /dev/null, so the
  // script reaches exit 3 unaided.
  ProcessOptions options = shell("ls /proc/self/fd > \"$1\"; read x; echo out; echo err >&2; exit 3");
  options.args.insert(options.args.end(), {"sh", dir.Join("fds")});
  auto child = StartProcess(options);
  ::close(leaky);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  Error ended = (*child)->Wait();
  EXPECT_EQ(ended.Message(), "exit status 3");
  // Waiting again, polling or killing after the end repeat the outcome and signal nobody.
  EXPECT_EQ((*child)->Wait().Message(), "exit status 3");
  auto polled = (*child)->TryWait();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->Message(), "exit status 3");
  (*child)->Kill();
  std::string fds = ReadTestFile(dir.Join("fds"));
  EXPECT_EQ(fds.find(std::to_string(leaky)), std::string::npos) << fds;

  ProcessOptions missing;
  missing.path = "/nonexistent/xdg-open";
  auto failed = StartProcess(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Has(ENOENT));
}

TEST(ProcessTest, StartedChildCanBePolledAndKilledWithItsGroup) {
  TempDir dir;
  ProcessOptions options = shell("sleep 30 & echo $! > \"$1\"; wait");
  options.args.insert(options.args.end(), {"sh", dir.Join("pid")});
  auto child = StartProcess(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_FALSE((*child)->TryWait().has_value());
  while (ReadTestFile(dir.Join("pid")).find('\n') == std::string::npos) std::this_thread::sleep_for(5ms);
  int grandchild = std::stoi(ReadTestFile(dir.Join("pid")));
  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().Message(), "signal: killed");
  // The background sleep was in the same group; once the kernel has delivered the signal it is gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST(ProcessTest, LookPathFindsExecutables) {
  EXPECT_EQ(LookPath("sh").empty(), false);
  EXPECT_EQ(LookPath("no-such-program-here"), "");
  EXPECT_FALSE(ExecutablePath().empty());
}

}  // namespace
}  // namespace corvellan::base
