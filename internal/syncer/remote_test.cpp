/*
 * Exercises the delivery hub against real temporary folders: local destinations run the rclone
 * that FindRclone finds, while small shell scripts take rclone's place to force races, copies cut
 * short and Google Drive answers. Each test builds a Queue, which is a data directory whose store
 * holds jobs and their blobs, and points an Rclone hub at it. It then calls Upload directly or
 * runs ProcessOne. Afterwards it checks the job's stored status, attempts, error and next attempt,
 * the files in the destination, and whether the blob is still there. Site delivery goes through
 * the paired site fixture instead of rclone.
 */
#include "internal/syncer/remote.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"
#include "internal/syncer/site.h"
#include "internal/syncer/testing/site_fixture.h"

namespace corvellan::syncer {
namespace {

using base::ReadTestFile;
using base::TempDir;
using base::WriteTestFile;
using namespace std::chrono_literals;

// Every job that Queue::add creates carries this id, and the borrowed-computer test writes the
// same id into the config so that its registration matches those jobs.
const std::string kRecorderId(48, 'd');

// A vault in memory that counts saves.
class MemoryVault : public Vault {
 public:
  // Always passes, so the only way a test can make the vault refuse is through fail in Load.
  Error Check() override { return {}; }
  // Setting fail makes the hub report its own credential message before rclone is started;
  // otherwise the stored credentials are returned unchanged.
  Result<Credentials> Load() override {
    if (fail) return Error::New("locked");
    return stored;
  }
  // The save count lets the Drive tests prove that a renewed token is written back exactly once
  // and that an unchanged token is never written.
  Error Save(const Credentials& c) override {
    ++saves;
    stored = c;
    return {};
  }
  Credentials stored;
  bool fail = false;
  int saves = 0;
};

// A data directory with jobs whose blobs are in place.
struct Queue {
  // Lives as long as the Queue, and store is opened inside it, so the member order matters: data
  // must be declared before store.
  TempDir data;
  // Dereferencing the Result assumes the store opened; a failure here aborts the test instead of
  // returning an error.
  std::shared_ptr<Store> store = *OpenStore(data.path());

  // Hashes, size and blob all come from content, and the id mixes path, destination and content,
  // so the same recording sent to two destinations gives two distinct jobs.
  Job add(const std::string& path, const std::string& content, const std::string& destination) {
    Job job;
    job.recorderId = kRecorderId;
    job.path = path;
    job.sha256 = base::Sha256Hex(content);
    job.md5 = base::Md5Hex(content);
    job.id = base::Sha256Hex(path + destination + content);
    job.size = static_cast<int64_t>(content.size());
    job.destination = destination;
    job.status = std::string(kStatusPending);
    // The blob is written under its SHA-256 before the job is queued, so a job is never visible
    // without its data.
    WriteTestFile(store->Blob(job.sha256), content);
    EXPECT_TRUE(store->Update([&](State& s) {
                       // Every add switches the RECORDER-only scope on; the scope test turns it
                       // off again after adding its jobs.
                       s.config.recorderOnly = true;
                       s.jobs.push_back(job);
                       return Error();
                     })
                    .ok());
    return job;
  }
  // An unknown id yields a default Job, so later expectations fail on empty fields instead of
  // crashing.
  Job get(const std::string& id) {
    for (const Job& j : store->Snapshot().jobs) {
      if (j.id == id) return j;
    }
    return {};
  }
};

// Returns an empty string when rclone is missing; the first delivery test asserts that it is
// non-empty.
std::string realRclone() {
  auto found = FindRclone();
  return found.ok() ? *found : "";
}

// The hub has neither a Site nor a Vault, and Dir is the data directory, which is where the
// leftover check looks for per-run configuration files.
std::unique_ptr<Rclone> localHub(const Queue& q, const std::string& binary = realRclone()) {
  auto hub = std::make_unique<Rclone>();
  hub->Binary = binary;
  hub->Dir = q.data.path();
  hub->LocalOnly = true;
  return hub;
}

// Hubs live for the whole test program: a hub holds a lock and is never moved.
std::vector<std::unique_ptr<Rclone>> localHubs;

void expectNoRcloneLeftovers(const std::string& dir) {
  // rfind(prefix, 0) == 0 is a starts-with test; the Drive test shows that each run's --config
  // file is named with this prefix inside Dir.
  for (const auto& e : *base::ReadDir(dir)) EXPECT_NE(e.name.rfind(".rclone-", 0), 0u) << e.name;
}

// The destination ends with a slash and the job path "RECORDER/A/x.MP3" arrives under that same
// relative path; the blob is deleted only after success, and a second step finds no due job.
TEST(LocalDeliveryTest, DeliversIntoRecorderStructureVerifiedAndRemovesBlob) {
  ASSERT_FALSE(realRclone().empty());
  Queue q;
  TempDir dest;
  Job job = q.add("RECORDER/A/x.MP3", "áudio da aula", dest.path() + "/");
  Rclone& hub = *localHubs.emplace_back(localHub(q));
  QueueStep step = ProcessOne(base::Context::Background(), *q.store, hub);
  ASSERT_TRUE(step.attempted);
  ASSERT_TRUE(step.error.ok()) << step.error.Message();
  Job done = q.get(job.id);
  EXPECT_EQ(done.status, kStatusUploaded);
  EXPECT_EQ(done.remotePath, "RECORDER/A/x.MP3");
  EXPECT_EQ(ReadTestFile(dest.Join("RECORDER/A/x.MP3")), "áudio da aula");
  EXPECT_FALSE(base::Exists(q.store->Blob(job.sha256)));
  expectNoRcloneLeftovers(q.data.path());

  QueueStep none = ProcessOne(base::Context::Background(), *q.store, hub);
  EXPECT_FALSE(none.attempted);
}

// Three rounds against one job. A file with the same content counts as delivered, with no copy. A
// different file at the name pushes the copy to the short-hash name. Different files at all three
// candidate names make the upload fail.
TEST(LocalDeliveryTest, FindsEarlierCopyAndChoosesFreeNames) {
  Queue q;
  TempDir dest;
  Job job = q.add("RECORDER/x.y.MP3", "conteúdo", dest.path());
  Rclone& hub = *localHubs.emplace_back(localHub(q));
  auto ctx = base::Context::Background();

  // The same recording already there: delivered, nothing copied.
  WriteTestFile(dest.Join("RECORDER/x.y.MP3"), "conteúdo");
  auto again = hub.Upload(ctx, *q.store, job);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, "RECORDER/x.y.MP3");

