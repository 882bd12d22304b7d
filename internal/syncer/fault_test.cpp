// Disk faults put between the queue and the disk: whatever call fails, a recording counts only once its copy
// was written, flushed and moved into place, a failed state write changes nothing, and nothing temporary
// stays behind.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/faulty_fs_testing.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/backup.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/scan.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/store.h"
#include "internal/syncer/testing/jobs.h"

namespace corvellan::syncer {
namespace {

using base::FaultyFileSystem;
using Call = FaultyFileSystem::Call;
using base::TempDir;
using base::WriteTestFile;
using namespace std::chrono_literals;

struct Fault {
  Call call;
  int errnum;
  const char* name;
};
const Fault kFaults[] = {
    {Call::kOpen, EIO, "open EIO"},         {Call::kWrite, ENOSPC, "write ENOSPC"},
    {Call::kWrite, EIO, "write EIO"},       {Call::kSync, EIO, "flush EIO"},
    {Call::kRename, EIO, "rename EIO"},     {Call::kSyncDir, EIO, "folder flush EIO"},
};

// Names in `dir` that a finished operation must not leave: temporary copies and state files.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (!entries.ok()) return out;
  for (const base::DirEntry& e : *entries) {
    if (e.name.starts_with(".part-") || e.name.starts_with(".corvellan-")) out.push_back(e.name);
  }
  return out;
}

// Every job the queue holds, in memory and on disk, has a blob with exactly its bytes.
void expectEveryJobBacked(const Store& store, const std::string& dataDir, const std::string& label) {
  for (const Job& job : store.Snapshot().jobs) {
    EXPECT_TRUE(VerifyFile(store.Blob(job.sha256), job).ok()) << label << ": " << job.path;
  }
  auto reopened = OpenStore(dataDir);
  ASSERT_TRUE(reopened.ok()) << label << ": " << reopened.error().Message();
  EXPECT_EQ((*reopened)->Snapshot().jobs.size(), store.Snapshot().jobs.size()) << label;
  for (const Job& job : (*reopened)->Snapshot().jobs) {
    EXPECT_TRUE(VerifyFile((*reopened)->Blob(job.sha256), job).ok()) << label << ": " << job.path;
  }
}

TEST(FaultTest, ScanCountsOnlyCopiesWrittenFlushedAndMovedIntoPlace) {
  const std::vector<std::string> recordings = {"RECORDER/FOLDER_A/um.MP3", "RECORDER/FOLDER_A/dois.MP3",
                                               "RECORDER/FOLDER_B/tres.MP3"};
  for (const Fault& fault : kFaults) {
    for (int nth = 1; nth <= 4; ++nth) {
      const std::string label = std::string(fault.name) + " #" + std::to_string(nth);
      TempDir dir;
      const std::string root = dir.Join("rec"), data = dir.Join("data");
      for (const std::string& rel : recordings) {
        // Large enough for a copy of several chunks and a sampled fingerprint.
        WriteTestFile(base::JoinPath(root, rel), rel + std::string(600 * 1024, 'x'));
        ASSERT_TRUE(base::SetModTime(base::JoinPath(root, rel), std::time(nullptr) - 3600, 0).ok());
      }
      auto marker = Register(root, "Gravador");
      ASSERT_TRUE(marker.ok());
      FaultyFileSystem fs;
      auto opened = OpenStore(data, fs);
      ASSERT_TRUE(opened.ok());
      std::shared_ptr<Store> store = *opened;
      ASSERT_TRUE(store->Update([&](State& s) {
                           s.config.recorderOnly = true;
                           s.config.recorderId = marker->ID;
                           s.config.destination = "/destino";
                           return Error();
                         })
                      .ok());

      fs.FailNth(fault.call, nth, fault.errnum);
      ScanCache seen;
      ScanResult first = ScanQuick(base::Context::Background(), *store, root, seen, nullptr);
      if (fs.Failed() > 0 && fault.call != Call::kSyncDir) {
        // A flush of the folder after a move is best effort; every other failure stops the scan.
        EXPECT_TRUE(first.error) << label;
      }
      // Every kind of call is made at least once by a scan that stages.
      if (nth == 1) {
        EXPECT_EQ(fs.Failed(), 1) << label;
      }
      if (fs.Failed() == 0) {
        EXPECT_FALSE(first.error) << label << ": " << first.error.Message();
      }
      EXPECT_EQ(static_cast<int>(store->Snapshot().jobs.size()), first.staged) << label;
      expectEveryJobBacked(*store, data, label);
      EXPECT_EQ(leftovers(data), std::vector<std::string>{}) << label;
      EXPECT_EQ(leftovers(base::JoinPath(data, "blobs")), std::vector<std::string>{}) << label;

      // Once the disk behaves, the next scan brings in what the failed one missed.
      ScanResult second = ScanQuick(base::Context::Background(), *store, root, seen, nullptr);
      EXPECT_FALSE(second.error) << label << ": " << second.error.Message();
      EXPECT_EQ(store->Snapshot().jobs.size(), recordings.size()) << label;
      expectEveryJobBacked(*store, data, label);
    }
  }
}

TEST(FaultTest, FailedStateWriteChangesNeitherMemoryNorTheFile) {
  const Fault faults[] = {{Call::kOpen, EIO, "open EIO"},
                          {Call::kWrite, ENOSPC, "write ENOSPC"},
                          {Call::kSync, EIO, "flush EIO"},
                          {Call::kRename, EIO, "rename EIO"}};
  for (const Fault& fault : faults) {
    TempDir dir;
    FaultyFileSystem fs;
    auto opened = OpenStore(dir.path(), fs);
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<Store> store = *opened;
    const Job first = testjobs::Make("RECORDER/um.MP3", "um");
    ASSERT_TRUE(store->Update([&](State& s) {
                         s.jobs.push_back(first);
                         return Error();
                       })
                    .ok());
    const std::string before = base::ReadTestFile(dir.Join("state.json"));

    fs.FailNth(fault.call, 1, fault.errnum);
    Error err = store->Update([&](State& s) {
      s.jobs[0].attempts = 3;
      s.jobs.push_back(testjobs::Make("RECORDER/dois.MP3", "dois"));
      return Error();
    });
    EXPECT_TRUE(err.Has(fault.errnum)) << fault.name << ": " << err.Message();
    EXPECT_EQ(fs.Failed(), 1) << fault.name;
    const State now = store->Snapshot();
    ASSERT_EQ(now.jobs.size(), 1u) << fault.name;
    EXPECT_EQ(now.jobs[0].attempts, 0) << fault.name;
    EXPECT_EQ(base::ReadTestFile(dir.Join("state.json")), before) << fault.name;
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << fault.name;

    // The next transaction starts from the committed state, not from the failed one.
    ASSERT_TRUE(store->Update([&](State& s) {
                         s.jobs[0].error = "x";
                         return Error();
                       })
                    .ok());
    auto reopened = OpenStore(dir.path());
    ASSERT_TRUE(reopened.ok());
    ASSERT_EQ((*reopened)->Snapshot().jobs.size(), 1u) << fault.name;
    EXPECT_EQ((*reopened)->Snapshot().jobs[0].attempts, 0) << fault.name;
    EXPECT_EQ((*reopened)->Snapshot().jobs[0].error, "x") << fault.name;
  }
}

TEST(FaultTest, BackupCopyThatFailsLeavesNoMirrorAndNoTemporaryFile) {
  const Fault faults[] = {{Call::kWrite, ENOSPC, "write ENOSPC"},
                          {Call::kSync, EIO, "flush EIO"},
                          {Call::kSetModTime, EIO, "times EIO"},
                          {Call::kRenameNoReplace, EIO, "no-replace rename EIO"}};
  for (const Fault& fault : faults) {
    TempDir dir;
    const std::string source = dir.Join("rec/aula.MP3"), mirror = dir.Join("arquivo/Gravador/aula.MP3");
    WriteTestFile(source, std::string(300 * 1024, 'a'));
    FaultyFileSystem fs;
    fs.FailNth(fault.call, 1, fault.errnum);
    auto copied = copyPersonalFile(base::Context::Background(), source, mirror, dir.Join("versoes/aula.MP3"), fs);
    EXPECT_FALSE(copied.ok()) << fault.name;
    EXPECT_FALSE(base::Exists(mirror)) << fault.name;
    EXPECT_EQ(leftovers(base::DirName(mirror)), std::vector<std::string>{}) << fault.name;
  }
}

// A queue of pending local deliveries into `destino` under a data folder, on a file system that fails what a
// test tells it to, delivered by the real rclone.
// Each recording is its path on the recorder and its bytes.
using Recordings = std::vector<std::pair<std::string, std::string>>;
struct LocalDeliveries {
  explicit LocalDeliveries(const Recordings& recordings,
                           base::Clock& clock = base::RealClock()) {
    auto opened = OpenStore(dir.Join("data"), fs, clock);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().Message();
      return;
    }
    store = *opened;
    std::vector<Job> jobs;
    for (const auto& [path, content] : recordings) {
      jobs.push_back(testjobs::Make(path, content, kStatusPending, dest));
      WriteTestFile(store->Blob(jobs.back().sha256), content);
    }
    Error err = store->Update([&](State& s) {
      s.config.recorderOnly = true;
      s.jobs = jobs;
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    auto rclone = FindRclone();
    EXPECT_TRUE(rclone.ok()) << "rclone is needed for local deliveries";
    hub.Binary = rclone.ok() ? *rclone : "";
    hub.Dir = dir.Join("data");
    hub.LocalOnly = true;
  }
  QueueStep Deliver() { return ProcessOne(base::Context::Background(), *store, hub); }
  // The sorted names in a folder of the destination.
  std::vector<std::string> Listed(const std::string& folder) {
    std::vector<std::string> out;
    auto names = base::ReadDir(folder);
    EXPECT_TRUE(names.ok()) << folder;
    if (names.ok()) {
      for (const base::DirEntry& e : *names) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  const std::string dest = dir.Join("destino");
  FaultyFileSystem fs;
  std::shared_ptr<Store> store;
  Rclone hub;
};

// A local delivery copies to a hidden name beside the target and moves it onto the name only when the copy is
// flushed; the move, the flush of the folder and the removal of hidden copies all go through the store's file
// system. Whichever of them fails, the job does not count as delivered, and the next attempt on a healthy
// disk leaves exactly one whole copy and nothing hidden.
TEST(FaultTest, LocalDeliveryCountsOnlyACopyFlushedAndMovedIntoPlace) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;  // each fails the first call of its kind during the attempt
    bool leftOver;              // a hidden copy of an earlier, killed run lies in the target folder
  };
  const Case cases[] = {
      {"copy flush EIO", {{Call::kSync, EIO, "flush"}}, false},
      {"move EIO", {{Call::kRenameNoReplace, EIO, "move"}}, false},
      {"move ENOSPC and removal of the copy EIO",
       {{Call::kRenameNoReplace, ENOSPC, "move"}, {Call::kRemove, EIO, "removal"}},
       false},
      {"folder flush EIO", {{Call::kSyncDir, EIO, "folder flush"}}, false},
      {"folder flush EIO with a left-over", {{Call::kSyncDir, EIO, "folder flush"}}, true},
  };
  const std::string content = "gravação da aula inteira" + std::string(200 * 1024, 'g');
  for (const Case& c : cases) {
    base::FakeClock clock(base::Time::Now());
    LocalDeliveries q(Recordings{{"RECORDER/A/aula.MP3", content}}, clock);
    const std::string folder = q.dest + "/RECORDER/A";
    const Job job = q.store->Snapshot().jobs[0];
    if (c.leftOver) WriteTestFile(folder + "/.corvellan-part-antiga", "gravação");

    for (const Fault& f : c.faults) q.fs.FailNth(f.call, 1, f.errnum);
    QueueStep failed = q.Deliver();
    ASSERT_TRUE(failed.attempted) << c.name;
    EXPECT_EQ(q.fs.Failed(), static_cast<int>(c.faults.size())) << c.name;
    EXPECT_TRUE(failed.error) << c.name;
    Job after = q.store->Snapshot().jobs[0];
    EXPECT_EQ(after.status, kStatusPending) << c.name;
    EXPECT_EQ(after.attempts, 1) << c.name;
    EXPECT_NE(after.error, "") << c.name;
    EXPECT_TRUE(base::Exists(q.store->Blob(job.sha256))) << c.name;
    // Whatever stands under the recording's name is the whole recording.
    if (base::Exists(folder + "/aula.MP3")) {
      EXPECT_EQ(base::ReadTestFile(folder + "/aula.MP3"), content) << c.name;
    }

    // Once the back-off has passed, the next attempt on a healthy disk delivers.
    clock.Advance(3s);
    QueueStep healthy = q.Deliver();
    ASSERT_TRUE(healthy.attempted) << c.name;
    EXPECT_FALSE(healthy.error) << c.name << ": " << healthy.error.Message();
    Job done = q.store->Snapshot().jobs[0];
    EXPECT_EQ(done.status, kStatusUploaded) << c.name;
    EXPECT_EQ(done.remotePath, "RECORDER/A/aula.MP3") << c.name;
    EXPECT_EQ(q.Listed(folder), std::vector<std::string>{"aula.MP3"}) << c.name;
    EXPECT_EQ(base::ReadTestFile(folder + "/aula.MP3"), content) << c.name;
    EXPECT_FALSE(base::Exists(q.store->Blob(job.sha256))) << c.name;
  }
}

// A hidden copy of an earlier attempt that cannot be removed does not hold up the delivery: the recording is
// delivered beside it, and the next delivery into that folder sweeps it.
TEST(FaultTest, LeftOverThatCannotBeRemovedHoldsUpNoDelivery) {
  LocalDeliveries q(Recordings{{"RECORDER/A/aula1.MP3", "primeira aula"}, {"RECORDER/A/aula2.MP3", "segunda aula"}});
  const std::string folder = q.dest + "/RECORDER/A";
  WriteTestFile(folder + "/.corvellan-part-antiga", "gravação");

  q.fs.FailNth(Call::kRemove, 1, EACCES);
  QueueStep step = q.Deliver();
  ASSERT_TRUE(step.attempted);
  EXPECT_EQ(q.fs.Failed(), 1);
  EXPECT_FALSE(step.error) << step.error.Message();
  EXPECT_EQ(base::ReadTestFile(folder + "/aula1.MP3"), "primeira aula");
  EXPECT_TRUE(base::Exists(folder + "/.corvellan-part-antiga"));

  step = q.Deliver();
  ASSERT_TRUE(step.attempted);
  EXPECT_FALSE(step.error) << step.error.Message();
  EXPECT_EQ(q.Listed(folder), (std::vector<std::string>{"aula1.MP3", "aula2.MP3"}));
  for (const Job& job : q.store->Snapshot().jobs) EXPECT_EQ(job.status, kStatusUploaded) << job.path;
}

// Some file systems (certain network and shared folders) cannot flush a folder at all and answer that the
// call does not apply. There the copy, flushed and moved onto its name, is as safe as that folder allows: the
// delivery counts at once instead of failing every first attempt (and every one-shot run).
TEST(FaultTest, LocalDeliveryCountsWhereFoldersCannotBeFlushed) {
  for (int errnum : {EINVAL, ENOTSUP, ENOSYS}) {
    LocalDeliveries q(Recordings{{"RECORDER/A/aula.MP3", "gravação da aula"}});
    q.fs.FailNth(Call::kSyncDir, 1, errnum);
    QueueStep step = q.Deliver();
    ASSERT_TRUE(step.attempted) << errnum;
    EXPECT_EQ(q.fs.Failed(), 1) << errnum;
    EXPECT_FALSE(step.error) << errnum << ": " << step.error.Message();
    Job done = q.store->Snapshot().jobs[0];
    EXPECT_EQ(done.status, kStatusUploaded) << errnum;
    EXPECT_EQ(done.attempts, 0) << errnum;
    EXPECT_EQ(base::ReadTestFile(q.dest + "/RECORDER/A/aula.MP3"), "gravação da aula") << errnum;
  }
}

}  // namespace
}  // namespace corvellan::syncer
