/*
 * Runs staging end to end against a real store in a temporary folder: fingerprints, first copies,
 * recognition of known recordings, and recovery from changed sources, damaged blobs and failed
 * state writes. The fixture opens a store under dir/data and saves its config into the state. It
 * writes recordings under dir/rec with a fixed modification time, so fingerprints and file dates
 * can be reproduced. Tests see how much of a source was read through the process-wide read hook,
 * and judge results by store snapshots and the blob folder listing.
 */
#include "internal/syncer/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/tags.h"

namespace corvellan::syncer {
namespace {

using base::ReadTestFile;
using base::TempDir;
using base::WriteTestFile;

// A fixed, long past modification time, so that no test depends on the clock.
constexpr int64_t kMtimeSec = 1700000000;
constexpr int64_t kMtimeNsec = 123456789;

std::string bytes(size_t size, uint32_t seed) { return base::TestBytes(size, seed); }

// Formats a time the way each job's fileDate is expected to read, year-month-day in the local
// zone, so the expectation follows the machine's time zone just as the staged job does.
std::string localDate(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buffer[16];
  strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenStore(dir.Join("data"));
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store = *opened;
    config.recorderOnly = true;
    // The config is kept here and also written into the state, because stageFile passes this copy
    // to stageAndRecord on each call.
    config.recorderId = std::string(48, 'a');
    config.destination = "/destino";
    ASSERT_TRUE(store->Update([&](State& s) {
      s.config = config;
      return Error();
    }).ok());
  }

  // The hook lives in staging.cpp for the whole process; resetting it keeps a finished test's
  // lambda, which holds references to that test's locals, from running in the next test.
  void TearDown() override { SetReadHookForTesting(nullptr); }

  // Writes a recording under the recorder folder with the fixed modification time; returns its full path.
  std::string recording(const std::string& rel, const std::string& content) {
    std::string path = dir.Join("rec/" + rel);
    WriteTestFile(path, content);
    EXPECT_TRUE(base::SetModTime(path, kMtimeSec, kMtimeNsec).ok());
    return path;
  }

  Result<bool> stageFile(const std::string& rel, bool thorough = false) {
    const std::string path = dir.Join("rec/" + rel);
    // The fingerprint is computed afresh on each call, so a modification time changed between
    // calls reaches knownRecording as a fingerprint mismatch.
    auto fingerprint = sampleFingerprint(base::Context::Background(), path);
    if (!fingerprint.ok()) return fingerprint.error();
    return stageAndRecord(base::Context::Background(), *store, path, rel, config, *fingerprint, thorough);
  }