  // Another file holds the name: the short-hash name is used, the other file is untouched.
  WriteTestFile(dest.Join("RECORDER/x.y.MP3"), "outro");
  auto second = hub.Upload(ctx, *q.store, job);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // For "x.y.MP3" the split is at the last dot, giving stem "x.y" and extension ".MP3"; the first
  // 12 hex digits of the SHA-256 go between them in brackets.
  std::string shortName = "x.y [" + job.sha256.substr(0, 12) + "].MP3";
  EXPECT_EQ(*second, "RECORDER/" + shortName);
  EXPECT_EQ(ReadTestFile(dest.Join("RECORDER/x.y.MP3")), "outro");
  EXPECT_EQ(ReadTestFile(dest.Join("RECORDER/" + shortName)), "conteúdo");

  // All three names taken by other files: nothing is copied.
  WriteTestFile(dest.Join("RECORDER/" + shortName), "outro 2");
  // The third candidate uses the full SHA-256 in the same place; once it is taken too, no name is
  // left.
  WriteTestFile(dest.Join("RECORDER/x.y [" + job.sha256 + "].MP3"), "outro 3");
  auto conflict = hub.Upload(ctx, *q.store, job);
  EXPECT_EQ(conflict.error().Message(), "conflito de nomes no destino; os arquivos foram preservados");
  // Exactly three files remain, so none of the occupying files was overwritten and nothing new was
  // added.
  EXPECT_EQ(base::ReadDir(dest.Join("RECORDER"))->size(), 3u);
}

// rclone lists a control character as a look-alike symbol; a local folder's names are compared as they are.
TEST(LocalDeliveryTest, NamesWithControlCharactersAreFoundAsTheyAre) {
  // The third name already contains U+2401, the visible symbol for the first name's byte 0x01, so
  // a name that only looks alike must not count as the same file.
  for (const std::string name : {"ctl\x01x.mp3", "tab\tx.mp3", "sym\u2401x.mp3"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    Queue q;
    TempDir dest;
    Job job = q.add("RECORDER/" + name, "conteúdo", dest.path());
    Rclone& hub = *localHubs.emplace_back(localHub(q));
    auto ctx = base::Context::Background();

    WriteTestFile(dest.Join("RECORDER/" + name), "conteúdo");
    auto earlier = hub.Upload(ctx, *q.store, job);
    ASSERT_TRUE(earlier.ok()) << earlier.error().Message();
    EXPECT_EQ(*earlier, "RECORDER/" + name);
    // A single entry proves that the matching earlier copy was accepted and nothing was copied
    // beside it.
    EXPECT_EQ(base::ReadDir(dest.Join("RECORDER"))->size(), 1u);

    WriteTestFile(dest.Join("RECORDER/" + name), "outro");
    auto beside = hub.Upload(ctx, *q.store, job);
    ASSERT_TRUE(beside.ok()) << beside.error().Message();
    // Dropping the last four characters removes ".mp3", so the bracket lands before the extension
    // just as it does for plain names.
    const std::string shortName = name.substr(0, name.size() - 4) + " [" + job.sha256.substr(0, 12) + "].mp3";
    EXPECT_EQ(*beside, "RECORDER/" + shortName);
    EXPECT_EQ(ReadTestFile(dest.Join("RECORDER/" + name)), "outro");
    EXPECT_EQ(ReadTestFile(dest.Join("RECORDER/" + shortName)), "conteúdo");
  }
}

// A name with no dot is all stem, so the bracketed short hash goes at the very end.
TEST(LocalDeliveryTest, NameWithoutExtensionEndsWithTheBracket) {
  Queue q;
  TempDir dest;
  Job job = q.add("RECORDER/semext", "x", dest.path());
  WriteTestFile(dest.Join("RECORDER/semext"), "y");
  auto delivered = localHub(q)->Upload(base::Context::Background(), *q.store, job);
  ASSERT_TRUE(delivered.ok()) << delivered.error().Message();
  EXPECT_EQ(*delivered, "RECORDER/semext [" + job.sha256.substr(0, 12) + "]");
}

TEST(LocalDeliveryTest, FileAppearingBeforeTheCopyIsNeverReplaced) {
  Queue q;
  TempDir dest, tools;
  Job job = q.add("RECORDER/x.MP3", "nosso", dest.path());
  // Between the listing and the copy another program puts a file at the chosen name.
  std::string wrapper = tools.Join("rclone");
  // The script plants "alheio" at the target as soon as it sees copyto, and then runs the real
  // rclone, so the real copy still happens after the foreign file appears.
  WriteTestFile(wrapper, "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = copyto ]; then printf alheio > '" +
                             dest.Join("RECORDER/x.MP3") + "'; fi; done\nexec '" + realRclone() + "' \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  QueueStep step = ProcessOne(base::Context::Background(), *q.store, *localHub(q, wrapper));
  ASSERT_TRUE(step.attempted);
  // The delivered copy cannot be confirmed as the single matching file, so the step fails even
  // though rclone itself succeeded.
  EXPECT_EQ(step.error.Message(),
            "o destino ainda não confirmou uma cópia única com tamanho e MD5 corretos; a cópia local foi mantida");
  EXPECT_EQ(ReadTestFile(dest.Join("RECORDER/x.MP3")), "alheio");
  Job after = q.get(job.id);
  // The result is an ordinary failed attempt: the job stays pending with one attempt, the foreign
  // file keeps its content, and the blob stays for a retry.
  EXPECT_EQ(after.status, kStatusPending);
  EXPECT_EQ(after.attempts, 1);
  EXPECT_TRUE(base::Exists(q.store->Blob(job.sha256)));
}

// rclone writes a local target in place: a copy cut short must never show under the recording's name, and a
// hidden left-over of a killed run goes at the next copy into that folder.
TEST(LocalDeliveryTest, CopyCutShortLeavesNothingVisible) {
  Queue q;
  TempDir dest, tools;
  Job job = q.add("RECORDER/x.MP3", "gravação inteira", dest.path());
  // A hidden part file from an earlier killed run, which the next copy into RECORDER has to clear
  // away.
  WriteTestFile(dest.Join("RECORDER/.corvellan-part-left-over"), "gravação");
  // A copy that writes half its target and fails, as a killed rclone would leave it.
  std::string wrapper = tools.Join("rclone");
  // Trace: once last equals copyto, the current argument is the source, so copying is set and that
  // argument is skipped. The argument after it is the target, which gets "meia", and the script
  // exits with status 1.
  WriteTestFile(wrapper, R"(#!/bin/sh
last=
for a in "$@"; do
  if [ "$last" = copyto ]; then copying=1; last=$a; continue; fi
  if [ -n "$copying" ]; then printf meia > "$a"; exit 1; fi
  last=$a
done
exec ')" + realRclone() + R"(' "$@"
)");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  QueueStep step = ProcessOne(base::Context::Background(), *q.store, *localHub(q, wrapper));
  ASSERT_TRUE(step.attempted);
  EXPECT_NE(step.error.Message().find("rclone não concluiu copyto"), std::string::npos) << step.error.Message();
  auto names = base::ReadDir(dest.Join("RECORDER"));
  ASSERT_TRUE(names.ok());
  // An empty folder shows that both the half-written target and the older hidden part file are
  // gone. The streamed message indexes an entry only when the assertion fails, and the folder is
  // then non-empty.
  EXPECT_TRUE(names->empty()) << (*names)[0].name;

  // The real copy then delivers under the recording's own name, with nothing hidden beside it.
  ASSERT_TRUE(q.store->Update([&](State& s) {
    // A zero time clears the back-off so that the job is due at once.
    for (Job& j : s.jobs) j.nextAttempt = base::Time();
    return base::Error();
  }).ok());
  step = ProcessOne(base::Context::Background(), *q.store, *localHub(q));
  ASSERT_TRUE(step.attempted);
  EXPECT_TRUE(step.error.ok()) << step.error.Message();
  EXPECT_EQ(ReadTestFile(dest.Join("RECORDER/x.MP3")), "gravação inteira");
  names = base::ReadDir(dest.Join("RECORDER"));
  ASSERT_TRUE(names.ok());
  // One entry: the recording under its own name, with no part file left beside it.
  EXPECT_EQ(names->size(), 1u);
}

TEST(QueueStepTest, FailuresBackOffAndBlobIsKept) {
  Queue q;
  TempDir dest;
  Job job = q.add("RECORDER/x.MP3", "original", dest.path());
  // Overwriting the blob breaks its match with the job's hashes, so every attempt fails before
  // anything reaches the destination.
  WriteTestFile(q.store->Blob(job.sha256), "damaged");
  Rclone& hub = *localHubs.emplace_back(localHub(q));
  // The wait doubles from 2 s as 2^attempts and is capped at 256 s: attempts 1 to 8 give 2 to 256,
  // and attempt 9 gives 256 again.
  const int expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 256};
  for (int i = 0; i < 9; ++i) {
    base::Time before = base::Time::Now();
    QueueStep step = ProcessOne(base::Context::Background(), *q.store, hub);
    ASSERT_TRUE(step.attempted);
    EXPECT_EQ(step.error.Message(), "a cópia local falhou na verificação; ela foi mantida para diagnóstico");
    Job after = q.get(job.id);
    EXPECT_EQ(after.attempts, i + 1);
    EXPECT_EQ(after.error, step.error.Message());
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(after.nextAttempt.Sub(before));
    EXPECT_GE(wait.count(), expected[i]);
    // The one-second slack covers the clock moving between before and the moment nextAttempt is
    // stored.
    EXPECT_LE(wait.count(), expected[i] + 1);
    // Not due yet; make it due for the next round.
    EXPECT_FALSE(ProcessOne(base::Context::Background(), *q.store, hub).attempted);
    ASSERT_TRUE(q.store->Update([](State& s) {
                       for (Job& j : s.jobs) j.nextAttempt = base::Time();
                       return Error();
                     })
                    .ok());
  }
  EXPECT_TRUE(base::ReadDir(dest.path())->empty());
  EXPECT_EQ(ReadTestFile(q.store->Blob(job.sha256)), "damaged");

  // Success clears the error and the back-off but keeps the count.
  WriteTestFile(q.store->Blob(job.sha256), "original");
  QueueStep ok = ProcessOne(base::Context::Background(), *q.store, hub);
  ASSERT_TRUE(ok.error.ok()) << ok.error.Message();
  Job done = q.get(job.id);
  EXPECT_EQ(done.attempts, 9);
  EXPECT_EQ(done.error, "");
  EXPECT_TRUE(done.nextAttempt.IsZero());
}

TEST(QueueStepTest, DamagedAttemptCountStillBacksOff) {
  struct Case {
    int64_t stored;
    int64_t attempts;
    // The stored count, the count expected after one more failure, and the expected wait in
    // seconds.
    int wait;
  } cases[] = {{-5, 1, 2},
               {std::numeric_limits<int>::max(), int64_t{std::numeric_limits<int>::max()} + 1, 256},
               {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Queue q;
    Job job = q.add("RECORDER/x.MP3", "original", "/tmp/nowhere");
    // As in the previous test, the damaged blob makes the attempt fail, which is what produces a
    // count to check.
    WriteTestFile(q.store->Blob(job.sha256), "damaged");
    ASSERT_TRUE(q.store->Update([&](State& s) {
                       s.jobs[0].attempts = c.stored;
                       return Error();
                     })
                    .ok());
    base::Time before = base::Time::Now();
    QueueStep step = ProcessOne(base::Context::Background(), *q.store, *localHubs.emplace_back(localHub(q)));
    ASSERT_TRUE(step.attempted);
    EXPECT_FALSE(step.error.ok());
    Job after = q.get(job.id);
    EXPECT_EQ(after.attempts, c.attempts);
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(after.nextAttempt.Sub(before));
    EXPECT_GE(wait.count(), c.wait);
    EXPECT_LE(wait.count(), c.wait + 1);
  }
}

TEST(QueueStepTest, WithoutRecorderScopeDeliversRootFilesAndKeepsPersonalCopies) {
  Queue q;
  TempDir dest, archive;
  Job first = q.add("x.mp3", "primeira", dest.path());
  Job second = q.add("y.mp3", "segunda", dest.path());
  // The scope is turned off only after add has set it, so root-level paths such as "x.mp3" become
  // deliverable.
  ASSERT_TRUE(q.store->Update([](State& s) {
                     s.config.recorderOnly = false;
                     return Error();
                   })
                  .ok());
  ASSERT_TRUE(q.store->SetPersonalArchive(archive.path()).ok());
  // A different file already at the second job's name in the personal archive.
  WriteTestFile(archive.Join("y.mp3"), "outra");
  Rclone& hub = *localHubs.emplace_back(localHub(q));

  // A job in the recorder's root folder lands in the destination's root, under its name alone.
  QueueStep delivered = ProcessOne(base::Context::Background(), *q.store, hub);
  ASSERT_TRUE(delivered.attempted);
  ASSERT_TRUE(delivered.error.ok()) << delivered.error.Message();
  EXPECT_EQ(q.get(first.id).remotePath, "x.mp3");
  EXPECT_EQ(ReadTestFile(dest.Join("x.mp3")), "primeira");
  EXPECT_EQ(ReadTestFile(archive.Join("x.mp3")), "primeira");

  // A personal copy that cannot be kept fails the attempt: the job waits and its blob stays.
  QueueStep refused = ProcessOne(base::Context::Background(), *q.store, hub);
  ASSERT_TRUE(refused.attempted);
  EXPECT_EQ(refused.error.Message(), "já existe um arquivo diferente na pasta pessoal; ele foi preservado");
  Job after = q.get(second.id);
  EXPECT_EQ(after.status, kStatusPending);
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(after.error, refused.error.Message());
  EXPECT_TRUE(base::Exists(q.store->Blob(second.sha256)));
  EXPECT_EQ(ReadTestFile(archive.Join("y.mp3")), "outra");
}

TEST(QueueStepTest, BorrowedComputerDropsEveryDeliveredBlob) {
  Queue q;
  TempDir dest;
  Job earlier = q.add("RECORDER/a.mp3", "entregue antes", dest.path());
  Job job = q.add("RECORDER/b.mp3", "nova", dest.path());
  ASSERT_TRUE(q.store->Update([&](State& s) {
                     s.config.recorderId = kRecorderId;
                     s.config.destination = dest.path();
                     // The earlier job is already uploaded but its blob is still on disk, which is
                     // the leftover the borrowed mode has to remove.
                     s.jobs[0].status = std::string(kStatusUploaded);
                     return Error();
                   })
                  .ok());
  ASSERT_TRUE(q.store->SetBorrowed(true).ok());
  QueueStep step = ProcessOne(base::Context::Background(), *q.store, *localHubs.emplace_back(localHub(q)));
  ASSERT_TRUE(step.attempted);
  ASSERT_TRUE(step.error.ok()) << step.error.Message();
  EXPECT_FALSE(base::Exists(q.store->Blob(job.sha256)));
  EXPECT_FALSE(base::Exists(q.store->Blob(earlier.sha256))) << "the left-over blob of an earlier delivery";
  // Nothing is left to deliver: the registration takes the place of the state file.
  EXPECT_FALSE(base::Exists(q.data.Join("state.json")));
  EXPECT_TRUE(base::Exists(q.data.Join("recorder.json")));
  EXPECT_EQ(q.store->Snapshot().jobs.size(), 2u);
}

TEST(QueueStepTest, CancelledAttemptChangesNothing) {
  Queue q;
  TempDir dest;
  Job job = q.add("RECORDER/x.MP3", "a", dest.path());
  // Cancelled before the step starts.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Rclone& hub = *localHubs.emplace_back(localHub(q));
  QueueStep step = ProcessOne(ctx, *q.store, hub);
  // The job was picked, so the step counts as attempted. Cancellation is not stored as a failure:
  // the attempts, error and status are all unchanged.
  EXPECT_TRUE(step.attempted);
  EXPECT_TRUE(step.error.Has(base::Tag::kCanceled));
  Job after = q.get(job.id);
  EXPECT_EQ(after.attempts, 0);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.status, kStatusPending);
}

TEST(QueueStepTest, OutOfScopeAndSiteWithoutClient) {
  Queue q;
  // "MUSIC/" lies outside the RECORDER scope that add switches on, so Upload refuses it and
  // ProcessOne never picks it.
  Job outside = q.add("MUSIC/x.MP3", "a", "/tmp/nowhere");
  Rclone& hub = *localHubs.emplace_back(localHub(q));
  EXPECT_EQ(hub.Upload(base::Context::Background(), *q.store, outside).error().Message(),
            "envio bloqueado: arquivo fora de RECORDER");
  EXPECT_FALSE(ProcessOne(base::Context::Background(), *q.store, hub).attempted);
  // A "site:" destination needs the hub's Site client, which this local hub does not have.
  Job site = q.add("RECORDER/x.MP3", "b", "site:https://biblioteca.example/Shiurim");
  EXPECT_EQ(hub.Upload(base::Context::Background(), *q.store, site).error().Message(),
            "conecte o aplicativo à biblioteca");
}

// A stand-in for rclone against Google Drive: records what it was given and answers from files.
struct FakeDrive {
  TempDir dir;
  std::string binary = dir.Join("rclone");
  // The script logs its arguments, its environment and the configuration file it was given. When a
  // newtoken file exists, it rewrites the token line in that configuration the way rclone does
  // after a refresh. A fail file makes it exit with status 7, and for lsjson it prints the listing
  // file or "[]".
  FakeDrive() {
    WriteTestFile(binary, R"(#!/bin/sh
log=')" + dir.path() + R"('
printf '%s\n' "$@" > "$log/args"
env > "$log/env"
config=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--config" ]; then config="$a"; fi
  prev="$a"
done
if [ -n "$config" ]; then cat "$config" > "$log/config"; fi
if [ -f "$log/newtoken" ] && [ -n "$config" ]; then
  sed -i "s|^token = .*|token = $(cat "$log/newtoken")|" "$config"
fi
if [ -f "$log/fail" ]; then exit 7; fi
for a in "$@"; do
  if [ "$a" = lsjson ]; then cat "$log/listing" 2>/dev/null || echo '[]'; fi
done
exit 0
)");
    EXPECT_EQ(::chmod(binary.c_str(), 0755), 0);
  }
  // Reads one of the files that the script logged or was given.
  std::string file(const char* name) { return ReadTestFile(dir.Join(name)); }
};

TEST(DriveTest, ConfigurationFileAndTokenWriteBack) {
  Queue q;
  FakeDrive drive;
  auto vault = std::make_shared<MemoryVault>();
  // Only the last three fields are read back by the tests: the client id, the client secret, which
  // the code calls ClientSecret, and Token.
  vault->stored = {"", "client-id", "segredo", R"({"access_token":"a","expiry":"0001-01-01T00:00:00Z"})"};
  Rclone hub;
  hub.Binary = drive.binary;
  hub.Dir = q.data.path();
  hub.Vault = vault;
  auto ctx = base::Context::Background();

  ASSERT_TRUE(hub.command(ctx, {"mkdir", "corvellan:Shiurim"}).ok());
  // The configuration is one section named corvellan, with scope drive.file and the token copied
  // unchanged.
  EXPECT_EQ(drive.file("config"),
            "[corvellan]\ntype = drive\nclient_id = client-id\nclient_secret = segredo\nscope = drive.file\n"
            "token = {\"access_token\":\"a\",\"expiry\":\"0001-01-01T00:00:00Z\"}\n");
  std::string args = drive.file("args");
  EXPECT_EQ(args.rfind("--config\n" + q.data.path() + "/.rclone-", 0), 0u) << args;
  // The fixed timeout and retry flags come after --config and before the command's own arguments.
  EXPECT_EQ(args.substr(args.find("--contimeout")),
            "--contimeout\n15s\n--timeout\n60s\n--retries\n1\n--low-level-retries\n3\nmkdir\ncorvellan:Shiurim\n");
  // The token in the configuration did not change, so nothing was written back to the vault.
  EXPECT_EQ(vault->saves, 0);
  expectNoRcloneLeftovers(q.data.path());

  // A renewed token is saved once; the run's failure comes after the write-back.
  WriteTestFile(drive.dir.Join("newtoken"), R"({"access_token":"b"})");
  WriteTestFile(drive.dir.Join("fail"), "");
  auto failed = hub.command(ctx, {"lsjson", "corvellan:Shiurim"});
  // The token is written back before the exit status is checked, so a failing run still keeps a
  // renewed token; the message includes exit status 7.
  EXPECT_EQ(failed.error().Message(),
            "rclone não concluiu lsjson; confira a conexão, a autorização e o espaço no destino (exit status 7)");
  EXPECT_EQ(vault->saves, 1);
  EXPECT_EQ(vault->stored.Token, R"({"access_token":"b"})");
  EXPECT_EQ(vault->stored.ClientSecret, "segredo");

  // A token line that is not JSON is not taken.
  WriteTestFile(drive.dir.Join("newtoken"), "not json");
  ::unlink(drive.dir.Join("fail").c_str());
  ASSERT_TRUE(hub.command(ctx, {"copyto", "a", "b"}).ok());
  EXPECT_EQ(vault->saves, 1);
  expectNoRcloneLeftovers(q.data.path());
}

TEST(DriveTest, CredentialChecksBeforeAnythingRuns) {
  Queue q;
  FakeDrive drive;
  auto vault = std::make_shared<MemoryVault>();
  Rclone hub;
  hub.Binary = drive.binary;
  hub.Dir = q.data.path();
  hub.Vault = vault;
  auto ctx = base::Context::Background();
  vault->fail = true;
  EXPECT_EQ(hub.command(ctx, {"mkdir", "x"}).error().Message(),
            "conecte o Google Drive; o cofre de credenciais do sistema precisa estar desbloqueado");
  vault->fail = false;
  // A newline in the secret would add a line of its own, here a second token line, to the
  // configuration file, so these credentials are refused.
  vault->stored = {"", "id", "secret\ntoken = {}", "{}"};
  EXPECT_EQ(hub.command(ctx, {"mkdir", "x"}).error().Message(), "credenciais inválidas");
  // No args file means that rclone never ran in either case.
  EXPECT_FALSE(base::Exists(drive.dir.Join("args")));
  expectNoRcloneLeftovers(q.data.path());
}

TEST(DriveTest, SessionFormUsesOnlyTheEnvironment) {
  Queue q;
  FakeDrive drive;
  auto vault = std::make_shared<SessionVault>();
  // With a SessionVault the credentials travel only through RCLONE_CONFIG_CORVELLAN_* variables.
  ASSERT_TRUE(vault->Save({"", "id-1", "sec-1", R"({"access_token":"x","refresh_token":"r"})"}).ok());
  Rclone hub;
  hub.Binary = drive.binary;
  hub.Dir = q.data.path();
  hub.Vault = vault;
  ::setenv("RCLONE_CONFIG_CORVELLAN_TOKEN", "herdado", 1);
  ::setenv("CORVELLAN_TEST_KEEP", "sim", 1);
  auto out = hub.command(base::Context::Background(), {"lsjson", "corvellan:Shiurim"});
  ::unsetenv("RCLONE_CONFIG_CORVELLAN_TOKEN");
  ::unsetenv("CORVELLAN_TEST_KEEP");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::string env = drive.file("env");
  // An inherited variable with the same name is replaced by the vault's token, while unrelated
  // variables pass through unchanged.
  EXPECT_EQ(env.find("herdado"), std::string::npos);
  EXPECT_NE(env.find("CORVELLAN_TEST_KEEP=sim"), std::string::npos);
  EXPECT_NE(env.find("RCLONE_CONFIG_CORVELLAN_TYPE=drive"), std::string::npos);
  EXPECT_NE(env.find("RCLONE_CONFIG_CORVELLAN_CLIENT_ID=id-1"), std::string::npos);
  EXPECT_NE(env.find("RCLONE_CONFIG_CORVELLAN_CLIENT_SECRET=sec-1"), std::string::npos);
  EXPECT_NE(env.find(R"(RCLONE_CONFIG_CORVELLAN_TOKEN={"access_token":"x","refresh_token":"r"})"),
            std::string::npos);
  EXPECT_NE(env.find("RCLONE_CONFIG_CORVELLAN_SCOPE=drive.file"), std::string::npos);
  // --config is given an empty value and no configuration file is written.
  EXPECT_EQ(drive.file("args").rfind("--config\n\n--contimeout", 0), 0u);
  EXPECT_FALSE(base::Exists(drive.dir.Join("config")));
  expectNoRcloneLeftovers(q.data.path());
}

TEST(DriveTest, ListingRules) {
  Queue q;
  FakeDrive drive;
  auto vault = std::make_shared<MemoryVault>();
  vault->stored = {"", "id", "secret", "{}"};
  Rclone hub;
  hub.Binary = drive.binary;
  hub.Dir = q.data.path();
  hub.Vault = vault;
  Job job = q.add("RECORDER/x.MP3", "abc", "corvellan:Shiurim");
  auto ctx = base::Context::Background();

  // MD5 in upper case under the hash name "MD5": already delivered.
  std::string md5 = job.md5;
  // Upper-casing the MD5 shows that hash values are compared without regard to case.
  for (char& c : md5) c = static_cast<char>(std::toupper(c));
  WriteTestFile(drive.dir.Join("listing"), R"([{"Name":"x.MP3","Size":3,"Hashes":{"MD5":")" + md5 + R"("}}])");
  auto delivered = hub.Upload(ctx, *q.store, job);
  ASSERT_TRUE(delivered.ok()) << delivered.error().Message();
  EXPECT_EQ(*delivered, "RECORDER/x.MP3");
  // The listing is requested for the job's folder under the destination, here the destination plus
  // "/RECORDER".
  EXPECT_NE(drive.file("args").find("corvellan:Shiurim/RECORDER"), std::string::npos);

  // Two entries named x.MP3 make the upload fail even though one of them matches, and neither
  // entry is deleted.
  WriteTestFile(drive.dir.Join("listing"), R"([{"Name":"x.MP3","Size":3,"Hashes":{"md5":")" + job.md5 +
                                               R"("}},{"Name":"x.MP3","Size":9,"Hashes":{}}])");
  EXPECT_EQ(hub.Upload(ctx, *q.store, job).error().Message(),
            "existem arquivos duplicados chamados x.MP3 no destino; nenhuma cópia foi removida");

  // A JSON object instead of an array is rejected as an invalid answer, while "null" is read as an
  // empty folder.
  WriteTestFile(drive.dir.Join("listing"), R"({"Name":"x"})");
  EXPECT_EQ(hub.Upload(ctx, *q.store, job).error().Message().rfind("resposta inválida do destino: ", 0), 0u);
  WriteTestFile(drive.dir.Join("listing"), "null");
  EXPECT_TRUE(hub.files(ctx, "corvellan:Shiurim")->empty());
}

