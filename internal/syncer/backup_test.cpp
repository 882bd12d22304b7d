/*
 * Tests for the personal backup, run against a throw-away recorder, data directory and archive
 * built by Fixture. Each test snapshots whole trees with listTree (kind, content, nanosecond time,
 * permission bits and inode for every entry) before and after BackupRecorder, so any stray write,
 * move or re-time shows as a difference. CopyHook installs the process-wide copy seam to record
 * which recorder files a run opened and to act in the middle of a copy, for example by changing
 * the file or cancelling the context. The last tests exercise backupStamp, mkdirRealBackupPath and
 * decodeBackupIndex on their own.
 */
#include "internal/syncer/backup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {
namespace {

using base::JoinPath;
using base::ReadTestFile;
using base::TempDir;
using base::WriteTestFile;

// Fixed, long past modification times with a nanosecond part, so that nothing depends on the clock and a
// lost fraction of a second would show.
constexpr int64_t kSec = 1700000000;
// Combined by nanos below: kSec * 1000000000 + kNsec = 1700000000123456789, which still fits in
// int64_t.
constexpr int64_t kNsec = 123456789;

std::string bytes(size_t size, uint32_t seed) { return base::TestBytes(size, seed); }

// Both the access and the modification time are set. A failed ASSERT here returns only from this
// helper, not from the calling test.
void setTime(const std::string& path, int64_t sec, int64_t nsec = kNsec) {
  struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Seconds and nanoseconds folded into one count, the same unit as backupEntry::modified.
int64_t nanos(const base::FileInfo& info) { return info.mtimeSec * 1000000000 + info.mtimeNsec; }

// What a tree holds: for each entry below the root, its kind, content, time and permission bits. A folder's
// own time is left out: temporary copies come and go in the mirror's folders.
struct Node {
  // Lstat is used, so a link is recorded as 'o' and never followed.
  char kind;  // 'd' folder, 'f' regular file, 'o' anything else
  std::string content;
  // Always 0 for a folder, so that folder times never take part in a comparison.
  int64_t modified;
  mode_t perm;
  // Lets a test tell a copy left in place or moved whole (same inode) from one written again.
  uint64_t ino;
  friend bool operator==(const Node&, const Node&) = default;
};
using Tree = std::map<std::string, Node>;

// Found by gtest through argument-dependent lookup. It prints the content's size rather than its
// bytes, so a large file does not flood a failure message.
void PrintTo(const Node& node, std::ostream* os) {
  *os << node.kind << " " << node.content.size() << " bytes, modified " << node.modified << ", mode " << std::oct
      << node.perm << std::dec << ", inode " << node.ino;
}

// Recurses depth first and builds relative paths with '/'. A failed ASSERT stops only this level,
// leaving a partial tree that then fails the comparison.
void listInto(const std::string& path, const std::string& rel, Tree& out) {
  auto entries = base::ReadDir(path);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  for (const auto& entry : *entries) {
    const std::string child = JoinPath(path, entry.name);
    const std::string childRel = rel.empty() ? entry.name : rel + "/" + entry.name;
    auto info = base::Lstat(child);
    ASSERT_TRUE(info.ok());
    Node node{info->IsDir() ? 'd' : info->IsRegular() ? 'f' : 'o', "", info->IsDir() ? 0 : nanos(*info),
              static_cast<mode_t>(info->mode & 07777), info->ino};
    if (info->IsRegular()) node.content = ReadTestFile(child);
    out[childRel] = node;
    if (info->IsDir()) listInto(child, childRel, out);
  }
}

Tree listTree(const std::string& root) {
  Tree out;
  // A missing root gives an empty tree, so a test can compare with Tree{} before any mirror
  // exists.
  if (base::Exists(root)) listInto(root, "", out);
  return out;
}

// Temporary copies anywhere in a tree; a run leaves none behind, whatever its outcome.
std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [rel, node] : listTree(root)) {
    // Temporary copies are recognised only by this base-name prefix, at any depth.
    if (base::BaseName(rel).starts_with(".corvellan-")) out.push_back(rel);
  }
  return out;
}

// Records the recorder files that a run reads, and lets a test act in the middle of a copy.
class CopyHook {
 public:
  // The installed lambda captures this, so the hook must stay in place and outlive every run it
  // watches.
  explicit CopyHook(std::function<void(const std::string&, int64_t)> also = nullptr) : also_(std::move(also)) {
    SetBackupCopyHookForTesting([this](const std::string& source, int64_t done) {
      // Only base names are kept, so equal names in two folders count once.
      read.insert(base::BaseName(source));
      if (also_) also_(source, done);
    });
  }
  // Clears the process-wide seam so that later runs and tests see no hook.
  ~CopyHook() { SetBackupCopyHookForTesting(nullptr); }
  std::set<std::string> read;

 private:
  std::function<void(const std::string&, int64_t)> also_;
};

// A registered recorder folder, a data directory and a personal archive, side by side in a throw-away folder.
struct Fixture {
  // The recorder folder must exist before Register, whose marker supplies the ID. The store is
  // then configured for that recorder, and the archive is set last, so every run sees a registered
  // recorder with an archive.
  Fixture() {
    recorder = tmp.Join("rec");
    archive = tmp.Join("arquivo");
    EXPECT_FALSE(base::MkdirAll(recorder, 0755));
    auto marker = Register(recorder, "Gravador");
    EXPECT_TRUE(marker.ok()) << marker.error().Message();
    id = marker->ID;
    // The Result is dereferenced unchecked; a store that failed to open ends the test here.
    store = *OpenStore(tmp.Join("data"));
    EXPECT_FALSE(store->Update([&](State& s) {
      s.config.recorderOnly = true;
      s.config.recorderId = id;
      s.config.destination = "/destino";
      return Error();
    }));
    EXPECT_FALSE(store->SetPersonalArchive(archive));
  }