  std::vector<std::string> blobFolder() {
    std::vector<std::string> names;
    auto list = base::ReadDir(dir.Join("data/blobs"));
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (auto& e : *list) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Counts the long reads of recorder files by kind.
  void countReads() {
    reads.clear();
    // Counting per step lets a test tell recognition by fingerprint (no kCopy and no kFullHash)
    // apart from a full hash or a new copy.
    SetReadHookForTesting([this](ReadStep step, const std::string&, int64_t) { ++reads[step]; });
  }

  TempDir dir;
  std::shared_ptr<Store> store;
  Config config;
  std::map<ReadStep, int> reads;
};

TEST_F(StagingTest, FingerprintCoversTheWholeFileOrThreeSamples) {
  struct Case {
    size_t size;
    std::vector<size_t> offsets;  // empty: the whole file
    int64_t sec, nsec;
    std::string nanos;
  };
  // 98304 is exactly 3 * 32768, the largest size still hashed whole. At 98305 the samples start at
  // 0, 98305/2 - 16384 = 32768 and 98305 - 32768 = 65537. At 1000001 they start at 0, 500000 -
  // 16384 = 483616 and 1000001 - 32768 = 967233.
  const Case cases[] = {
      {0, {}, kMtimeSec, kMtimeNsec, "1700000000123456789"},
      {98304, {}, kMtimeSec, 0, "1700000000000000000"},
      {98305, {0, 32768, 65537}, kMtimeSec, kMtimeNsec, "1700000000123456789"},
      {1000001, {0, 483616, 967233}, -1, 500000000, "-500000000"},
      // Past 2262 the nanoseconds no longer fit: they wrap around, as two's complement arithmetic gives.
      {1000, {}, 10000000000, 5, "-8446744073709551611"},
  };
  // The time part is seconds times 10^9 plus nanoseconds: -1 s plus 500000000 ns gives -500000000.
  // 10000000000 s is 10^19 ns, which exceeds int64, and 10^19 + 5 - 2^64 = -8446744073709551611.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = bytes(c.size, 7);
    const std::string path = dir.Join("rec/f.mp3");
    WriteTestFile(path, data);
    ASSERT_TRUE(base::SetModTime(path, c.sec, c.nsec).ok());
    std::string hashed;
    if (c.offsets.empty()) hashed = data;
    // The expected digest input is the sampled 32768-byte windows joined in file order, which is
    // the order in which sha.Update receives them.
    for (size_t offset : c.offsets) hashed += data.substr(offset, 32768);

    auto fingerprint = sampleFingerprint(base::Context::Background(), path);
    ASSERT_TRUE(fingerprint.ok()) << fingerprint.error().Message();
    EXPECT_EQ(*fingerprint, std::to_string(c.size) + ":" + c.nanos + ":" + base::Sha256Hex(hashed));
  }
}

TEST_F(StagingTest, FingerprintNoticesAFileChangedWhileRead) {
  struct Case {
    const char* name;
    size_t size;
    std::function<void(const std::string& path)> change;
    std::string want;  // a prefix of the error
    bool changedTag;
  };
  // The hook fires after the open file was statted and before any data is read, so each change
  // falls between that stat and the reads. Cutting the 200000-byte file to 150000 puts its end
  // sample, at 167232, past the new end, so the untagged end-of-file error comes first. The
  // 50000-byte file is read whole and simply yields fewer bytes, so the stat afterwards reports
  // the change.
  const Case cases[] = {
      {"large file truncated", 200000, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 150000), 0); },
       "read ", false},
      {"small file truncated", 50000, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 40000), 0); },
       "arquivo mudou durante a leitura", true},
      {"file replaced", 200000,
       [this](const std::string& p) {
         // The replacement has the same size and modification time and is renamed over the path.
         // The open descriptor keeps reading the old file, so the change must show in the stat
         // compared after the read.
         WriteTestFile(dir.Join("other"), bytes(200000, 9));
         ASSERT_TRUE(base::SetModTime(dir.Join("other"), kMtimeSec, kMtimeNsec).ok());
         ASSERT_TRUE(base::Rename(dir.Join("other"), p).ok());
       },
       "arquivo mudou durante a leitura", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = recording("RECORDER/f.mp3", bytes(c.size, 3));
    SetReadHookForTesting([&](ReadStep step, const std::string&, int64_t) {
      if (step == ReadStep::kFingerprint) c.change(path);
    });
    auto fingerprint = sampleFingerprint(base::Context::Background(), path);
    SetReadHookForTesting(nullptr);
    ASSERT_FALSE(fingerprint.ok());
    // rfind(want, 0) == 0 checks that the message begins with want; the tagged cases must also
    // match it exactly.
    EXPECT_EQ(fingerprint.error().Message().rfind(c.want, 0), 0u) << fingerprint.error().Message();
    EXPECT_EQ(fingerprint.error().Has(kFileChanged), c.changedTag);
    if (c.changedTag) {
      EXPECT_EQ(fingerprint.error().Message(), c.want);
    }
  }
}

