// Crash consistency of staging: a stager in a child process (testing/crash_stager_main.cpp) is killed with
// SIGKILL at many points of a scan of a fixture recorder, and after every kill the data directory must hold
// only what a restart can live with: the store opens, every blob is named by its content's SHA-256, no
// partial copy sits under a blob name, every pending job's blob verifies, and the recorder is untouched.
//
// The trials are seeded (CORVELLAN_CRASH_SEED, default below) and so repeatable in their choices: half of
// them kill the child at a fixed step of its recording reads, which lands at the same point of a copy
// every time, the others after a random delay, which reaches the renames, flushes and state writes in
// between. CORVELLAN_CRASH_TRIALS changes the number of trials. The count alone bounds the run, and every
// trial asked for runs: a clock budget would quietly thin out the kill points on a busy machine. ctest's
// time limit bounds the time; the default count leaves the sanitizer build on two cores well inside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hex.h"
#include "internal/base/testing.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/store.h"

extern char** environ;

namespace corvellan::syncer {
namespace {

using base::TempDir;
using base::WriteTestFile;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultSeed = 20261212;
// About half a second each in the sanitizer build, several times that on a starved core.
constexpr int kDefaultTrials = 100;

int64_t envNumber(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoll(value, nullptr, 10);
}

// How one run of the stager ended.
struct Outcome {
  bool killed = false;     // by SIGKILL, ours or its own
  bool completed = false;  // exit status 0
  std::string out, err;
  std::string description;
};

// Starts the stager with standard output and error going to files under `scratch`; -1 when it cannot.
pid_t startChild(const std::vector<std::string>& args, const std::string& scratch) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (scratch + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  return pid;
}

Outcome waitChild(pid_t pid, const std::string& scratch) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Outcome o;
  o.out = base::ReadTestFile(scratch + "/out");
  o.err = base::ReadTestFile(scratch + "/err");
  if (WIFSIGNALED(status)) {
    o.killed = WTERMSIG(status) == SIGKILL;
    o.description = "signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status)) {
    o.completed = WEXITSTATUS(status) == 0;
    o.description = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return o;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Join("rec");
    ASSERT_TRUE(base::MkdirAll(root, 0755).ok());
    auto registered = Register(root, "Gravador");
    ASSERT_TRUE(registered.ok()) << registered.error().Message();
    recorderId = registered->ID;

    // Sizes around the fingerprint's whole-file limit and the copy's chunks, a recording in a sub-folder,
    // two recordings with one content (one blob for two jobs), and files the scan must leave alone.
    const std::string shared = base::TestBytes(150000, 7);
    recordings = {
        {"RECORDER/FOLDER_A/aula01.mp3", base::TestBytes(1, 1)},
        {"RECORDER/FOLDER_A/aula02.mp3", base::TestBytes(40000, 2)},
        {"RECORDER/FOLDER_A/aula03.WAV", base::TestBytes(kWholeFingerprintLimit, 3)},
        {"RECORDER/FOLDER_A/aula04.mp3", base::TestBytes(kWholeFingerprintLimit + 1, 4)},
        {"RECORDER/FOLDER_B/aula05.mp3", shared},
        {"RECORDER/FOLDER_B/copia.mp3", shared},
        {"RECORDER/FOLDER_B/longa.m4a", base::TestBytes(700000, 5)},
        {"RECORDER/FOLDER_B/sub/aula06.ogg", base::TestBytes(70000, 6)},
    };
    for (const auto& [rel, content] : recordings) WriteTestFile(base::JoinPath(root, rel), content);
    WriteTestFile(base::JoinPath(root, "RECORDER/FOLDER_A/leia.txt"), "nada");
    WriteTestFile(base::JoinPath(root, "MUSIC/fora.mp3"), base::TestBytes(1000, 8));
    const int64_t hourAgo = std::time(nullptr) - 3600;
    for (const std::string& rel : {std::string("RECORDER/FOLDER_A/leia.txt"), std::string("MUSIC/fora.mp3")}) {
      ASSERT_TRUE(base::SetModTime(base::JoinPath(root, rel), hourAgo, 0).ok());
    }
    for (const auto& [rel, content] : recordings) {
      ASSERT_TRUE(base::SetModTime(base::JoinPath(root, rel), hourAgo, 123456789).ok());
    }
    ASSERT_TRUE(base::MkdirAll(dir.Join("scratch"), 0700).ok());
    before = tree(root);
  }

