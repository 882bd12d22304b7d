/*
 * Tests for the recorder scan. The ScanTest fixture registers a recorder marker at a temporary
 * root, opens a store under dir/data and sets its config, so that the scan's marker, recorder and
 * destination checks pass. Each test then lays out recordings with chosen modification ages and
 * runs Scan or ScanQuick through run(). It checks the result counts, the order of progress calls,
 * the queued job paths and the cache, and it counts reads through the read hook. Tests that need
 * an empty queue per case open a fresh store in their own temporary folder but keep the same
 * recorder root.
 */
#include "internal/syncer/scan.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/tags.h"

namespace corvellan::syncer {
namespace {

using base::TempDir;
using base::WriteTestFile;

// The tail of the error a scan returns when a file is younger than its two-second minimum age; the
// tests put the relative path in front of it.
const std::string kYoung = " ainda pode estar sendo gravado; nova tentativa em breve";

class ScanTest : public ::testing::Test {
 protected:
  // The marker is written before the store is configured, so its ID can be copied into recorderId.
  // recorderOnly makes every walk start at the RECORDER folder, and a non-empty destination is
  // needed because the scan refuses an empty one.
  void SetUp() override {
    root = dir.Join("rec");
    ASSERT_TRUE(base::MkdirAll(root, 0755).ok());
    auto registered = Register(root, "Gravador");
    ASSERT_TRUE(registered.ok()) << registered.error().Message();
    marker = *registered;
    auto opened = OpenStore(dir.Join("data"));
    ASSERT_TRUE(opened.ok());
    store = *opened;
    configure([&](Config& c) {
      c.recorderOnly = true;
      c.recorderId = marker.ID;
      c.destination = "/destino";
    });
  }

  // Hooks installed by countReads or by a test capture the fixture. Clearing the hook here keeps a
  // later test from calling into a destroyed fixture.
  void TearDown() override { SetReadHookForTesting(nullptr); }

  void configure(const std::function<void(Config&)>& change) {
    // The change is made inside a store update whose callback returns an empty Error, and the
    // assertion expects the update to report ok.
    ASSERT_TRUE(store->Update([&](State& s) {
      change(s.config);
      return Error();
    }).ok());
  }

  // A recording at `rel` under the recorder root, last modified `age` seconds ago.
  void recording(const std::string& rel, const std::string& content, int64_t age = 3600) {
    WriteTestFile(base::JoinPath(root, rel), content);
    // The default age of an hour keeps a file well past the two-second limit, so only tests that
    // pass a small or negative age meet the "still being recorded" error.
    setAge(rel, age);
  }

  void setAge(const std::string& rel, int64_t age) {
    // The time is set in whole seconds with zero nanoseconds. This is why the cache signatures
    // checked later end in nine zeros: an mtime of 1700000000 s gives "size:1700000000000000000".
    ASSERT_TRUE(base::SetModTime(base::JoinPath(root, rel), std::time(nullptr) - age, 0).ok());
  }

  ScanResult run(ScanCache& seen, bool thorough = false, const base::Context& ctx = base::Context::Background()) {
    // Cleared first so that each scan's list of progress calls stands alone.
    progress.clear();
    auto note = [this](const std::string& rel) { progress.push_back(rel); };
    return thorough ? Scan(ctx, *store, root, seen, note) : ScanQuick(ctx, *store, root, seen, note);
  }

  void countReads() {
    reads.clear();
    // Every read that staging reports is counted by step. Clearing first keeps the counts of an
    // earlier phase from adding up.
    SetReadHookForTesting([this](ReadStep step, const std::string&, int64_t) { ++reads[step]; });
  }
  // operator[] inserts zero for a step that was never seen, so a scan with no reads sums to 0.
  int allReads() { return reads[ReadStep::kFingerprint] + reads[ReadStep::kFullHash] + reads[ReadStep::kCopy]; }

  std::vector<std::string> jobPaths() {
    std::vector<std::string> paths;
    // In snapshot order, which the tests compare with the walk's name order.
    for (const Job& job : store->Snapshot().jobs) paths.push_back(job.path);
    return paths;
  }