  void write(const std::string& rel, std::string_view content, int64_t sec = kSec) {
    WriteTestFile(JoinPath(recorder, rel), content);
    // Every file written this way gets the nanosecond fraction kNsec, so a copy that drops the
    // fraction fails the time comparisons.
    setTime(JoinPath(recorder, rel), sec);
  }

  BackupResult run(bool thorough = false, const base::Context& ctx = base::Context::Background()) {
    return BackupRecorder(ctx, *store, recorder, thorough);
  }

  // The first eight characters of the ID name the mirror, the index file and the versions
  // subfolder, as in the layout above.
  std::string prefix() const { return id.substr(0, 8); }
  std::string mirror() const { return JoinPath(archive, "Gravador-" + prefix()); }
  std::string indexPath() const { return JoinPath(archive, ".backup-" + prefix() + ".json"); }
  std::string versionsRoot() const { return JoinPath(JoinPath(archive, "Versoes"), prefix()); }

  backupIndex index() const {
    auto decoded = decodeBackupIndex(ReadTestFile(indexPath()));
    EXPECT_TRUE(decoded.ok()) << decoded.error().Message();
    // An undecodable index fails the expectation and yields an empty index, so later comparisons
    // fail instead of crashing.
    return decoded.ok() ? *decoded : backupIndex{};
  }

  // The folders of the runs that moved earlier copies aside.
  std::vector<std::string> versionRuns() const {
    std::vector<std::string> out;
    if (!base::Exists(versionsRoot())) return out;
    // One name per run that moved an earlier copy aside; ReadDir is dereferenced unchecked.
    for (const auto& entry : *base::ReadDir(versionsRoot())) out.push_back(entry.name);
    return out;
  }

  TempDir tmp;
  std::string recorder, archive, id;
  std::shared_ptr<Store> store;
};