  // A fresh data directory with the recorder registered, as the panel leaves it before the first pass.
  void freshDataDir() {
    dataDir = dir.Join("data" + std::to_string(++generation));
    auto store = OpenStore(dataDir);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Update([&](State& s) {
      s.config.recorderOnly = true;
      s.config.recorderId = recorderId;
      s.config.recorderName = "Gravador";
      s.config.lastRoot = root;
      s.config.destination = "/destino";
      return Error();
    }));
  }

  pid_t start(bool thorough, int64_t killAtRead = 0) {
    std::vector<std::string> args{CORVELLAN_CRASH_STAGER, dataDir, root, thorough ? "thorough" : "quick"};
    if (killAtRead > 0) args.push_back(std::to_string(killAtRead));
    return startChild(args, dir.Join("scratch"));
  }

  Outcome runToEnd(bool thorough) {
    pid_t pid = start(thorough);
    if (pid < 0) {
      Outcome failed;
      failed.description = "could not start the stager";
      return failed;
    }
    return waitChild(pid, dir.Join("scratch"));
  }

  // Every entry under `folder`: type and mode, size, modification time and content digest.
  static std::map<std::string, std::string> tree(const std::string& folder, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    auto entries = base::ReadDir(rel.empty() ? folder : base::JoinPath(folder, rel));
    if (!entries.ok()) return out;
    for (auto& e : *entries) {
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      auto info = base::Lstat(base::JoinPath(folder, path));
      if (!info.ok()) continue;
      std::string d = std::to_string(info->mode) + " " + std::to_string(info->size) + " " +
                      std::to_string(info->mtimeSec) + "." + std::to_string(info->mtimeNsec);
      if (info->IsRegular()) d += " " + base::Sha256Hex(base::ReadTestFile(base::JoinPath(folder, path)));
      out[path] = d;
      if (info->IsDir()) out.merge(tree(folder, path));
    }
    return out;
  }

  // What a kill may never leave behind; empty when the data directory is sound. Leftover temporary files
  // are allowed (the next start sweeps them) and counted.
  std::vector<std::string> violations() {
    std::vector<std::string> bad;
    auto store = OpenStore(dataDir);
    if (!store.ok()) return {"the store does not reopen: " + store.error().Message()};

    const std::string blobs = base::JoinPath(dataDir, "blobs");
    auto entries = base::ReadDir(blobs);
    if (!entries.ok()) return {"blobs cannot be listed: " + entries.error().Message()};
    std::set<std::string> present;
    for (auto& e : *entries) {
      if (e.name.starts_with(".part-")) {
        ++partLeftovers;
        continue;
      }
      const std::string path = base::JoinPath(blobs, e.name);
      auto info = base::Lstat(path);
      if (!info.ok() || !info->IsRegular()) {
        bad.push_back("blobs/" + e.name + " is not a regular file");
        continue;
      }
      if (!base::IsLowerHex(e.name, 64)) {
        bad.push_back("blobs/" + e.name + " is neither a blob nor a temporary copy");
        continue;
      }
      const std::string digest = base::Sha256Hex(base::ReadTestFile(path));
      if (digest != e.name) bad.push_back("blobs/" + e.name + " holds content with SHA-256 " + digest);
      if ((info->mode & 0777) != 0600) bad.push_back("blobs/" + e.name + " is not private");
      present.insert(e.name);
    }

    std::set<std::string> ids;
    for (const Job& job : (*store)->Snapshot().jobs) {
      auto content = recordings.find(job.path);
      if (content == recordings.end()) {
        bad.push_back("job for a file that is not a recording: " + job.path);
        continue;
      }
      if (!ids.insert(job.id).second) bad.push_back("two jobs for " + job.path);
      if (job.status != kStatusPending) bad.push_back(job.path + " is " + job.status);
      if (job.sha256 != base::Sha256Hex(content->second) || job.size != static_cast<int64_t>(content->second.size())) {
        bad.push_back(job.path + " has the wrong digest or size");
      }
      if (!present.contains(job.sha256)) {
        bad.push_back(job.path + " is queued without its blob");
      } else if (Error err = VerifyFile((*store)->Blob(job.sha256), job)) {
        bad.push_back(job.path + ": " + err.Message());
      }
    }

    if (tree(root) != before) bad.push_back("the recorder changed");
    return bad;
  }