  std::vector<std::string> blobLeftovers() {
    std::vector<std::string> parts;
    // Only entries whose names start with .part- in the store's blobs folder are collected; tests
    // expect none after a scan.
    auto entries = base::ReadDir(dir.Join("data/blobs"));
    for (auto& e : *entries) {
      if (e.name.starts_with(".part-")) parts.push_back(e.name);
    }
    return parts;
  }

  // Every entry under the root with type, size, modification time and content digest.
  std::map<std::string, std::string> tree(const std::string& folder = "") {
    std::map<std::string, std::string> out;
    auto entries = base::ReadDir(base::JoinPath(root, folder));
    for (auto& e : *entries) {
      std::string rel = folder.empty() ? e.name : folder + "/" + e.name;
      // Lstat describes a link itself instead of its target, so the snapshot sees links, pipes and
      // sockets as they are.
      auto info = *base::Lstat(base::JoinPath(root, rel));
      std::string description = std::to_string(info.mode) + " " + std::to_string(info.size) + " " +
                                std::to_string(info.mtimeSec) + "." + std::to_string(info.mtimeNsec);
      // Only regular files are read for a digest. Opening the pipe created in one test would
      // block.
      if (info.IsRegular()) description += " " + base::Sha256Hex(base::ReadTestFile(base::JoinPath(root, rel)));
      out[rel] = description;
      // Keys are full relative paths and so never collide, which means merge keeps every entry of
      // the subtree.
      if (info.IsDir()) out.merge(tree(rel));
    }
    return out;
  }

  TempDir dir;
  std::string root;
  Marker marker;
  std::shared_ptr<Store> store;
  std::vector<std::string> progress;
  std::map<ReadStep, int> reads;
};

// find_last_of('.') on the last path element decides each case. ".mp3" has its dot at index 0 and
// passes. "pasta.x/a.mp3" looks only at "a.mp3". "a.mp3/" has an empty last element with no dot.
// "a.mp3.part" ends in ".part", and "a." yields just ".".
TEST(AudioTest, MatchesTheRecorderExtensionsInAnyCase) {
  for (const char* path : {"a.aac", "a.flac", "a.m4a", "a.mp3", "a.ogg", "a.opus", "a.wav", "a.wma", "A.MP3",
                           "x/y/aula.Wav", ".mp3", "pasta.x/a.mp3"}) {
    EXPECT_TRUE(Audio(path)) << path;
  }
  for (const char* path : {"a.mp3.part", "a.txt", "mp3", "a.mp", "a.mp3/", "pasta.mp3/leia", "a.", ""}) {
    EXPECT_FALSE(Audio(path)) << path;
  }
}

TEST_F(ScanTest, RecorderFolderMustBeOneRealFolder) {
  const std::string notFound = "a pasta RECORDER não foi encontrada; nenhuma outra pasta será copiada";
  const std::string notReal = "RECORDER precisa ser uma pasta real do gravador";
  const std::string two = "há mais de uma pasta chamada RECORDER; nenhuma será copiada";
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> build;
    std::string folder;  // expected name on success
    std::string error;
  };
  // Each case builds its layout in a fresh temporary folder, so the cases cannot see one another's
  // entries.
  const Case cases[] = {
      {"upper case", [](const std::string& at) { EXPECT_TRUE(base::MkdirAll(at + "/RECORDER", 0755).ok()); }, "RECORDER", ""},
      {"mixed case", [](const std::string& at) { EXPECT_TRUE(base::MkdirAll(at + "/Recorder", 0755).ok()); }, "Recorder", ""},
      {"missing", [](const std::string& at) { EXPECT_TRUE(base::MkdirAll(at + "/MUSIC", 0755).ok()); }, "", notFound},
      {"a file", [](const std::string& at) { WriteTestFile(at + "/RECORDER", "x"); }, "", notReal},
      {"a link",
       [](const std::string& at) {
         EXPECT_TRUE(base::MkdirAll(at + "/real", 0755).ok());
         // A link named recorder matches by letter case but is not a real folder. recorderRoot
         // reports it as notReal and does not follow it.
         ASSERT_EQ(::symlink("real", (at + "/recorder").c_str()), 0);
       },
       "", notReal},
      {"two", [](const std::string& at) {
         EXPECT_TRUE(base::MkdirAll(at + "/RECORDER", 0755).ok());
         EXPECT_TRUE(base::MkdirAll(at + "/recorder", 0755).ok());
       },
       "", two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir at;
    c.build(at.path());
    auto found = recorderRoot(at.path());
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().Message();
      // The returned path keeps the spelling found on disk: "Recorder", not "RECORDER".
      EXPECT_EQ(*found, at.Join(c.folder));
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().Message(), c.error);
    }
  }
}

