// Blob clean-up, the borrowed computer and the personal archive.
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/store.h"
#include "internal/syncer/testing/jobs.h"

namespace corvellan::syncer {
namespace {

using base::ReadTestFile;
using base::TempDir;
using base::WriteTestFile;

// The registered recorder's id, 48 characters long like a RandomID; it is set in every fixture and
// read back from recorder.json and from a reopened store.
const std::string kRecorderId(48, 'b');

// Jobs are pending unless a status is given, so a completed job is always spelled out at the call.
Job makeJob(const std::string& path, const std::string& content, std::string_view status = kStatusPending) {
  return testjobs::Make(path, content, status);
}

// A data directory with a registered recorder and the given jobs, each with its blob on disk.
struct Fixture {
  TempDir dir;
  std::shared_ptr<Store> store;

  // The blobs are written after OpenStore, so to the store they are blobs this run created, and
  // before the Update that names them, the same order a staging follows (blob in place, then job
  // saved). SetBorrowed runs last, so the borrowed form of state.json is written from the full
  // queue.
  explicit Fixture(std::vector<std::pair<Job, std::string>> jobs, bool borrowed = false) {
    store = *OpenStore(dir.path());
    for (auto& [job, content] : jobs) WriteTestFile(store->Blob(job.sha256), content);
    // recorderOnly with a recorderId limits the scope to the RECORDER folder; returning an empty
    // Error() lets the transaction commit.
    EXPECT_TRUE(store->Update([&](State& s) {
                       s.config.recorderOnly = true;
                       s.config.recorderId = kRecorderId;
                       s.config.destination = "/dest";
                       for (auto& entry : jobs) s.jobs.push_back(entry.first);
                       return Error();
                     })
                    .ok());
    EXPECT_TRUE(store->SetBorrowed(borrowed).ok());
  }
  // Names are relative to the data directory, such as "blobs/x" or "state.json".
  bool has(const std::string& name) const { return base::Exists(dir.Join(name)); }
};

// done1 and done2 share the content "same", so they share one blob that no pending job needs and
// that goes. "shared" is needed by the pending job d, so BlobNeeded keeps it, even though job c is
// delivered.
TEST(CleanUploadedTest, KeepsBlobsThatUnfinishedJobsNeed) {
  Job done1 = makeJob("RECORDER/a.mp3", "same", kStatusUploaded);
  Job done2 = makeJob("RECORDER/b.mp3", "same", kStatusRemoved);
  Job shared = makeJob("RECORDER/c.mp3", "shared", kStatusUploaded);
  Job pending = makeJob("RECORDER/d.mp3", "shared");
  Fixture f({{done1, "same"}, {done2, "same"}, {shared, "shared"}, {pending, "shared"}});
  // Before the clean-up, completed jobs still have blobs on disk, which is what makes a clean-up
  // pending.
  EXPECT_TRUE(f.store->CleanupPending());
  ASSERT_TRUE(f.store->CleanUploaded().ok());
  EXPECT_FALSE(base::Exists(f.store->Blob(done1.sha256)));
  EXPECT_TRUE(base::Exists(f.store->Blob(pending.sha256)));
  // The delivered job that shares its content with a pending one still has a blob on disk.
  EXPECT_TRUE(f.store->CleanupPending());
  EXPECT_EQ(f.store->Snapshot().jobs.size(), 4u);  // a trusted computer keeps its history
}

// CleanupPending needs a completed job (uploaded or removed) whose blob exists: a queue with only
// pending work, or an empty one, reports nothing to clean.
TEST(CleanUploadedTest, CleanupPendingOnlyForCompletedJobsWithBlobs) {
  Fixture pendingOnly({{makeJob("RECORDER/a.mp3", "a"), "a"}});
  EXPECT_FALSE(pendingOnly.store->CleanupPending());
  Fixture removed({{makeJob("RECORDER/a.mp3", "a", kStatusRemoved), "a"}});
  EXPECT_TRUE(removed.store->CleanupPending());
  Fixture empty({});
  EXPECT_FALSE(empty.store->CleanupPending());
}

// On a borrowed computer the written state.json drops a completed job once its blob is gone, while
// the in-memory queue keeps both jobs; the file is checked only for each path's text.
TEST(BorrowedTest, StateFileLeavesOutFinishedJobsWithoutBlobs) {
  Job done = makeJob("RECORDER/a.mp3", "a", kStatusUploaded);
  Job pending = makeJob("RECORDER/b.mp3", "b");
  Fixture f({{done, "a"}, {pending, "b"}}, /*borrowed=*/true);
  ASSERT_TRUE(f.store->CleanUploaded().ok());
  std::string text = ReadTestFile(f.dir.Join("state.json"));
  EXPECT_EQ(text.find("RECORDER/a.mp3"), std::string::npos);
  EXPECT_NE(text.find("RECORDER/b.mp3"), std::string::npos);
  EXPECT_EQ(f.store->Snapshot().jobs.size(), 2u);  // memory keeps every job
}

// One pending job is enough to keep the queue file, the panel file and the blob folder, so a later
// run can still deliver it.
TEST(BorrowedTest, CloseWithPendingWorkRemovesNothing) {
  Fixture f({{makeJob("RECORDER/a.mp3", "a"), "a"}}, true);
  WriteTestFile(f.dir.Join("panel.url"), "http://127.0.0.1:43187/");
  ASSERT_TRUE(f.store->CloseBorrowed().ok());
  EXPECT_TRUE(f.has("state.json"));
  EXPECT_TRUE(f.has("panel.url"));
  EXPECT_TRUE(f.has("blobs"));
}

// With nothing left to do, the close removes the queue, the panel file and the blobs and leaves
// only recorder.json. Its fields follow Config's declaration order, and a reopened store takes the
// registration from it with an empty queue.
TEST(BorrowedTest, CloseWithEverythingDeliveredLeavesOnlyTheRegistration) {
  Job done = makeJob("RECORDER/a.mp3", "a", kStatusUploaded);
  Fixture f({{done, "a"}}, true);
  WriteTestFile(f.dir.Join("panel.url"), "http://127.0.0.1:43187/");
  ASSERT_TRUE(f.store->CloseBorrowed().ok());
  EXPECT_FALSE(f.has("state.json"));
  EXPECT_FALSE(f.has("panel.url"));
  EXPECT_FALSE(f.has("blobs"));
  ASSERT_TRUE(f.has("recorder.json"));
  EXPECT_EQ(ReadTestFile(f.dir.Join("recorder.json")),
            R"({"recorderOnly":true,"recorderId":")" + kRecorderId +
                R"(","recorderName":"","lastRoot":"","destination":"/dest"})");

