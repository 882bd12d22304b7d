// A panel request may still be running while the process ends (the program does not wait for open requests
// at exit), so nothing a route serves may live in storage that exit tears down. This program holds one test
// only: the child below must be the first to build anything lazily, so that what it builds is torn down
// before the check that exit runs.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/web/server.h"
#include "internal/web/testing/panel_fixture.h"

namespace corvellan::web {
namespace {

struct Late {
  testing::PanelFixture* fixture = nullptr;
  std::string expected;
};
Late* late = nullptr;

// Runs during exit, after everything that was built lazily after its registration has been destroyed.
void RequestDuringExit() {
  // Let freed memory be handed out and overwritten, as other threads would do.
  for (int i = 0; i < 64; ++i) {
    void* p = std::malloc(late->expected.size());
    std::memset(p, 'X', late->expected.size());
    std::free(p);
  }
  Response w = late->fixture->Call(late->fixture->Make("GET", "/diagnostics.js", false));
  base::RemoveTree(late->fixture->dir.path());
  ::_exit(w.status == 200 && w.body == late->expected ? 0 : 3);
}

TEST(ExitTest, DiagnosticsScriptOutlivesExit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atexit(RequestDuringExit);
    // Never destroyed: it stands for the program's objects, which stay until the process ends.
    late = new Late;
    late->fixture = new testing::PanelFixture();
    Response first = late->fixture->Call(late->fixture->Make("GET", "/diagnostics.js", false));
    if (first.status != 200 || first.body.empty()) ::_exit(2);
    late->expected = first.body;
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the script served during exit was not the script";
}

}  // namespace
}  // namespace corvellan::web