TEST_F(StagingTest, NewRecordingBecomesAVerifiedBlobAndAPendingJob) {
  const std::string content = bytes(700000, 1);  // several chunks of the copy
  const std::string path = recording("RECORDER/FOLDER_A/aula 1.mp3", content);
  auto fingerprint = sampleFingerprint(base::Context::Background(), path);
  ASSERT_TRUE(fingerprint.ok());

  auto staged = stageAndRecord(base::Context::Background(), *store, path, "RECORDER/FOLDER_A/aula 1.mp3", config,
                               *fingerprint, false);
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_TRUE(*staged);

  State state = store->Snapshot();
  ASSERT_EQ(state.jobs.size(), 1u);
  const Job& job = state.jobs[0];
  const std::string sha = base::Sha256Hex(content);
  EXPECT_EQ(job.recorderId, config.recorderId);
  EXPECT_EQ(job.sourceFingerprint, *fingerprint);
  // Builds jobID's input by hand: recorder ID, relative path, content SHA-256 and destination,
  // joined by zero bytes.
  EXPECT_EQ(job.id, base::Sha256Hex(config.recorderId + '\0' + "RECORDER/FOLDER_A/aula 1.mp3" + '\0' + sha + '\0' +
                                    "/destino"));
  EXPECT_EQ(job.path, "RECORDER/FOLDER_A/aula 1.mp3");
  EXPECT_EQ(job.sha256, sha);
  EXPECT_EQ(job.md5, base::Md5Hex(content));
  EXPECT_EQ(job.size, 700000);
  EXPECT_EQ(job.fileDate, localDate(kMtimeSec));
  EXPECT_EQ(job.destination, "/destino");
  EXPECT_EQ(job.status, kStatusPending);
  EXPECT_TRUE(job.remotePath.empty());
  EXPECT_EQ(job.attempts, 0);
  EXPECT_TRUE(job.nextAttempt.IsZero());

  EXPECT_EQ(blobFolder(), std::vector<std::string>{sha});
  EXPECT_EQ(ReadTestFile(store->Blob(sha)), content);
  // stage sets 0600 on the temporary copy before the rename, and the blob keeps that mode.
  EXPECT_EQ(base::Stat(store->Blob(sha))->mode & 07777, 0600u);
  // The recording itself is untouched.
  EXPECT_EQ(ReadTestFile(path), content);
  EXPECT_EQ(base::Stat(path)->mtimeSec, kMtimeSec);
  EXPECT_EQ(base::Stat(path)->mtimeNsec, kMtimeNsec);

  // Known now: recognised by its fingerprint and its blob, not copied again.
  countReads();
  // Same fingerprint, same recorder ID and a blob that verifies: knownRecording returns true
  // before any long read, so neither a copy step nor a full-hash step is counted.
  auto again = stageAndRecord(base::Context::Background(), *store, path, "RECORDER/FOLDER_A/aula 1.mp3", config,
                              *fingerprint, false);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(reads[ReadStep::kCopy] + reads[ReadStep::kFullHash], 0);
  EXPECT_EQ(store->Snapshot().jobs.size(), 1u);
}

TEST_F(StagingTest, SourceChangedDuringTheCopyLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"appended",
       [](const std::string& p) {
         // Appending and then restoring the modification time leaves size as the only difference;
         // stage sees it through copied and after->size compared against before->size.
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
         ASSERT_TRUE(base::SetModTime(p, kMtimeSec, kMtimeNsec).ok());  // only the size tells
       }},
      {"touched", [](const std::string& p) { ASSERT_TRUE(base::SetModTime(p, kMtimeSec + 5, 0).ok()); }},
      {"replaced",
       [this](const std::string& p) {
         // A file of equal size and time renamed over the path: the copy goes on reading the
         // original through its descriptor, and the identity comparison in stage reports the swap.
         WriteTestFile(dir.Join("other"), bytes(600000, 2));
         ASSERT_TRUE(base::SetModTime(dir.Join("other"), kMtimeSec, kMtimeNsec).ok());
         ASSERT_TRUE(base::Rename(dir.Join("other"), p).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = bytes(600000, 2);
    const std::string path = recording("RECORDER/a.mp3", content);
    auto fingerprint = sampleFingerprint(base::Context::Background(), path);
    ASSERT_TRUE(fingerprint.ok());
    bool changed = false;
    // The change runs once, after the first chunk has reached the temporary file, so the copy is
    // already under way when the source changes.
    SetReadHookForTesting([&](ReadStep step, const std::string&, int64_t) {
      if (step == ReadStep::kCopy && !changed) {
        changed = true;
        c.change(path);
      }
    });
    auto staged =
        stageAndRecord(base::Context::Background(), *store, path, "RECORDER/a.mp3", config, *fingerprint, false);
    SetReadHookForTesting(nullptr);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().Message(), "arquivo mudou durante a cópia; o original foi preservado");
    EXPECT_TRUE(staged.error().Has(kFileChanged));
    EXPECT_TRUE(store->Snapshot().jobs.empty());
    // The temporary copy was never renamed into place, so it goes with its TempFile and the blob
    // folder stays empty.
    EXPECT_TRUE(blobFolder().empty());
  }
}