  auto reopened = OpenStore(f.dir.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->Snapshot().config.recorderId, kRecorderId);
  EXPECT_TRUE((*reopened)->Snapshot().jobs.empty());
}

// A file in blobs that is not a blob, such as a partial copy, stays and keeps the folder, while
// state.json still goes because nothing is pending.
TEST(BorrowedTest, StrayFileKeepsTheBlobFolder) {
  Fixture f({{makeJob("RECORDER/a.mp3", "a", kStatusUploaded), "a"}}, true);
  WriteTestFile(f.dir.Join("blobs/.part-123"), "partial");
  ASSERT_TRUE(f.store->CloseBorrowed().ok());
  EXPECT_TRUE(f.has("blobs/.part-123"));
  EXPECT_FALSE(f.has("state.json"));
}

// A pending job outside RECORDER keeps state.json and the panel file, while the delivered job's
// blob is still removed.
TEST(BorrowedTest, CloseWithJobOutsideRecorderKeepsState) {
  Job outside = makeJob("MUSIC/a.mp3", "a");
  Job done = makeJob("RECORDER/b.mp3", "b", kStatusUploaded);
  Fixture f({{outside, "a"}, {done, "b"}}, true);
  WriteTestFile(f.dir.Join("panel.url"), "x");
  ASSERT_TRUE(f.store->CloseBorrowed().ok());
  EXPECT_FALSE(base::Exists(f.store->Blob(done.sha256)));
  EXPECT_TRUE(f.has("state.json"));
  EXPECT_TRUE(f.has("panel.url"));
}