  // What the program's start-up does before it opens the store: sweep the temporary files of a crash.
  void sweepTemporaries() {
    for (const std::string& folder : {dataDir, base::JoinPath(dataDir, "blobs")}) {
      auto entries = base::ReadDir(folder);
      if (!entries.ok()) continue;
      for (auto& e : *entries) {
        if (e.name.starts_with(".part-") || e.name.starts_with(".corvellan-")) {
          if (e.name.starts_with(".corvellan-")) ++stateLeftovers;
          ASSERT_FALSE(base::Remove(base::JoinPath(folder, e.name)));
        }
      }
    }
  }

  // After a run to the end: one pending job per recording, all blobs in place.
  void expectComplete() {
    auto store = OpenStore(dataDir);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    std::set<std::string> queued;
    for (const Job& job : (*store)->Snapshot().jobs) queued.insert(job.path);
    std::set<std::string> want;
    for (const auto& [rel, content] : recordings) want.insert(rel);
    EXPECT_EQ(queued, want);
    EXPECT_EQ((*store)->Snapshot().jobs.size(), recordings.size());
  }

  TempDir dir;
  std::string root;
  std::string recorderId;
  std::map<std::string, std::string> recordings;  // relative path -> content
  std::map<std::string, std::string> before;
  std::string dataDir;
  int generation = 0;
  int partLeftovers = 0;
  int stateLeftovers = 0;
};

TEST_F(CrashTest, KilledStagingLeavesASoundStore) {
  const uint32_t seed = static_cast<uint32_t>(envNumber("CORVELLAN_CRASH_SEED", kDefaultSeed));
  const int trials = static_cast<int>(envNumber("CORVELLAN_CRASH_TRIALS", kDefaultTrials));
  ASSERT_GT(trials, 0) << "CORVELLAN_CRASH_TRIALS must be a positive count";
  const auto started = Clock::now();

  // One undisturbed run: how many recording reads a pass makes and how long it takes.
  freshDataDir();
  const auto calibrationStart = Clock::now();
  Outcome full = runToEnd(false);
  const auto fullRun = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - calibrationStart);
  ASSERT_TRUE(full.completed) << full.description << ": " << full.err;
  long long reads = 0;
  int found = 0, staged = 0;
  ASSERT_EQ(std::sscanf(full.out.c_str(), "reads %lld found %d staged %d", &reads, &found, &staged), 3) << full.out;
  ASSERT_EQ(found, static_cast<int>(recordings.size()));
  ASSERT_GT(reads, 0);
  expectComplete();
  ASSERT_TRUE(violations().empty());

  std::mt19937 rng(seed);
  int run = 0, timerKills = 0, selfKills = 0, completedRuns = 0;
  freshDataDir();
  for (; run < trials; ++run) {
    const bool thorough = rng() % 2 == 0;
    const bool selfKill = rng() % 2 == 0;
    const int64_t killAtRead = selfKill ? 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(reads)) : 0;
    // A little beyond one whole run, so that some children finish before the kill.
    const auto delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(fullRun.count() * 5 / 4 + 1));
    SCOPED_TRACE("trial " + std::to_string(run) + " of seed " + std::to_string(seed) +
                 (selfKill ? ", killed at read " + std::to_string(killAtRead)
                           : ", killed after " + std::to_string(delay.count()) + " us") +
                 (thorough ? ", thorough scan" : ", quick scan"));

    pid_t pid = start(thorough, killAtRead);
    ASSERT_GT(pid, 0) << "could not start the stager";
    if (!selfKill) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    }
    Outcome o = waitChild(pid, dir.Join("scratch"));
    ASSERT_TRUE(o.killed || o.completed) << o.description << ": " << o.err;
    if (o.killed) (selfKill ? selfKills : timerKills)++;

    std::vector<std::string> bad = violations();
    ASSERT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    sweepTemporaries();

    if (o.completed) {
      // A run that reached its end must have brought everything in; the next trial starts afresh.
      ++completedRuns;
      expectComplete();
      if (HasFatalFailure()) return;
      freshDataDir();
    }
  }

  // Whatever the last kill left, a restart finishes the job.
  Outcome last = runToEnd(true);
  ASSERT_TRUE(last.completed) << last.description << ": " << last.err;
  expectComplete();
  EXPECT_TRUE(violations().empty());

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("crash trials: %d (seed %u) in %.1f s; killed by timer %d, killed at a read %d, ran to the end %d; "
              "one undisturbed pass %.1f ms with %lld reads; leftovers swept: %d partial copies, %d state "
              "temporaries\n",
              run, seed, seconds, timerKills, selfKills, completedRuns, fullRun.count() / 1000.0, reads,
              partLeftovers, stateLeftovers);
  EXPECT_EQ(run, trials);
}

}  // namespace
}  // namespace corvellan::syncer