TEST_F(StagingTest, CancellingTheCopyStopsAtTheNextRead) {
  // 8 MiB spans many copy chunks, so cancelling at the second leaves reads still to come.
  const std::string path = recording("RECORDER/long.mp3", bytes(8 << 20, 4));
  auto fingerprint = sampleFingerprint(base::Context::Background(), path);
  ASSERT_TRUE(fingerprint.ok());
  base::Context ctx = base::Context::Background().WithCancel();
  int chunks = 0;
  SetReadHookForTesting([&](ReadStep step, const std::string&, int64_t) {
    // The hook runs on the reading thread between chunks; the test expects the reader to fail its
    // next Read with a cancellation rather than read further.
    if (step == ReadStep::kCopy && ++chunks == 2) ctx.Cancel();
  });
  auto staged = stageAndRecord(ctx, *store, path, "RECORDER/long.mp3", config, *fingerprint, false);
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(staged.error().Has(base::Tag::kCanceled));
  EXPECT_EQ(chunks, 2) << "no chunk is read after the cancellation";
  EXPECT_TRUE(store->Snapshot().jobs.empty());
  EXPECT_TRUE(blobFolder().empty());
}

TEST_F(StagingTest, SameContentAtTwoPathsGivesTwoJobsAndOneBlob) {
  const std::string content = bytes(300000, 5);
  recording("RECORDER/a.mp3", content);
  recording("RECORDER/b.mp3", content);
  ASSERT_TRUE(*stageFile("RECORDER/a.mp3"));
  // The second staging finds the blob target already present, verifies it and shares it. The jobs
  // still differ because the relative path goes into jobID.
  auto second = stageFile("RECORDER/b.mp3");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(*second);

  State state = store->Snapshot();
  ASSERT_EQ(state.jobs.size(), 2u);
  EXPECT_NE(state.jobs[0].id, state.jobs[1].id);
  EXPECT_EQ(state.jobs[0].sha256, state.jobs[1].sha256);
  EXPECT_EQ(blobFolder(), std::vector<std::string>{base::Sha256Hex(content)});
}