TEST_F(ScanTest, RefusesAnotherRecorderOrNoDestination) {
  recording("RECORDER/a.mp3", "a");
  ScanCache seen;

  // A 48-character ID that differs from the registered marker's ID, so the marker is read but does
  // not match.
  configure([](Config& c) { c.recorderId = std::string(48, 'b'); });
  ScanResult other = run(seen);
  EXPECT_EQ(other.error.Message(), "este não é o gravador cadastrado");

  configure([&](Config& c) {
    c.recorderId = marker.ID;
    c.destination.clear();
  });
  ScanResult noDestination = run(seen);
  EXPECT_EQ(noDestination.error.Message(), "configure o destino antes de copiar");

  configure([](Config& c) { c.destination = "/destino"; });
  // With the marker gone, the scan hands on ReadMarker's own error unchanged, which the next check
  // compares with.
  ASSERT_TRUE(base::Remove(base::JoinPath(root, kMarkerFile)).ok());
  ScanResult noMarker = run(seen);
  EXPECT_FALSE(noMarker.error.ok());
  EXPECT_EQ(noMarker.error.Message(), ReadMarker(root).error().Message());

  // Every refusal returns before the walker exists. No file is counted or staged, and the cache
  // stays empty.
  for (const ScanResult* r : {&other, &noDestination, &noMarker}) EXPECT_EQ(r->found + r->staged, 0);
  EXPECT_TRUE(jobPaths().empty());
  EXPECT_TRUE(seen.empty());
}