// In every case the orphan is written after the open, so it is this run's leftover: a borrowed
// close removes it whatever else stays, and a trusted computer keeps it.
TEST(BorrowedTest, CloseRemovesBlobsThatNoJobNames) {
  // A crash between a blob's move into place and its job leaves a copy of a recording that no job names.
  const std::string orphan = base::Sha256Hex("sem tarefa");
  Job done = makeJob("RECORDER/a.mp3", "a", kStatusUploaded);
  Job pending = makeJob("RECORDER/b.mp3", "b");
  Job outside = makeJob("MUSIC/c.mp3", "c");
  // An upper-case spelling of a job's content name, used below to show that a blob still counts as
  // named when its name differs only in letter case.
  std::string upperNamed = makeJob("RECORDER/d.mp3", "d").sha256;
  for (char& c : upperNamed) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::vector<std::pair<Job, std::string>> jobs;
    bool borrowed;
    std::vector<std::string> blobsAfter;  // sorted; a missing folder counts as empty
  } cases[] = {
      {"everything delivered", {{done, "a"}}, true, {}},
      {"work pending", {{done, "a"}, {pending, "b"}}, true, {done.sha256, pending.sha256}},
      {"a job outside RECORDER", {{outside, "c"}}, true, {outside.sha256}},
      {"a trusted computer", {{done, "a"}}, false, {done.sha256, orphan}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.jobs, c.borrowed);
    WriteTestFile(f.store->Blob(orphan), "sem tarefa");
    ASSERT_TRUE(f.store->CloseBorrowed().ok());
    std::vector<std::string> left;
    // When the close removed the folder, ReadDir fails and `left` stays empty, which matches an
    // expected empty list.
    if (auto entries = base::ReadDir(f.dir.Join("blobs")); entries.ok()) {
      for (auto& e : *entries) left.push_back(e.name);
    }
    // Both lists are sorted because the listing order of a folder is not fixed.
    std::sort(left.begin(), left.end());
    std::sort(c.blobsAfter.begin(), c.blobsAfter.end());
    EXPECT_EQ(left, c.blobsAfter);
  }

  // A job's blob is found in either letter case of its name, and other leftovers stay for the start-up
  // clean-up.
  Job upper = makeJob("RECORDER/d.mp3", "d");
  // The job names its blob in upper case; the fixture writes the file under that upper-case name.
  upper.sha256 = upperNamed;
  Fixture f({{upper, "d"}}, true);
  // This lower-case name belongs to the same job regardless of case, so it counts as named and
  // stays, although it was written after the open.
  WriteTestFile(f.dir.Join("blobs/" + base::Sha256Hex("d")), "d");
  // Not a blob name, so the close leaves it for the start-up clean-up.
  WriteTestFile(f.dir.Join("blobs/.part-1"), "parte");
  ASSERT_TRUE(f.store->CloseBorrowed().ok());
  EXPECT_TRUE(f.has("blobs/" + upperNamed));
  EXPECT_TRUE(f.has("blobs/" + base::Sha256Hex("d")));
  EXPECT_TRUE(f.has("blobs/.part-1"));
}

