// Process tests of the built program: each test gets a sandbox with its own HOME and XDG_CONFIG_HOME, and
// fake xdg-open and notify-send on PATH that record their arguments.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/testing.h"

namespace corvellan::app::testing {

inline const std::string kBinary = CORVELLAN_BINARY;

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

class Sandbox {
 public:
  Sandbox() {
    home = dir.Join("home");
    config = dir.Join("config");
    EXPECT_TRUE(base::MkdirAll(home, 0700).ok());
    for (const char* name : {"xdg-open", "notify-send"}) {
      std::string script = dir.Join(std::string("bin/") + name);
      std::string log = dir.Join(std::string(name) + ".log");
      // One line per argument, then an empty line per call.
      base::WriteTestFile(script, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '\\n'; } >> '" +
                                      log + "'\n");
      ::chmod(script.c_str(), 0755);
    }
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + config, "PATH=" + dir.Join("bin") + ":/usr/local/bin:/usr/bin:/bin",
            "LANG=C.UTF-8", "TMPDIR=" + dir.path()};
  }

  // Starts the program (or another copy of it) with `args`; its output goes to files of the sandbox.
  pid_t Start(const std::vector<std::string>& args, const std::string& binary = kBinary) {
    int n = runs++;
    std::string outPath = dir.Join("out." + std::to_string(n));
    std::string errPath = dir.Join("err." + std::to_string(n));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Env();
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "spawn " << binary;
    outputs[pid] = {outPath, errPath};
    return pid;
  }

  // Waits for a started program (at most `limit`; then kills it and fails the test).
  Outcome Wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
    Outcome outcome;
    int status = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the program did not end in time";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = base::ReadTestFile(outputs[pid].first);
    outcome.err = base::ReadTestFile(outputs[pid].second);
    return outcome;
  }

  Outcome Run(const std::vector<std::string>& args, const std::string& binary = kBinary) {
    return Wait(Start(args, binary));
  }

  // The recorded calls of a fake program, each a list of its arguments.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const {
    std::vector<std::vector<std::string>> calls;
    auto text = base::ReadFile(dir.Join(name + ".log"), 1 << 20);
    if (!text.ok()) return calls;
    std::vector<std::string> call;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text->substr(start, nl - start);
      if (line.empty()) {
        calls.push_back(call);
        call.clear();
      } else {
        call.push_back(line);
      }
    }
    return calls;
  }

  // Polls `ready` every 10 ms for up to `limit`.
  static bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
  }

  // Whether the process has a handler for the signal (its start-up reached the application context).
  static bool Catching(pid_t pid, int signo) {
    auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status", 1 << 16);
    if (!status.ok()) return false;
    size_t at = status->find("SigCgt:");
    if (at == std::string::npos) return false;
    unsigned long long mask = std::stoull(status->substr(at + 7, status->find('\n', at) - at - 7), nullptr, 16);
    return (mask >> (signo - 1)) & 1;
  }

  // Waits until the program catches SIGTERM, then sends it.
  static void Terminate(pid_t pid) {
    EXPECT_TRUE(WaitFor([&] { return Catching(pid, SIGTERM); }));
    ::kill(pid, SIGTERM);
  }

  // Whether another process holds the instance lock of a data directory.
  static bool Locked(const std::string& dataDir) {
    int fd = ::open(base::JoinPath(dataDir, "app.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  // A copy of the program in a folder of its own, with `launchIni` beside it (none when empty).
  std::string InstallCopy(const std::string& name, const std::string& launchIni) {
    std::string folder = dir.Join("install-" + name);
    EXPECT_TRUE(base::MkdirAll(folder, 0755).ok());
    std::string target = base::JoinPath(folder, "corvellan");
    if (::link(kBinary.c_str(), target.c_str()) != 0) {
      base::WriteTestFile(target, base::ReadTestFile(kBinary));
      ::chmod(target.c_str(), 0755);
    }
    if (!launchIni.empty()) base::WriteTestFile(base::JoinPath(folder, "launch.ini"), launchIni);
    return target;
  }

  base::TempDir dir;
  std::string home;
  std::string config;

 private:
  int runs = 0;
  std::map<pid_t, std::pair<std::string, std::string>> outputs;
};

// The names in a folder, sorted; empty when it cannot be read.
inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = base::ReadDir(folder);
  if (!entries.ok()) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvellan::app::testing

namespace corvellan::app::testing {

// A recorder folder with the given recordings in RECORDER, dated an hour ago (a young file is left for a
// later scan).
inline void MakeRecorder(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
  EXPECT_TRUE(base::MkdirAll(base::JoinPath(root, "RECORDER"), 0755).ok());
  int64_t old = static_cast<int64_t>(::time(nullptr)) - 3600;
  for (const auto& [name, data] : files) {
    std::string path = base::JoinPath(root, name);
    base::WriteTestFile(path, data);
    EXPECT_TRUE(base::SetModTime(path, old, 0).ok());
  }
}

}  // namespace corvellan::app::testing