// Byte order puts '.' (0x2E) before 'a', so .oculto.ogg comes first. Hidden files are scanned, and
// only hidden folders such as .Trashes are skipped. MUSIC lies outside the RECORDER folder. Links
// are not followed, even FOLDER_C, which points at MUSIC. The fifo, socket and device fail the
// regular-file test after Lstat and are never counted.
TEST_F(ScanTest, WalksAudioFilesInNameOrderAndLeavesTheRecorderAlone) {
  recording("Recorder/FOLDER_B/b.mp3", "b");
  recording("Recorder/FOLDER_A/a2.WAV", "a2");
  recording("Recorder/FOLDER_A/a1.Mp3", "a1");
  recording("Recorder/FOLDER_A/.oculto.ogg", "hidden file");
  recording("Recorder/.Trashes/lixo.mp3", "hidden folder");
  recording("Recorder/notas.txt", "not audio");
  recording("Recorder/FOLDER_A/a3.mp3.part", "not audio");
  recording("MUSIC/fora.mp3", "outside RECORDER");
  ASSERT_EQ(::symlink("FOLDER_B/b.mp3", base::JoinPath(root, "Recorder/link.mp3").c_str()), 0);
  ASSERT_EQ(::symlink("../MUSIC", base::JoinPath(root, "Recorder/FOLDER_C").c_str()), 0);
  // A pipe would stall a scan that opened it; a socket and a device must not be touched either.
  ASSERT_EQ(::mkfifo(base::JoinPath(root, "Recorder/pipe.mp3").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string socketPath = base::JoinPath(root, "Recorder/socket.mp3");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Creating a device node needs a privilege that a test may not have; without it the case is left out.
  (void)::mknod(base::JoinPath(root, "Recorder/device.mp3").c_str(), S_IFCHR | 0600, makedev(1, 3));
  // Taken after every entry exists, so a later difference can only come from the scan.
  const auto before = tree();

  ScanCache seen;
  ScanResult result = run(seen);
  ::close(sock);
  ASSERT_TRUE(result.error.ok()) << result.error.Message();
  const std::vector<std::string> want = {"Recorder/FOLDER_A/.oculto.ogg", "Recorder/FOLDER_A/a1.Mp3",
                                         "Recorder/FOLDER_A/a2.WAV", "Recorder/FOLDER_B/b.mp3"};
  EXPECT_EQ(result.found, 4);
  EXPECT_EQ(result.staged, 4);
  EXPECT_EQ(progress, want);
  EXPECT_EQ(jobPaths(), want);
  EXPECT_EQ(seen.size(), 4u);
  for (const std::string& rel : want) {
    auto info = base::Lstat(base::JoinPath(root, rel));
    // The cache value is size, a colon, then the mtime in nanoseconds.
    EXPECT_EQ(seen[rel], std::to_string(info->size) + ":" + std::to_string(info->mtimeSec) + "000000000");
  }
  EXPECT_EQ(tree(), before) << "the recorder is never written";
  EXPECT_TRUE(blobLeftovers().empty());
}

// On the warm pass found still counts cached files, but progress is only called after a cache
// miss, so it stays empty. A fresh cache costs one fingerprint read per file. The thorough scan
// hashes known files in full yet copies nothing, leaving three jobs.
TEST_F(ScanTest, CacheSkipsUnchangedFilesWithoutReadingThem) {
  recording("RECORDER/a.mp3", std::string(200000, 'a'));
  recording("RECORDER/b.mp3", std::string(1000, 'b'));
  recording("RECORDER/c.mp3", std::string(5000, 'c'));
  ScanCache seen;
  ScanResult first = run(seen);
  ASSERT_TRUE(first.error.ok());
  EXPECT_EQ(first.staged, 3);

  // Warm cache: only folder listings and file information.
  countReads();
  ScanResult warm = run(seen);
  ASSERT_TRUE(warm.error.ok());
  EXPECT_EQ(warm.found, 3);
  EXPECT_EQ(warm.staged, 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(allReads(), 0);

  // A fresh cache fingerprints every file again, and the fingerprints alone recognise them.
  countReads();
  ScanCache fresh;
  ScanResult cold = run(fresh);
  ASSERT_TRUE(cold.error.ok());
  EXPECT_EQ(cold.found, 3);
  EXPECT_EQ(cold.staged, 0);
  EXPECT_EQ(reads[ReadStep::kFingerprint], 3);
  EXPECT_EQ(reads[ReadStep::kFullHash] + reads[ReadStep::kCopy], 0);

  // A thorough scan hashes every known file in full but copies nothing.
  countReads();
  ScanCache thoroughCache;
  ScanResult thorough = run(thoroughCache, true);
  ASSERT_TRUE(thorough.error.ok());
  EXPECT_EQ(thorough.staged, 0);
  EXPECT_GT(reads[ReadStep::kFullHash], 0);
  EXPECT_EQ(reads[ReadStep::kCopy], 0);
  EXPECT_EQ(jobPaths().size(), 3u);
}

TEST_F(ScanTest, ChangedFileIsExaminedAgainAndStagedWhenItsContentChanged) {
  recording("RECORDER/a.mp3", "first take");
  recording("RECORDER/b.mp3", "other");
  ScanCache seen;
  ASSERT_TRUE(run(seen).error.ok());

  // New content and a 1800-second age change both size and mtime, so the signature misses. b.mp3
  // is still skipped from the cache.
  recording("RECORDER/a.mp3", "second take", 1800);
  ScanResult result = run(seen);
  ASSERT_TRUE(result.error.ok()) << result.error.Message();
  EXPECT_EQ(progress, std::vector<std::string>{"RECORDER/a.mp3"});
  EXPECT_EQ(result.found, 2);
  EXPECT_EQ(result.staged, 1);
  State state = store->Snapshot();
  // The older job for a.mp3 stays in the queue, and the new content is appended as a third job.
  ASSERT_EQ(state.jobs.size(), 3u);
  EXPECT_EQ(state.jobs[2].path, "RECORDER/a.mp3");
  EXPECT_EQ(state.jobs[2].sha256, base::Sha256Hex("second take"));
}

TEST_F(ScanTest, FileStillBeingRecordedStopsTheScanUntilItIsOldEnough) {
  // Just written; an hour in the future; dated 2286, where nanoseconds since 1970 no longer fit 64 bits.
  for (int64_t age : {int64_t{0}, int64_t{-3600}, std::time(nullptr) - int64_t{10000000000}}) {
    SCOPED_TRACE(age);
    TempDir data;
    // A new store per age, so jobs staged in an earlier iteration do not count toward this one.
    store = *OpenStore(data.path());
    configure([&](Config& c) {
      c.recorderOnly = true;
      c.recorderId = marker.ID;
      c.destination = "/destino";
    });
    recording("RECORDER/a.mp3", "a");
    recording("RECORDER/b.mp3", "b", age);
    recording("RECORDER/c.mp3", "c");

    ScanCache seen;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Dated afresh before each scan, so a slow machine cannot age it past the limit meanwhile.
      setAge("RECORDER/b.mp3", age);
      ScanResult stopped = run(seen);
      // a.mp3 is staged before b.mp3 stops the walk, and c.mp3 is never reached. found is 2
      // because b.mp3 is counted before its age is checked.
      EXPECT_EQ(stopped.error.Message(), "RECORDER/b.mp3" + kYoung);
      EXPECT_EQ(stopped.found, 2);
      // The second attempt finds a.mp3 in the cache, so nothing more is staged.
      EXPECT_EQ(stopped.staged, attempt == 0 ? 1 : 0);
      EXPECT_EQ(seen.count("RECORDER/b.mp3"), 0u);
    }
    EXPECT_EQ(jobPaths(), std::vector<std::string>{"RECORDER/a.mp3"});

    setAge("RECORDER/b.mp3", 10);
    ScanResult later = run(seen);
    ASSERT_TRUE(later.error.ok()) << later.error.Message();
    EXPECT_EQ(later.found, 3);
    EXPECT_EQ(later.staged, 2);
    // a.mp3 is cached, so progress lists only b.mp3 and c.mp3.
    EXPECT_EQ(progress, (std::vector<std::string>{"RECORDER/b.mp3", "RECORDER/c.mp3"}));
  }
}

TEST_F(ScanTest, WholeRecorderWalkSkipsOnlyExactSystemFolders) {
  // The walk now starts at the root with an empty relative path. Folder names are compared
  // exactly, so only ".hidden", "System Volume Information" and "$RECYCLE.BIN" (even deep down)
  // are skipped.
  configure([](Config& c) { c.recorderOnly = false; });
  recording("RECORDER/r.mp3", "r");
  recording("System Volume Information/s.mp3", "s");
  recording("deep/$RECYCLE.BIN/t.mp3", "t");
  recording("deep/system volume information/u.mp3", "u");
  recording("$Recycle.Bin/v.mp3", "v");
  recording(".hidden/w.mp3", "w");
  ScanCache seen;
  ScanResult result = run(seen);
  ASSERT_TRUE(result.error.ok()) << result.error.Message();
  // Byte order: '$' (0x24) before 'R' before 'd'.
  const std::vector<std::string> want = {"$Recycle.Bin/v.mp3", "RECORDER/r.mp3",
                                         "deep/system volume information/u.mp3"};
  EXPECT_EQ(jobPaths(), want);
  EXPECT_EQ(result.found, 3);
}

TEST_F(ScanTest, StagingFailureNamesTheFileAndLeavesNoTrace) {
  struct Case {
    const char* name;
    std::string want;
    base::Tag tag;
  };
  for (const Case& c : {Case{"appended", "RECORDER/b.mp3: arquivo mudou durante a cópia; o original foi preservado",
                             kFileChanged},
                        Case{"cancelled", "RECORDER/b.mp3: operação cancelada", base::Tag::kCanceled}}) {
    SCOPED_TRACE(c.name);
    TempDir data;
    store = *OpenStore(data.path());
    configure([&](Config& conf) {
      conf.recorderOnly = true;
      conf.recorderId = marker.ID;
      conf.destination = "/destino";
    });
    recording("RECORDER/a.mp3", "a");
    recording("RECORDER/b.mp3", std::string(1 << 20, 'b'));
    recording("RECORDER/c.mp3", "c");
    const std::string b = base::JoinPath(root, "RECORDER/b.mp3");
    base::Context ctx = base::Context::Background().WithCancel();
    bool changed = false;
    SetReadHookForTesting([&](ReadStep step, const std::string& path, int64_t) {
      // std::exchange returns the old flag, so only the first copy read of b.mp3 cancels the
      // context or grows the file by one byte.
      if (step != ReadStep::kCopy || path != b || std::exchange(changed, true)) return;
      if (c.tag == base::Tag::kCanceled) {
        ctx.Cancel();
      } else {
        WriteTestFile(b, std::string((1 << 20) + 1, 'b'));
      }
    });
    ScanCache seen;
    ScanResult result = run(seen, false, ctx);
    SetReadHookForTesting(nullptr);
    // The walker prefixes the file's relative path to staging's error and stops, so c.mp3 is never
    // reached and b.mp3 gets no cache entry.
    EXPECT_EQ(result.error.Message(), c.want);
    EXPECT_TRUE(result.error.Has(c.tag));
    EXPECT_EQ(result.found, 2);
    EXPECT_EQ(result.staged, 1);
    EXPECT_EQ(seen.count("RECORDER/b.mp3"), 0u);
    EXPECT_EQ(jobPaths(), std::vector<std::string>{"RECORDER/a.mp3"});
    auto blobs = base::ReadDir(base::JoinPath(data.path(), "blobs"));
    for (auto& e : *blobs) EXPECT_FALSE(e.name.starts_with(".part-"));
  }
}

// The context is already cancelled. Scan checks it after the marker and config checks and before
// walking, so no file is met.
TEST_F(ScanTest, CancelledContextStopsBeforeAnyFile) {
  recording("RECORDER/a.mp3", "a");
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  ScanCache seen;
  ScanResult result = run(seen, false, ctx);
  EXPECT_TRUE(result.error.Has(base::Tag::kCanceled));
  EXPECT_EQ(result.found, 0);
  EXPECT_TRUE(jobPaths().empty());
}

// In byte order RECORDER/A comes before "a\\b.mp3", so the name in A is met first and is the one
// reported; the second bad name is skipped silently. Neither is staged nor passed to progress, and
// b.mp3 and z/c.mp3 are still staged.
TEST_F(ScanTest, NameTheQueueCannotHoldIsSkippedAndReportedAfterTheWalk) {
  recording("RECORDER/a\\b.mp3", "x");
  recording("RECORDER/A/\xff.mp3", "y");
  // Later in the walk than both bad names: they must not hold it back.
  recording("RECORDER/b.mp3", "b");
  recording("RECORDER/z/c.mp3", "c");
  ScanCache seen;
  ScanResult result = run(seen);
  EXPECT_EQ(result.error.Message(), "caminho inválido no gravador: RECORDER/A/\xff.mp3");
  EXPECT_EQ(progress, (std::vector<std::string>{"RECORDER/b.mp3", "RECORDER/z/c.mp3"}));
  EXPECT_EQ(jobPaths(), (std::vector<std::string>{"RECORDER/b.mp3", "RECORDER/z/c.mp3"}));
  EXPECT_EQ(result.staged, 2);
  // Every later scan still reports it, until the file is renamed.
  EXPECT_FALSE(run(seen).error.ok());
  // The queue still opens.
  EXPECT_TRUE(OpenStore(dir.Join("data")).ok());
}

}  // namespace
}  // namespace corvellan::syncer