// A blob that no job names may be the only copy of a recording whose job the queue file lost (the recorder
// may have been cleared since). The close removes it only when a staging cut short between the blob's move
// into place and its job's save left it: a blob that was not there when the store opened, or one written
// after the queue file's last change before this run (but not after the open, which only a clock put back
// since can give).
TEST(BorrowedTest, CloseRemovesAnUnnamedBlobOnlyWhenAStagingLeftIt) {
  // The queue naming one pending job; when a case's queue file is this text, that job's blob is
  // written too and must survive the close.
  Job pending = makeJob("RECORDER/a.mp3", "a");
  State withJob;
  withJob.config.recorderId = kRecorderId;
  withJob.config.destination = "/dest";
  withJob.jobs = {pending};
  // Nanoseconds per second: times here are whole nanoseconds, split into (seconds, nanoseconds)
  // when set.
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    const char* name;
    std::optional<std::string> queueFile;  // state.json when the store opens
    bool beforeOpen;                       // the unnamed blobs are written before the store opens, else after
    // Before the open: how long before the queue file's last change (or, without one, before now) they are
    // dated, in nanoseconds; negative: after it.
    int64_t age;
    // How many unnamed blobs are written; the case with 2 checks the plural form of the report.
    int blobs;
    bool stay;
  } cases[] = {
      {"older than the queue file", encodeState(withJob), true, 3600 * kSecond, 1, true},
      {"newer than the queue file: the staging of a crashed run", encodeState(withJob), true, -1, 1, false},
      {"dated after the open: a clock put back since", encodeState(withJob), true, -3600 * kSecond, 1, true},
      {"left by this run's staging", encodeState(withJob), false, 0, 1, false},
      {"the queue file lost its jobs", R"({"version":1,"jobs":[]})", true, 60 * kSecond, 2, true},
      {"the queue file is an empty object", "{}", true, 60 * kSecond, 1, true},
      {"the queue file is null", "null", true, 60 * kSecond, 1, true},
      {"the queue file's jobs are null", R"({"version":1,"jobs":null})", true, 60 * kSecond, 1, true},
      {"no queue file, a blob there at start", std::nullopt, true, 60 * kSecond, 1, true},
      {"no queue file, a blob written by this run", std::nullopt, false, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only the full queue file names the pending job; the other files leave every blob unnamed.
    const bool named = c.queueFile == encodeState(withJob);
    if (named) WriteTestFile(dir.Join("blobs/" + pending.sha256), "a");
    std::vector<std::string> names;
    auto writeBlobs = [&] {
      for (int i = 0; i < c.blobs; ++i) {
        const std::string content = "a única cópia " + std::to_string(i);
        names.push_back(base::Sha256Hex(content));
        WriteTestFile(dir.Join("blobs/" + names.back()), content);
      }
    };
    if (c.beforeOpen) writeBlobs();
    // Without a queue file the blobs are dated against now; with one, against state.json's change
    // time, read after the write so it is the file's last change.
    int64_t reference = ::time(nullptr) * kSecond;
    if (c.queueFile) {
      WriteTestFile(dir.Join("state.json"), *c.queueFile);
      auto info = base::Stat(dir.Join("state.json"));
      ASSERT_TRUE(info.ok());
      reference = info->ctimeSec * kSecond + info->ctimeNsec;
    }
    for (const std::string& name : names) {
      // For example, an age of -1 dates the blob 1 ns after the queue file's change and before the
      // open: the leftover of a crashed staging, which goes. An age of -3600 s puts it after the
      // open, which only a clock put back can give, so it stays.
      const int64_t written = reference - c.age;
      ASSERT_TRUE(base::SetModTime(dir.Join("blobs/" + name), written / kSecond, written % kSecond).ok());
    }
    auto opened = OpenStore(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    std::shared_ptr<Store> store = *opened;
    ASSERT_TRUE(store->SetBorrowed(true).ok());
    // Blobs written after the open were not in the directory at open, so they are this run's,
    // whatever their date.
    if (!c.beforeOpen) writeBlobs();

    // Stays empty for the cases whose blobs go, where KeptBlobs reports nothing; otherwise it is
    // the singular or the plural message naming the blob folder.
    std::string expected;
    if (c.stay && c.blobs == 1) {
      expected = "1 cópia local sem entrada na fila foi mantida em " + dir.Join("blobs") +
                 "; preserve-a antes de recuperar";
    } else if (c.stay) {
      expected = std::to_string(c.blobs) + " cópias locais sem entrada na fila foram mantidas em " +
                 dir.Join("blobs") + "; preserve-as antes de recuperar";
    }
    EXPECT_EQ(store->KeptBlobs().Message(), expected);
    ASSERT_TRUE(store->CloseBorrowed().ok());
    // Each unnamed blob survives the close exactly when its case expects it to stay.
    for (const std::string& name : names) EXPECT_EQ(base::Exists(dir.Join("blobs/" + name)), c.stay) << name;
    if (named) {
      EXPECT_TRUE(base::Exists(dir.Join("blobs/" + pending.sha256)));
    }
    // Asked again after the close, KeptBlobs gives the same report, because the close removes none
    // of the blobs it reported as kept.
    EXPECT_EQ(store->KeptBlobs().Message(), expected);
  }
}

// An empty transaction still writes state.json; with no recorder registered, turning borrowed on
// removes that file and writes no recorder.json.
TEST(BorrowedTest, WithoutRecorderNoRegistrationIsWritten) {
  TempDir dir;
  auto store = *OpenStore(dir.path());
  ASSERT_TRUE(store->Update([](State&) { return Error(); }).ok());
  ASSERT_TRUE(base::Exists(dir.Join("state.json")));
  ASSERT_TRUE(store->SetBorrowed(true).ok());
  EXPECT_FALSE(base::Exists(dir.Join("state.json")));
  EXPECT_FALSE(base::Exists(dir.Join("recorder.json")));
}

// The comparison is by path elements, not by text: "/a/bc" is not inside "/a/b". "..x" is an
// ordinary name, so "/a/..x" lies inside "/a". "/a/" and "/a/./b/" overlap, while a relative path
// never overlaps an absolute one.
TEST(OverlapTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b", "/a/b/c", true}, {"/a/b/c", "/a/b", true}, {"/a/b", "/a/c", false},
      {"/a/b", "/a/bc", false}, {"/a", "/a/..x", true},  {"/a/", "/a/./b/", true},  {"a/b", "/a/b", false},
      {"/", "/anything", true}, {"rel", "rel/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

// The data folder, a folder inside it, its parent, lastRoot and the RECORDER folder under lastRoot
// are each refused with the separation message, and a refusal leaves no archive set.
TEST(PersonalArchiveTest, MustStaySeparateFromQueueAndRecorder) {
  TempDir dir, other;
  auto store = *OpenStore(dir.Join("data"));
  ASSERT_TRUE(store->Update([&](State& s) {
                     s.config.lastRoot = other.Join("recorder");
                     return Error();
                   })
                  .ok());
  const std::string separation = "a biblioteca pessoal precisa ficar separada do gravador e da fila";
  for (const std::string& bad : {dir.Join("data"), dir.Join("data/inside"), dir.path(), other.Join("recorder"),
                                 other.Join("recorder/RECORDER")}) {
    EXPECT_EQ(store->SetPersonalArchive(bad).Message(), separation) << bad;
  }
  EXPECT_EQ(store->PersonalArchive(), "");
  // An accepted folder is stored as plain text in personal-backup.json and is created with mode
  // 0700.
  ASSERT_TRUE(store->SetPersonalArchive(other.Join("Music/Corvellan")).ok());
  EXPECT_EQ(store->PersonalArchive(), other.Join("Music/Corvellan"));
  EXPECT_EQ(ReadTestFile(dir.Join("data/personal-backup.json")), other.Join("Music/Corvellan"));
  EXPECT_EQ(base::Stat(other.Join("Music/Corvellan"))->mode & 07777, 0700u);

  auto reopened = *OpenStore(dir.Join("data"));
  ASSERT_TRUE(reopened->RestorePersonalArchive().ok());
  EXPECT_EQ(reopened->PersonalArchive(), other.Join("Music/Corvellan"));

  // A setting edited by hand to point inside the data folder is refused on restore with the same
  // message.
  WriteTestFile(dir.Join("data/personal-backup.json"), dir.Join("data/sub"));
  EXPECT_EQ(reopened->RestorePersonalArchive().Message(), separation);
}

TEST(PersonalArchiveTest, PathWithNulByteIsRefused) {
  // Every system call stops at the NUL, so "<data>\0/x" would be checked as one folder and used as another.
  TempDir dir, other;
  auto store = *OpenStore(dir.Join("data"));
  const std::string separation = "a biblioteca pessoal precisa ficar separada do gravador e da fila";
  // The second value lies outside the data folder and is refused for its NUL byte alone.
  for (const std::string& bad : {dir.Join("data") + std::string(1, '\0') + "/x",
                                 other.Join("ok") + std::string(1, '\0') + "tail"}) {
    EXPECT_EQ(store->SetPersonalArchive(bad).Message(), separation);
    // The same text stored in the setting's file, as the next start reads it.
    WriteTestFile(dir.Join("data/personal-backup.json"), bad);
    EXPECT_EQ(store->RestorePersonalArchive().Message(), separation);
    // A refused restore leaves the setting's file as it was.
    EXPECT_EQ(ReadTestFile(dir.Join("data/personal-backup.json")), bad);
  }
  EXPECT_EQ(store->PersonalArchive(), "");
  // Nothing is created at the paths the text would name if it were cut at the NUL.
  EXPECT_FALSE(base::Exists(dir.Join("data/x")));
  EXPECT_FALSE(base::Exists(other.Join("ok")));

  Job job = makeJob("RECORDER/a.mp3", "a", kStatusUploaded);
  WriteTestFile(store->Blob(job.sha256), "a");
  ASSERT_TRUE(store->SetPersonalArchive(other.Join("arquivo")).ok());
  // The archive path of RetainPersonal is checked for a NUL byte too, after a valid archive is
  // set.
  EXPECT_EQ(store->RetainPersonal("Shiurim/a.mp3" + std::string(1, '\0') + "x", job).Message(),
            "caminho da cópia pessoal inválido");
}

// On a borrowed computer the archive cannot be set, and a stored setting restores without error
// but leaves no archive.
TEST(PersonalArchiveTest, RefusedOnBorrowedComputer) {
  TempDir dir, other;
  auto store = *OpenStore(dir.path());
  ASSERT_TRUE(store->SetBorrowed(true).ok());
  EXPECT_EQ(store->SetPersonalArchive(other.path()).Message(),
            "cópia permanente só pode ser ativada no computador pessoal");
  WriteTestFile(dir.Join("personal-backup.json"), other.path());
  EXPECT_TRUE(store->RestorePersonalArchive().ok());
  EXPECT_EQ(store->PersonalArchive(), "");
}

TEST(RetainPersonalTest, CopiesVerifiesAndNeverReplaces) {
  Job job = makeJob("RECORDER/a.mp3", "conteúdo da aula", kStatusUploaded);
  Fixture f({{job, "conteúdo da aula"}});
  TempDir archive;
  ASSERT_TRUE(f.store->SetPersonalArchive(archive.path()).ok());

  // The first call copies the blob's content to the named path inside the archive.
  ASSERT_TRUE(f.store->RetainPersonal("Shiurim/a.mp3", job).ok());
  EXPECT_EQ(ReadTestFile(archive.Join("Shiurim/a.mp3")), "conteúdo da aula");
  // The same recording already there: nothing to do.
  EXPECT_TRUE(f.store->RetainPersonal("Shiurim/a.mp3", job).ok());

  WriteTestFile(archive.Join("Shiurim/b.mp3"), "outra coisa");
  // A different file already at the target is kept, and the call reports that it was preserved.
  EXPECT_EQ(f.store->RetainPersonal("Shiurim/b.mp3", job).Message(),
            "já existe um arquivo diferente na pasta pessoal; ele foi preservado");
  EXPECT_EQ(ReadTestFile(archive.Join("Shiurim/b.mp3")), "outra coisa");

  // A name that climbs out of the archive and a job outside RECORDER are refused with their own
  // messages.
  EXPECT_EQ(f.store->RetainPersonal("../escape.mp3", job).Message(), "caminho da cópia pessoal inválido");
  Job outside = makeJob("MUSIC/a.mp3", "x");
  EXPECT_EQ(f.store->RetainPersonal("x.mp3", outside).Message(), "arquivo fora de RECORDER; cópia pessoal bloqueada");

  auto listing = base::ReadDir(archive.Join("Shiurim"));
  // Only a.mp3 and b.mp3 remain, so no copy left a temporary file behind.
  EXPECT_EQ(listing->size(), 2u);  // no temporary copy left behind
}

}  // namespace
}  // namespace corvellan::syncer