TEST(SiteDeliveryTest, QueueStepDeliversToTheSiteAndFinishesRemovedRecordings) {
  fakesite::SiteFixture f;
  ASSERT_EQ(f.Pair(), "");
  auto destination = f.site->Destination("Shiurim");
  ASSERT_TRUE(destination.ok()) << destination.error().Message();
  Queue q;
  // 3 MiB plus 17 bytes, a size that is not a whole number of mebibytes.
  std::string content(3 * 1024 * 1024 + 17, 'a');
  Job job = q.add("RECORDER/FOLDER_A/aula.MP3", content, *destination);
  Rclone hub;
  hub.Site = f.site;
  hub.Dir = q.data.path();

  QueueStep step = ProcessOne(base::Context::Background(), *q.store, hub);
  ASSERT_TRUE(step.attempted);
  ASSERT_TRUE(step.error.ok()) << step.error.Message();
  Job done = q.get(job.id);
  EXPECT_EQ(done.status, kStatusUploaded);
  EXPECT_EQ(done.remotePath, job.path);
  EXPECT_FALSE(base::Exists(q.store->Blob(job.sha256)));
  auto uploads = f.fake.Uploads();
  // The fixture saw exactly one upload, holding the full content.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].data, content);

  // A recording the site's administrator removed: finished as "removed", nothing sent, blob gone.
  Job removed = q.add("RECORDER/FOLDER_A/outra.MP3", "removida", *destination);
  fakesite::Item item;
  item.id = std::string(48, 'e');
  item.sha256 = removed.sha256;
  item.size = removed.size;
  item.folder = "Shiurim";
  item.filename = "outra.MP3";
  // The site already holds an item with the same SHA-256 and size, marked as removed.
  item.removed = true;
  f.fake.AddItem(item);
  QueueStep second = ProcessOne(base::Context::Background(), *q.store, hub);
  ASSERT_TRUE(second.error.ok()) << second.error.Message();
  Job after = q.get(removed.id);
  EXPECT_EQ(after.status, kStatusRemoved);
  EXPECT_EQ(after.remotePath, removed.path);
  EXPECT_EQ(after.error, "");
  EXPECT_FALSE(base::Exists(q.store->Blob(removed.sha256)));
  // Still one upload: the removed recording was finished without sending anything.
  EXPECT_EQ(f.fake.Uploads().size(), 1u);
}

}  // namespace
}  // namespace corvellan::syncer