// "YYYYMMDDThhmmss.nnnnnnnnn"
bool isStamp(const std::string& name) {
  // 8 date digits + 'T' + 6 time digits + '.' + 9 nanosecond digits = 25 characters. Only digit
  // positions are checked, not whether month or hour values are in range.
  if (name.size() != 25 || name[8] != 'T' || name[15] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != 8 && i != 15 && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

// An Error reads as true when it holds a failure, so this passes only for a run with no error and
// prints the message otherwise.
#define EXPECT_OK(result) EXPECT_FALSE((result).error) << (result).error.Message()

// A copy hook that acts on one file once a given number of its bytes reached the temporary copy.
std::function<void(const std::string&, int64_t)> onCopy(const std::string& name, int64_t at,
                                                         std::function<void(const std::string&)> act) {
  return [=](const std::string& source, int64_t done) {
    // The hook reports the running total after each chunk, so this fires only when a chunk ends
    // exactly at `at` bytes of the named file.
    if (base::BaseName(source) == name && done == at) act(source);
  };
}

// The mirror folder needs both an archive and a 48-character ID. Here 47 and 49 characters give
// "", and "0123abcd" plus 40 characters gives Gravador-0123abcd.
TEST(BackupFolderTest, NeedsArchiveAndRegisteredRecorder) {
  Fixture f;
  EXPECT_EQ(f.store->BackupFolder(), f.mirror());

  TempDir other;
  auto fresh = *OpenStore(other.Join("data"));
  EXPECT_EQ(fresh->BackupFolder(), "");  // no archive
  ASSERT_FALSE(fresh->SetPersonalArchive(other.Join("arquivo")));
  EXPECT_EQ(fresh->BackupFolder(), "");  // an archive, but no recorder registered
  for (const auto& [recorderId, want] : std::vector<std::pair<std::string, std::string>>{
           {std::string(47, 'a'), ""},
           {std::string(49, 'a'), ""},
           {"0123abcd" + std::string(40, 'f'), other.Join("arquivo/Gravador-0123abcd")}}) {
    ASSERT_FALSE(fresh->Update([&](State& s) {
      s.config.recorderId = recorderId;
      return Error();
    }));
    EXPECT_EQ(fresh->BackupFolder(), want) << recorderId;
  }
}

// A store with a recorder ID but no archive, and then a borrowed computer, both give an all-empty
// result without an error, and nothing anywhere in the temporary folder changes, even on a
// thorough run.
TEST(BackupRecorderTest, NoArchiveOrBorrowedComputerDoesNothing) {
  Fixture f;
  f.write("RECORDER/a.mp3", "audio");

  TempDir other;
  auto noArchive = *OpenStore(other.Join("data"));
  ASSERT_FALSE(noArchive->Update([&](State& s) {
    s.config.recorderId = f.id;
    return Error();
  }));
  const Tree before = listTree(f.tmp.path());
  BackupResult none = BackupRecorder(base::Context::Background(), *noArchive, f.recorder, true);
  EXPECT_OK(none);
  EXPECT_EQ(none.files, 0);
  EXPECT_EQ(none.bytes, 0);
  EXPECT_EQ(none.folder, "");
  EXPECT_EQ(listTree(f.tmp.path()), before);

  ASSERT_FALSE(f.store->SetBorrowed(true));
  const Tree borrowedBefore = listTree(f.tmp.path());
  BackupResult borrowed = f.run(true);
  EXPECT_OK(borrowed);
  EXPECT_EQ(borrowed.files, 0);
  EXPECT_EQ(borrowed.bytes, 0);
  EXPECT_EQ(borrowed.folder, "");
  EXPECT_EQ(listTree(f.tmp.path()), borrowedBefore);
  EXPECT_EQ(listTree(f.archive), Tree{});
}

// The mirror keeps hidden folders such as .Trashes. System Volume Information at the root, its
// lower-case form below RECORDER, and $Recycle.Bin below MUSIC are all excluded, whatever their
// letter case or depth.
TEST(BackupRecorderTest, FirstRunMirrorsEveryRegularFile) {
  Fixture f;
  const std::string big = bytes(100 * 1024 + 7, 1);  // several read chunks
  f.write("RECORDER/FOLDER_A/DS10001.MP3", big);
  f.write("RECORDER/FOLDER_A/vazio.mp3", "");
  f.write("PODCAST/episodio.mp3", "podcast", kSec + 5);
  f.write(".Trashes/501/apagado.mp3", "lixo");
  f.write("System Volume Information/IndexerVolumeGuid", "host");
  f.write("RECORDER/system volume information/x", "host");
  f.write("MUSIC/$Recycle.Bin/y", "host");
  ASSERT_FALSE(base::MkdirAll(JoinPath(f.recorder, "RECORDER/FOLDER_B"), 0755));
  const Tree recorderBefore = listTree(f.recorder);

  BackupResult result = f.run();
  EXPECT_OK(result);
  EXPECT_EQ(result.folder, f.mirror());
  const std::string markerText = ReadTestFile(JoinPath(f.recorder, ".corvellan.json"));
  EXPECT_EQ(result.files, 5);  // the marker, the two recordings, the podcast and the hidden file
  // The empty vazio.mp3 counts as a file but adds 0 bytes; "podcast" is 7 bytes and "lixo" 4.
  EXPECT_EQ(result.bytes, static_cast<int64_t>(markerText.size() + big.size() + 7 + 4));

  // The mirror holds every regular file and folder outside the excluded folders, with the source's times.
  Tree expected;
  for (const auto& [rel, node] : recorderBefore) {
    // Excluded folders are dropped together with their content, but MUSIC itself stays. It is
    // mirrored as an empty folder, and so is FOLDER_B.
    if (rel.find("System Volume Information") != std::string::npos ||
        rel.find("system volume information") != std::string::npos || rel.find("$Recycle.Bin") != std::string::npos) {
      continue;
    }
    expected[rel] = node;
  }
  const Tree copy = listTree(f.mirror());
  ASSERT_EQ(copy.size(), expected.size());
  backupIndex wantIndex;
  for (const auto& [rel, node] : expected) {
    auto it = copy.find(rel);
    ASSERT_NE(it, copy.end()) << rel;
    EXPECT_EQ(it->second.kind, node.kind) << rel;
    // Whatever the source's modes (0755 here), mirror folders are made 0700 and mirror files 0600.
    EXPECT_EQ(it->second.perm, node.kind == 'd' ? 0700u : 0600u) << rel;
    // Folders are compared only by kind and permission bits; content and time matter only for
    // files.
    if (node.kind != 'f') continue;
    EXPECT_EQ(it->second.content, node.content) << rel;
    EXPECT_EQ(it->second.modified, node.modified) << rel;
    wantIndex[rel] = backupEntry{static_cast<int64_t>(node.content.size()), node.modified,
                                 base::Sha256Hex(node.content)};
  }
  EXPECT_EQ(base::Lstat(f.mirror())->mode & 07777, 0700u);

  // The index: compact JSON in byte order of the paths, private to the user.
  EXPECT_EQ(ReadTestFile(f.indexPath()), encodeBackupIndex(wantIndex));
  // ".Trashes..." is the first key because '.' sorts before the capital letters of PODCAST and
  // RECORDER, and 'T' sorts before the 'c' of .corvellan.json.
  EXPECT_TRUE(ReadTestFile(f.indexPath()).starts_with("{\".Trashes/501/apagado.mp3\":{\"size\":4,\"modified\":"));
  EXPECT_EQ(f.index(), wantIndex);
  EXPECT_EQ(base::Lstat(f.indexPath())->mode & 07777, 0600u);

  // With nothing replaced, the first run makes no versions folder at all.
  EXPECT_FALSE(base::Exists(JoinPath(f.archive, "Versoes")));
  EXPECT_EQ(leftovers(f.archive), std::vector<std::string>{});
  EXPECT_EQ(listTree(f.recorder), recorderBefore);  // the recorder is only read
}

// a.mp3 has new content, b.mp3 only a new time, c.mp3 is untouched, d.mp3 is deleted from the
// recorder and e.mp3 is new.
TEST(BackupRecorderTest, LaterRunsCopyOnlyWhatChangedAndKeepEveryEarlierCopy) {
  Fixture f;
  f.write("RECORDER/a.mp3", "primeira versão");
  f.write("RECORDER/b.mp3", "mesmo conteúdo");
  f.write("RECORDER/c.mp3", "intacto");
  f.write("RECORDER/d.mp3", "será apagado");
  ASSERT_FALSE(f.run().error);
  const Tree first = listTree(f.mirror());
  const backupIndex firstIndex = f.index();

  f.write("RECORDER/a.mp3", "segunda versão, mais longa", kSec + 60);  // new content
  setTime(JoinPath(f.recorder, "RECORDER/b.mp3"), kSec + 60, 42);      // only touched
  ASSERT_EQ(::unlink(JoinPath(f.recorder, "RECORDER/d.mp3").c_str()), 0);
  f.write("RECORDER/e.mp3", "nova");
  const Tree recorderBefore = listTree(f.recorder);

  {
    CopyHook hook;
    EXPECT_OK(f.run());
    // c.mp3 matches its index entry by size and time, so it is skipped unread. b.mp3 is read,
    // because its time differs.
    EXPECT_EQ(hook.read, (std::set<std::string>{"a.mp3", "b.mp3", "e.mp3"}));  // c.mp3 is not even opened
  }
  const Tree copy = listTree(f.mirror());

  // The changed file: the earlier copy moved whole into this run's versions folder, the new one took its place.
  const std::vector<std::string> runs = f.versionRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(isStamp(runs[0])) << runs[0];
  const Tree version = listTree(JoinPath(f.versionsRoot(), runs[0]));
  ASSERT_EQ(version.size(), 2u);  // RECORDER and RECORDER/a.mp3
  // Node equality includes the inode, so the versioned file is the earlier mirror copy itself,
  // moved rather than copied.
  EXPECT_EQ(version.at("RECORDER/a.mp3"), first.at("RECORDER/a.mp3"));
  EXPECT_EQ(version.at("RECORDER").perm, 0700u);
  for (const std::string& folder :
       {JoinPath(f.archive, "Versoes"), f.versionsRoot(), JoinPath(f.versionsRoot(), runs[0])}) {
    EXPECT_EQ(base::Lstat(folder)->mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(copy.at("RECORDER/a.mp3").content, "segunda versão, mais longa");
  EXPECT_EQ(copy.at("RECORDER/a.mp3").modified, (kSec + 60) * 1000000000 + kNsec);
  EXPECT_EQ(copy.at("RECORDER/a.mp3").perm, 0600u);

  // The touched file keeps its copy, now with the new time.
  EXPECT_EQ(copy.at("RECORDER/b.mp3").ino, first.at("RECORDER/b.mp3").ino);
  EXPECT_EQ(copy.at("RECORDER/b.mp3").modified, (kSec + 60) * 1000000000 + 42);
  // The untouched file was left alone, and the deleted one keeps its copy and its entry.
  EXPECT_EQ(copy.at("RECORDER/c.mp3"), first.at("RECORDER/c.mp3"));
  // A file deleted from the recorder keeps both its mirror copy and its index entry; nothing is
  // ever removed.
  EXPECT_EQ(copy.at("RECORDER/d.mp3"), first.at("RECORDER/d.mp3"));
  EXPECT_EQ(copy.at("RECORDER/e.mp3").content, "nova");

  const backupIndex secondIndex = f.index();
  EXPECT_EQ(secondIndex.at("RECORDER/a.mp3").sha256, base::Sha256Hex("segunda versão, mais longa"));
  EXPECT_EQ(secondIndex.at("RECORDER/b.mp3").modified, (kSec + 60) * 1000000000 + 42);
  EXPECT_EQ(secondIndex.at("RECORDER/b.mp3").sha256, firstIndex.at("RECORDER/b.mp3").sha256);
  EXPECT_EQ(secondIndex.at("RECORDER/d.mp3"), firstIndex.at("RECORDER/d.mp3"));
  EXPECT_EQ(listTree(f.recorder), recorderBefore);

  // Nothing changed since: nothing is read, no versions folder appears, and the index stays the same.
  CopyHook hook;
  EXPECT_OK(f.run());
  EXPECT_TRUE(hook.read.empty());
  // A run that replaces nothing makes no new stamp folder.
  EXPECT_EQ(f.versionRuns().size(), 1u);
  EXPECT_EQ(listTree(f.mirror()), copy);
  EXPECT_EQ(f.index(), secondIndex);
}

// Without an index every file is read, the marker included, and each is found equal to its copy.
// Equal copies are neither moved nor replaced, and the rebuilt index is byte-for-byte the first
// one.
TEST(BackupRecorderTest, ThoroughRunComparesEveryFileAndALostIndexOnlyRetimes) {
  Fixture f;
  f.write("RECORDER/x.mp3", "conteúdo certo");
  f.write("RECORDER/y.mp3", "outro");
  ASSERT_FALSE(f.run().error);
  const Tree first = listTree(f.mirror());
  const backupIndex firstIndex = f.index();

  // A lost index: every file is compared with its copy, found equal, and nothing is moved or replaced.
  ASSERT_EQ(::unlink(f.indexPath().c_str()), 0);
  {
    CopyHook hook;
    EXPECT_OK(f.run());
    EXPECT_EQ(hook.read, (std::set<std::string>{".corvellan.json", "x.mp3", "y.mp3"}));
  }
  EXPECT_EQ(listTree(f.mirror()), first);
  EXPECT_EQ(f.index(), firstIndex);
  EXPECT_TRUE(f.versionRuns().empty());

  // A copy damaged in the archive without a change of size or time: a quick run trusts it, a thorough one
  // finds it, moves it aside and copies the file again; an equal copy whose time drifted is only re-timed.
  const std::string damaged = JoinPath(f.mirror(), "RECORDER/x.mp3");
  // "errou" and "certo" are both five characters, so the damaged copy keeps the original size.
  WriteTestFile(damaged, "conteúdo errou");
  // Writing changed the copy's time; restoring kSec leaves size and time matching the index, so
  // only the content differs.
  setTime(damaged, kSec);
  {
    CopyHook hook;
    EXPECT_OK(f.run());
    // A quick run trusts size and time and opens nothing.
    EXPECT_TRUE(hook.read.empty());
    EXPECT_EQ(ReadTestFile(damaged), "conteúdo errou");
  }
  // The y.mp3 copy keeps its content but gets a drifted time, to show that a thorough run re-times
  // it rather than versioning it.
  setTime(JoinPath(f.mirror(), "RECORDER/y.mp3"), kSec + 1);
  {
    CopyHook hook;
    EXPECT_OK(f.run(/*thorough=*/true));
    EXPECT_EQ(hook.read, (std::set<std::string>{".corvellan.json", "x.mp3", "y.mp3"}));
  }
  EXPECT_EQ(ReadTestFile(damaged), "conteúdo certo");
  const std::vector<std::string> runs = f.versionRuns();
  ASSERT_EQ(runs.size(), 1u);
  const Tree version = listTree(JoinPath(f.versionsRoot(), runs[0]));
  // Only RECORDER and x.mp3 appear in the versions folder; the re-timed y.mp3 is not versioned.
  EXPECT_EQ(version.size(), 2u);
  EXPECT_EQ(version.at("RECORDER/x.mp3").content, "conteúdo errou");
  const Tree after = listTree(f.mirror());
  EXPECT_EQ(after.at("RECORDER/y.mp3"), first.at("RECORDER/y.mp3"));
  // The replacement copy has the original content, so the index ends equal to the first one.
  EXPECT_EQ(f.index(), firstIndex);
}

TEST(BackupRecorderTest, FileChangingDuringTheCopyFailsTheRunAndReplacesNothing) {
  const std::string big = bytes(100 * 1024, 2);
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
      {"appended",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       }},
      {"re-timed", [](const std::string& path) { setTime(path, kSec + 99); }},
      {"replaced by an equal file",
       [&](const std::string& path) {
         // Size, time and content all match the original, yet the run is still expected to fail,
         // because the file was replaced while being copied.
         WriteTestFile(path + ".new", big);
         setTime(path + ".new", kSec);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
  };
  // Each change gets a fresh fixture, so no earlier iteration's mirror or index carries over.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Fixture f;
    f.write("RECORDER/a.mp3", "antes");
    f.write("RECORDER/big.mp3", big);

    // A first run: nothing of big.mp3 reaches the mirror, and no index is written.
    {
      // The change is applied once 32 KiB of big.mp3 have reached the temporary copy.
      CopyHook hook(onCopy("big.mp3", 32 * 1024, change));
      BackupResult result = f.run();
      EXPECT_EQ(result.error.Message(), kBackupIncomplete);
      // The marker, a.mp3 and big.mp3 were counted before copying began, so the total stays 3
      // despite the failure.
      EXPECT_EQ(result.files, 3);
      EXPECT_EQ(result.folder, f.mirror());
    }
    // In name order a.mp3 comes before big.mp3, so it was already in place when the copy failed.
    EXPECT_EQ(ReadTestFile(JoinPath(f.mirror(), "RECORDER/a.mp3")), "antes");  // placed before the failure
    EXPECT_FALSE(base::Exists(JoinPath(f.mirror(), "RECORDER/big.mp3")));
    EXPECT_FALSE(base::Exists(f.indexPath()));
    EXPECT_EQ(leftovers(f.archive), std::vector<std::string>{});

    // With a copy in place, a change during the copy of its successor leaves that copy as it was.
    f.write("RECORDER/big.mp3", big);
    ASSERT_FALSE(f.run().error);
    const std::string indexText = ReadTestFile(f.indexPath());
    const Tree placed = listTree(f.mirror());
    f.write("RECORDER/big.mp3", bytes(100 * 1024, 3), kSec + 10);
    {
      CopyHook hook(onCopy("big.mp3", 64 * 1024, change));
      EXPECT_EQ(f.run().error.Message(), kBackupIncomplete);
    }
    // The earlier copy was not moved aside: the mirror, index text and versions folder all stay as
    // before the run.
    EXPECT_EQ(listTree(f.mirror()), placed);
    EXPECT_EQ(ReadTestFile(f.indexPath()), indexText);
    EXPECT_TRUE(f.versionRuns().empty());
    EXPECT_EQ(leftovers(f.archive), std::vector<std::string>{});
  }
}

TEST(BackupRecorderTest, CancellationStopsTheRunAndLeavesTheIndex) {
  Fixture f;
  f.write("RECORDER/a.mp3", bytes(100 * 1024, 4));
  f.write("RECORDER/b.mp3", "b");
  ASSERT_FALSE(f.run().error);
  const std::string indexText = ReadTestFile(f.indexPath());
  // Both files now differ from their copies, so both would be copied if the run went on.
  f.write("RECORDER/a.mp3", bytes(100 * 1024, 5), kSec + 1);
  f.write("RECORDER/b.mp3", "bb", kSec + 1);
  const Tree placed = listTree(f.mirror());

  // Cancelled in the middle of a copy: the one message of an incomplete copy, the cause kept beneath it.
  base::Context ctx = base::Context::Background().WithCancel();
  {
    // Cancels on the first chunk of the first file read, which is a.mp3 by name order.
    CopyHook hook([&](const std::string&, int64_t) { ctx.Cancel(); });
    BackupResult result = f.run(false, ctx);
    EXPECT_EQ(result.error.Message(), kBackupIncomplete);
    EXPECT_TRUE(result.error.Has(base::Tag::kCanceled));
    EXPECT_EQ(hook.read, std::set<std::string>{"a.mp3"});  // b.mp3 was never reached
  }
  EXPECT_EQ(listTree(f.mirror()), placed);
  EXPECT_EQ(ReadTestFile(f.indexPath()), indexText);
  EXPECT_EQ(leftovers(f.archive), std::vector<std::string>{});
  EXPECT_TRUE(f.versionRuns().empty());

  // Cancelled before anything was copied: the context's own error, unchanged.
  BackupResult early = f.run(false, ctx);
  EXPECT_EQ(early.error.Message(), ctx.Err().Message());
  EXPECT_TRUE(early.error.Has(base::Tag::kCanceled));
  EXPECT_EQ(listTree(f.mirror()), placed);
}

TEST(BackupRecorderTest, LinksAndSpecialFilesFailTheRunBeforeAnyCopy) {
  struct Case {
    const char* name;
    const char* rel;
    std::function<void(const std::string& path)> make;
    // The marker .corvellan.json sorts first at the root, and inside RECORDER, a.mp3 comes before
    // each special entry except "$RECYCLE.BIN", since '$' sorts before 'a'. That gives 2, or 1 for
    // that case.
    int64_t filesBefore;  // regular files met before it, in name order
  };
  auto link = [](const char* target) {
    return [target](const std::string& path) { ASSERT_EQ(::symlink(target, path.c_str()), 0); };
  };
  const std::vector<Case> cases = {
      {"link to a file", "RECORDER/link.mp3", link("a.mp3"), 2},
      {"link to a folder", "RECORDER/pasta", link("/"), 2},
      {"dangling link", "RECORDER/quebrado", link("nada"), 2},
      {"link named like an excluded folder", "RECORDER/$RECYCLE.BIN", link("/tmp"), 1},
      {"pipe", "RECORDER/pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 2},
      {"socket", "RECORDER/sock",
       [](const std::string& path) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The path must be shorter than sun_path, so that the zeroed address keeps a terminating
         // NUL.
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::copy(path.begin(), path.end(), addr.sun_path);
         // Binding creates the socket file. Closing the descriptor leaves that file in place for
         // the walk to meet.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write("RECORDER/a.mp3", "abc");
    c.make(JoinPath(f.recorder, c.rel));
    const Tree recorderBefore = listTree(f.recorder);

    BackupResult result = f.run();
    EXPECT_EQ(result.error.Message(), kBackupLink);
    EXPECT_EQ(result.files, c.filesBefore);
    const int64_t marker = static_cast<int64_t>(ReadTestFile(JoinPath(f.recorder, ".corvellan.json")).size());
    // The marker's bytes always count; a.mp3's three bytes count only when it was met before the
    // special entry.
    EXPECT_EQ(result.bytes, marker + (c.filesBefore == 2 ? 3 : 0));
    EXPECT_EQ(result.folder, f.mirror());
    // The walk fails before any copying, so the archive stays empty, without even a mirror folder.
    EXPECT_EQ(listTree(f.archive), Tree{});  // not even the mirror folder was made
    EXPECT_EQ(listTree(f.recorder), recorderBefore);
  }

  // Inside an excluded folder a link does not matter; in the mirror folder it does.
  Fixture f;
  f.write("RECORDER/a.mp3", "abc");
  // A link inside an excluded folder at the root and a pipe inside a lower-case $recycle.bin below
  // RECORDER are both passed over, so this run succeeds.
  f.write("System Volume Information/ignorado", "x");
  ASSERT_EQ(::symlink("/", JoinPath(f.recorder, "System Volume Information/link").c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(JoinPath(f.recorder, "RECORDER/$recycle.bin"), 0755));
  ASSERT_EQ(::mkfifo(JoinPath(f.recorder, "RECORDER/$recycle.bin/pipe").c_str(), 0600), 0);
  EXPECT_OK(f.run());
  // A link planted inside the mirror fails the next run. The index and the old copy of a.mp3 stay
  // as they were, so the mirror is checked as well as the recorder.
  ASSERT_EQ(::symlink("/", JoinPath(f.mirror(), "RECORDER/atalho").c_str()), 0);
  const std::string indexText = ReadTestFile(f.indexPath());
  f.write("RECORDER/a.mp3", "abcd", kSec + 1);
  BackupResult mirrored = f.run();
  EXPECT_EQ(mirrored.error.Message(), kBackupLink);
  EXPECT_EQ(ReadTestFile(f.indexPath()), indexText);
  EXPECT_EQ(ReadTestFile(JoinPath(f.mirror(), "RECORDER/a.mp3")), "abc");
}

// Each case must fail without touching anything. The two marker cases fail before the mirror
// folder is known; the rest fail once it is known.
TEST(BackupRecorderTest, RefusesAnotherRecorderAndFoldersThatAreNotSeparateAndReal) {
  struct Case {
    const char* name;
    std::function<std::string(Fixture&)> setup;  // returns the root to back up
    std::string_view want;
    bool folder;  // whether the mirror folder is already known when it fails
  };
  const std::vector<Case> cases = {
      {"no marker",
       [](Fixture& f) {
         EXPECT_FALSE(base::MkdirAll(f.tmp.Join("vazio"), 0700));
         return f.tmp.Join("vazio");
       },
       kBackupMismatch, false},
      {"another recorder's marker",
       [](Fixture& f) {
         EXPECT_FALSE(base::MkdirAll(f.tmp.Join("outro"), 0700));
         EXPECT_TRUE(Register(f.tmp.Join("outro"), "Outro").ok());
         return f.tmp.Join("outro");
       },
       kBackupMismatch, false},
      {"archive inside the recorder",
       [](Fixture& f) {
         EXPECT_FALSE(f.store->SetPersonalArchive(JoinPath(f.recorder, "copias")));
         return f.recorder;
       },
       kBackupTargetInvalid, true},
      {"recorder inside the mirror",
       [](Fixture& f) {
         const std::string inside = JoinPath(f.mirror(), "rec");
         // The registered recorder's marker is copied into a folder inside the mirror, so that
         // this folder passes as the same recorder.
         WriteTestFile(JoinPath(inside, ".corvellan.json"), ReadTestFile(JoinPath(f.recorder, ".corvellan.json")));
         return inside;
       },
       kBackupTargetInvalid, true},
      {"recorder reached through a link",
       [](Fixture& f) {
         EXPECT_EQ(::symlink(f.recorder.c_str(), f.tmp.Join("atalho").c_str()), 0);
         return f.tmp.Join("atalho");
       },
       kBackupNotReal, true},
      {"archive reached through a link",
       [](Fixture& f) {
         EXPECT_EQ(::symlink(f.archive.c_str(), f.tmp.Join("atalho").c_str()), 0);
         EXPECT_FALSE(f.store->SetPersonalArchive(f.tmp.Join("atalho")));
         return f.recorder;
       },
       kBackupNotReal, true},
      {"archive gone",
       [](Fixture& f) {
         // Removing the archive folder leaves the store's setting pointing at nothing.
         EXPECT_EQ(::rmdir(f.archive.c_str()), 0);
         return f.recorder;
       },
       kBackupNotReal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write("RECORDER/a.mp3", "abc");
    const std::string root = c.setup(f);
    // Read after setup, so that it reflects any archive the case set.
    const std::string folder = f.store->BackupFolder();
    const Tree before = listTree(f.tmp.path());
    BackupResult result = BackupRecorder(base::Context::Background(), *f.store, root, false);
    EXPECT_EQ(result.error.Message(), c.want);
    EXPECT_EQ(result.files, 0);
    EXPECT_EQ(result.folder, c.folder ? folder : "");
    EXPECT_EQ(listTree(f.tmp.path()), before);
  }
}

TEST(BackupRecorderTest, IndexIsReadOnlyWithinItsLimitsAndAsAnObjectOfEntries) {
  Fixture f;
  f.write("RECORDER/a.mp3", "abc");
  ASSERT_FALSE(f.run().error);
  const std::string good = ReadTestFile(f.indexPath());

  // An index of exactly 32 MiB is read and used: nothing is copied again, and it is written back compact.
  {
    std::string padded = good;
    // 32 * 1024 * 1024 = 33554432 bytes. The padding is JSON whitespace, so the padded index at
    // exactly the limit still decodes.
    padded.resize(static_cast<size_t>(kBackupIndexLimit), ' ');
    WriteTestFile(f.indexPath(), padded);
    CopyHook hook;
    EXPECT_OK(f.run());
    EXPECT_TRUE(hook.read.empty());
    // A run that copied nothing still writes the index back, in compact form.
    EXPECT_EQ(ReadTestFile(f.indexPath()), good);
  }
  // Member names in another letter case are read too.
  {
    std::string upper = good;
    for (const std::string name : {"size", "modified", "sha256"}) {
      std::string from = "\"" + name + "\"", to = from;
      for (char& ch : to) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Searching resumes at the replaced text, which now holds capitals and no longer matches, so
      // each occurrence is replaced once.
      for (size_t at = upper.find(from); at != std::string::npos; at = upper.find(from, at)) {
        upper.replace(at, from.size(), to);
      }
    }
    ASSERT_NE(upper, good);
    WriteTestFile(f.indexPath(), upper);
    CopyHook hook;
    EXPECT_OK(f.run());
    EXPECT_TRUE(hook.read.empty());
  }

  auto content = [](std::string text) {
    return [text](const std::string& path) { WriteTestFile(path, text); };
  };
  const std::vector<std::tuple<const char*, std::function<void(const std::string&)>, std::string_view>> cases = {
      {"one byte over 32 MiB",
       [&](const std::string& path) {
         std::string padded = good;
         padded.resize(static_cast<size_t>(kBackupIndexLimit) + 1, ' ');
         WriteTestFile(path, padded);
       },
       kBackupIndexInvalid},
      {"a folder", [](const std::string& path) { ASSERT_FALSE(base::MkdirAll(path, 0700)); }, kBackupIndexInvalid},
      {"a link to a good index",
       [&](const std::string& path) {
         WriteTestFile(path + ".real", good);
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       },
       kBackupIndexInvalid},
      {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, kBackupIndexInvalid},
      {"null", content("null"), kBackupIndexUndecodable},
      {"a list", content("[]"), kBackupIndexUndecodable},
      {"empty", content(""), kBackupIndexUndecodable},
      {"cut short", content("{\"RECORDER/a.mp3\":"), kBackupIndexUndecodable},
      {"an entry that is a number", content("{\"RECORDER/a.mp3\":5}"), kBackupIndexUndecodable},
      {"a size that is text", content("{\"RECORDER/a.mp3\":{\"size\":\"3\"}}"), kBackupIndexUndecodable},
  };
  const Tree placed = listTree(f.mirror());
  for (const auto& [name, make, want] : cases) {
    SCOPED_TRACE(name);
    // The ".real" target from the link case is removed too, so each case starts with no index.
    ASSERT_FALSE(base::RemoveIfExists(f.indexPath()));
    ASSERT_FALSE(base::RemoveIfExists(f.indexPath() + ".real"));
    make(f.indexPath());
    const Tree before = listTree(f.archive);
    // Even a thorough run copies nothing while the index is unusable, so the archive stays exactly
    // as it was.
    BackupResult result = f.run(/*thorough=*/true);
    EXPECT_EQ(result.error.Message(), want);
    EXPECT_EQ(result.folder, f.mirror());
    EXPECT_EQ(listTree(f.archive), before);  // nothing copied, the index left as it was
  }
  EXPECT_EQ(listTree(f.mirror()), placed);
}

TEST(BackupRecorderTest, NeverReplacesWhatStandsInTheWay) {
  Fixture f;
  f.write("RECORDER/a.mp3", "primeira");
  f.write("RECORDER/b.mp3", "b");
  ASSERT_FALSE(f.run().error);

  // The versions folder reached through a link: the earlier copy stays in the mirror, nothing goes elsewhere.
  const std::string elsewhere = f.tmp.Join("outro-lugar");
  ASSERT_FALSE(base::MkdirAll(elsewhere, 0700));
  // The link stands where the versions folder belongs. The run refuses it, so the earlier copy of
  // a.mp3 is neither moved nor replaced.
  ASSERT_EQ(::symlink(elsewhere.c_str(), JoinPath(f.archive, "Versoes").c_str()), 0);
  f.write("RECORDER/a.mp3", "segunda", kSec + 1);
  EXPECT_EQ(f.run().error.Message(), kBackupIncomplete);
  EXPECT_EQ(ReadTestFile(JoinPath(f.mirror(), "RECORDER/a.mp3")), "primeira");
  EXPECT_EQ(listTree(elsewhere), Tree{});
  // Only the link is removed, so the next part runs with no versions folder at all.
  ASSERT_EQ(::unlink(JoinPath(f.archive, "Versoes").c_str()), 0);

  // A folder where the mirror copy of a file belongs is left with its content.
  ASSERT_EQ(::unlink(JoinPath(f.mirror(), "RECORDER/b.mp3").c_str()), 0);
  // A user's folder now stands at the mirror path of b.mp3. The run fails rather than move or
  // replace it, and leaves no temporary copy behind.
  WriteTestFile(JoinPath(f.mirror(), "RECORDER/b.mp3/dentro"), "do usuário");
  f.write("RECORDER/b.mp3", "bb", kSec + 1);
  EXPECT_EQ(f.run().error.Message(), kBackupIncomplete);
  EXPECT_EQ(ReadTestFile(JoinPath(f.mirror(), "RECORDER/b.mp3/dentro")), "do usuário");
  EXPECT_EQ(leftovers(f.archive), std::vector<std::string>{});
}

TEST(BackupStampTest, DateTimeAndNanosecondsInUTC) {
  // The nanoseconds are zero-padded to nine digits, so 12345678 becomes 012345678.
  EXPECT_EQ(backupStamp(base::Time::FromUnix(1738367999, 12345678)), "20250131T235959.012345678");
  EXPECT_EQ(backupStamp(base::Time::FromUnix(0, 0)), "19700101T000000.000000000");
  // The same instant given in local time still yields the UTC stamp, so the host's time zone plays
  // no part.
  EXPECT_EQ(backupStamp(base::Time::FromUnix(1738367999, 999999999).Local()), "20250131T235959.999999999");
}

TEST(MkdirRealBackupPathTest, CreatesMissingFoldersAndRefusesLinks) {
  TempDir tmp;
  const std::string made = tmp.Join("Versoes/abc/run/RECORDER");
  ASSERT_FALSE(mkdirRealBackupPath(made));
  // Every level created, not just the last one, gets mode 0700.
  for (const char* rel : {"Versoes", "Versoes/abc", "Versoes/abc/run", "Versoes/abc/run/RECORDER"}) {
    EXPECT_EQ(base::Lstat(tmp.Join(rel))->mode & 07777, 0700u) << rel;
  }
  EXPECT_FALSE(mkdirRealBackupPath(made));  // an existing real folder is fine

  ASSERT_EQ(::symlink(tmp.Join("Versoes").c_str(), tmp.Join("atalho").c_str()), 0);
  WriteTestFile(tmp.Join("arquivo"), "x");
  // Refused are a link as the path itself, a path below a link, and a regular file as the path or
  // below it. "atalho/novo/pasta" would otherwise create Versoes/novo through the link.
  for (const char* rel : {"atalho", "atalho/abc", "atalho/novo/pasta", "arquivo", "arquivo/pasta"}) {
    EXPECT_TRUE(mkdirRealBackupPath(tmp.Join(rel))) << rel;
  }
  EXPECT_FALSE(base::Exists(tmp.Join("Versoes/novo")));
}

TEST(BackupIndexTest, NullEntryReadsAsEmptyAndPathsKeepTheirCase) {
  // A null entry decodes as a zeroed backupEntry, and the unknown "extra" member is ignored. Path
  // keys keep their case, so both spellings stay separate entries.
  auto index = decodeBackupIndex(R"({"RECORDER/A.mp3":null,"recorder/a.mp3":{"size":1,"extra":true}})");
  ASSERT_TRUE(index.ok()) << index.error().Message();
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at("RECORDER/A.mp3"), backupEntry{});
  EXPECT_EQ(index->at("recorder/a.mp3").size, 1);
}

}  // namespace
}  // namespace corvellan::syncer