TEST_F(StagingTest, BadBlobOfAPendingJobIsMadeAgainUnderTheSameJob) {
  struct Case {
    const char* name;
    bool remove;
  };
  for (const Case& c : {Case{"damaged", false}, Case{"deleted", true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so the first case's job and blob cannot satisfy the second
    // case.
    TempDir data;
    auto opened = OpenStore(data.path());
    ASSERT_TRUE(opened.ok());
    store = *opened;
    ASSERT_TRUE(store->Update([&](State& s) {
      s.config = config;
      return Error();
    }).ok());
    const std::string content = bytes(400000, 6);
    recording("RECORDER/a.mp3", content);
    ASSERT_TRUE(*stageFile("RECORDER/a.mp3"));
    const std::string blob = store->Blob(base::Sha256Hex(content));
    if (c.remove) {
      ASSERT_TRUE(base::Remove(blob).ok());
    } else {
      WriteTestFile(blob, bytes(400000, 66));
    }

    countReads();
    // The fingerprint still matches, but the blob fails VerifyFile. knownRecording therefore
    // hashes the source, finds the job by ID, removes the blob and returns false. stage then
    // copies again, and the Update finds the same ID, so nothing is appended and the result is
    // false.
    auto again = stageFile("RECORDER/a.mp3");
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_FALSE(*again) << "the job was there already";
    EXPECT_GT(reads[ReadStep::kFullHash], 0);
    EXPECT_GT(reads[ReadStep::kCopy], 0);
    ASSERT_EQ(store->Snapshot().jobs.size(), 1u);
    EXPECT_EQ(ReadTestFile(blob), content);
    auto names = base::ReadDir(base::JoinPath(data.path(), "blobs"));
    EXPECT_EQ(names->size(), 1u) << "no temporary copy remains";
  }
}

TEST_F(StagingTest, FinalJobIsKnownWithoutItsBlob) {
  const std::string content = bytes(200000, 8);
  recording("RECORDER/a.mp3", content);
  ASSERT_TRUE(*stageFile("RECORDER/a.mp3"));
  // The job is marked uploaded and its blob deleted, so the fingerprint path must accept a final
  // job without reading its blob or the source.
  ASSERT_TRUE(store->Update([](State& s) {
    s.jobs[0].status = std::string(kStatusUploaded);
    return Error();
  }).ok());
  ASSERT_TRUE(base::Remove(store->Blob(base::Sha256Hex(content))).ok());

  countReads();
  auto quick = stageFile("RECORDER/a.mp3");
  ASSERT_TRUE(quick.ok()) << quick.error().Message();
  EXPECT_FALSE(*quick);
  EXPECT_EQ(reads[ReadStep::kFullHash] + reads[ReadStep::kCopy], 0);

  // A thorough check hashes the source, but still leaves the delivered recording alone.
  auto thorough = stageFile("RECORDER/a.mp3", true);
  ASSERT_TRUE(thorough.ok()) << thorough.error().Message();
  EXPECT_FALSE(*thorough);
  EXPECT_GT(reads[ReadStep::kFullHash], 0);
  EXPECT_EQ(reads[ReadStep::kCopy], 0);
  EXPECT_TRUE(blobFolder().empty());
  EXPECT_EQ(store->Snapshot().jobs.size(), 1u);
}

TEST_F(StagingTest, NewRecordingMatchingADamagedBlobFailsAndKeepsIt) {
  const std::string content = bytes(200000, 10);
  recording("RECORDER/a.mp3", content);
  ASSERT_TRUE(*stageFile("RECORDER/a.mp3"));
  const std::string blob = store->Blob(base::Sha256Hex(content));
  const std::string damaged = bytes(200000, 11);
  WriteTestFile(blob, damaged);

  // A new path whose content matches a damaged blob: stage finds the target, VerifyFile fails and
  // the error is returned. The damaged blob stays and no job is added. The second attempt shows
  // that nothing changes between tries.
  recording("RECORDER/b.mp3", content);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto staged = stageFile("RECORDER/b.mp3");
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().Message(), "a cópia local falhou na verificação; ela foi mantida para diagnóstico");
  }
  EXPECT_EQ(ReadTestFile(blob), damaged);
  EXPECT_EQ(blobFolder().size(), 1u);
  EXPECT_EQ(store->Snapshot().jobs.size(), 1u);
}

TEST_F(StagingTest, NewFingerprintOfTheSameContentIsLearnt) {
  const std::string path = recording("RECORDER/a.mp3", bytes(200000, 12));
  ASSERT_TRUE(*stageFile("RECORDER/a.mp3"));
  // A new modification time changes the fingerprint but not the content. knownRecording then
  // hashes the file, reaches the same job ID and stores the new fingerprint on that job.
  ASSERT_TRUE(base::SetModTime(path, kMtimeSec + 60, 0).ok());
  auto fingerprint = sampleFingerprint(base::Context::Background(), path);
  ASSERT_TRUE(fingerprint.ok());

  countReads();
  auto known = stageFile("RECORDER/a.mp3");
  ASSERT_TRUE(known.ok()) << known.error().Message();
  EXPECT_FALSE(*known);
  EXPECT_GT(reads[ReadStep::kFullHash], 0);
  EXPECT_EQ(reads[ReadStep::kCopy], 0);
  State state = store->Snapshot();
  ASSERT_EQ(state.jobs.size(), 1u);
  EXPECT_EQ(state.jobs[0].sourceFingerprint, *fingerprint);

  countReads();
  ASSERT_FALSE(*stageFile("RECORDER/a.mp3"));
  EXPECT_EQ(reads[ReadStep::kFullHash] + reads[ReadStep::kCopy], 0) << "matched by fingerprint now";
}

TEST_F(StagingTest, KnownRecordingGetsItsMissingDateOnEveryJob) {
  recording("RECORDER/a.mp3", bytes(1000, 13));
  ASSERT_TRUE(*stageFile("RECORDER/a.mp3"));
  ASSERT_TRUE(store->Update([](State& s) {
    s.jobs[0].fileDate.clear();
    // This job copies the first one after its date was cleared, so it lacks a date too. Its other
    // destination and made-up ID do not matter, because lacksDate compares only the path, the
    // recorder ID and the date.
    Job other = s.jobs[0];
    other.id = std::string(64, 'b');
    other.destination = "/outro";
    s.jobs.push_back(other);
    return Error();
  }).ok());
  ASSERT_FALSE(*stageFile("RECORDER/a.mp3"));
  State state = store->Snapshot();
  ASSERT_EQ(state.jobs.size(), 2u);
  EXPECT_EQ(state.jobs[0].fileDate, localDate(kMtimeSec));
  EXPECT_EQ(state.jobs[1].fileDate, localDate(kMtimeSec));
}

TEST_F(StagingTest, FailedStateUpdateAddsNoJobAndKeepsTheBlob) {
  const std::string content = bytes(100000, 14);
  recording("RECORDER/a.mp3", content);
  // A folder in place of state.json makes every write of the state fail.
  ASSERT_TRUE(base::Remove(dir.Join("data/state.json")).ok());
  WriteTestFile(dir.Join("data/state.json/keep"), "x");
  // The blob is moved into place before the Update fails, and stageAndRecord leaves it there.
  auto staged = stageFile("RECORDER/a.mp3");
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(store->Snapshot().jobs.empty());
  EXPECT_EQ(blobFolder(), std::vector<std::string>{base::Sha256Hex(content)});

  base::RemoveTree(dir.Join("data/state.json"));
  // On the retry no job exists at the path, so stage copies again, finds the equal blob, verifies
  // and shares it, and drops the new temporary copy.
  auto retried = stageFile("RECORDER/a.mp3");
  ASSERT_TRUE(retried.ok()) << retried.error().Message();
  EXPECT_TRUE(*retried);
  EXPECT_EQ(store->Snapshot().jobs.size(), 1u);
  EXPECT_EQ(blobFolder(), std::vector<std::string>{base::Sha256Hex(content)});
}

TEST_F(StagingTest, BlobGoesOnlyWhenEveryJobOfItIsFinal) {
  const std::string content = bytes(5000, 15);
  recording("RECORDER/a.mp3", content);
  recording("RECORDER/b.mp3", content);
  ASSERT_TRUE(*stageFile("RECORDER/a.mp3"));
  ASSERT_TRUE(*stageFile("RECORDER/b.mp3"));
  const std::string sha = base::Sha256Hex(content);
  auto setStatus = [&](size_t index, std::string_view status) {
    ASSERT_TRUE(store->Update([&](State& s) {
      s.jobs[index].status = std::string(status);
      return Error();
    }).ok());
  };

  setStatus(0, kStatusUploaded);
  // The test expects cleanupBlob to keep the blob while any job sharing this SHA-256 is still
  // pending, with uploaded and removed both counting as final.
  cleanupBlob(*store, sha);
  EXPECT_TRUE(base::Exists(store->Blob(sha))) << "b is still pending";
  setStatus(1, kStatusRemoved);
  cleanupBlob(*store, sha);
  EXPECT_FALSE(base::Exists(store->Blob(sha)));
  cleanupBlob(*store, sha);  // already gone: nothing happens
  EXPECT_TRUE(blobFolder().empty());
}

}  // namespace
}  // namespace corvellan::syncer
