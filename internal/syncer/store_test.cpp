/*
 * Exercises the syncer's store, which keeps its queue and configuration in state.json inside a
 * directory. OpenStore loads that file, or recorder.json when no recorder is registered, and
 * refuses damaged input without touching it. Update runs a callback on a working copy and commits
 * only when the callback returns no error and the file write succeeds. Snapshot, JobsAt, JobByID,
 * BlobNeeded and the scope counters answer from the committed state. Several tests pin the exact
 * bytes written, and each test works in its own TempDir so no state carries over between cases.
 */
#include "internal/syncer/store.h"
#include "internal/syncer/testing/jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"

namespace corvellan::syncer {
namespace {

using base::ReadTestFile;
using base::TempDir;
using base::WriteTestFile;

// Exact bytes after the first commit on an empty directory with recorderOnly set: unset config
// texts are written as empty strings, the jobs array is empty, and no newline follows the closing
// brace.
constexpr const char* kFirstState = R"({
  "version": 1,
  "config": {
    "recorderOnly": true,
    "recorderId": "",
    "recorderName": "",
    "lastRoot": "",
    "destination": ""
  },
  "jobs": []
})";


// Forwards to testjobs::Make with status defaulting to pending; the lookup test below expects
// these jobs to carry the destination "/dest".
Job makeJob(const std::string& path, const std::string& content, std::string_view status = kStatusPending) {
  return testjobs::Make(path, content, status);
}

// Records a non-fatal failure and returns nullptr when opening fails, so most callers dereference
// the result and rely on the recorded failure to explain a crash.
std::shared_ptr<Store> open(const std::string& dir) {
  auto store = OpenStore(dir);
  EXPECT_TRUE(store.ok()) << store.error().Message();
  return store.ok() ? *store : nullptr;
}

// Sorted so comparisons do not depend on directory listing order; a failed ReadDir yields an empty
// list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  auto list = base::ReadDir(dir);
  if (list.ok()) {
    for (auto& e : *list) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Opening creates only the blobs directory, with mode 0700. state.json is not written until the
// first Update, and version defaults to 1. Masking with 07777 keeps the permission bits and drops
// the file-type bits.
TEST(StoreTest, EmptyDirectoryOpensWithDefaultsAndWritesNothing) {
  TempDir dir;
  auto store = open(dir.path());
  State state = store->Snapshot();
  EXPECT_EQ(state.version, 1);
  EXPECT_TRUE(state.jobs.empty());
  EXPECT_FALSE(state.config.recorderOnly);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"blobs"});
  EXPECT_EQ(base::Stat(dir.Join("blobs"))->mode & 07777, 0700u);
}

// The committed file must match kFirstState byte for byte and be created with mode 0600.
TEST(StoreTest, FirstStateIsByteExact) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->Update([](State& s) {
                     s.config.recorderOnly = true;
                     return Error();
                   })
                  .ok());
  EXPECT_EQ(ReadTestFile(dir.Join("state.json")), kFirstState);
  EXPECT_EQ(base::Stat(dir.Join("state.json"))->mode & 07777, 0600u);
}

// Empty optional members (sourceFingerprint, remotePath, error) are left out of the file, but
// attempts is written even when it is 0. The nextAttempt of 1797086253 s plus 250000000 ns checks
// that a fractional second survives the round trip exactly.
TEST(StoreTest, JobsRoundTripWithOptionalMembersLeftOut) {
  TempDir dir;
  auto store = open(dir.path());
  Job job = makeJob("RECORDER/FOLDER_A/a.mp3", "abc");
  job.nextAttempt = base::Time::FromUnix(1797086253, 250000000);
  ASSERT_TRUE(store->Update([&](State& s) {
                     s.jobs.push_back(job);
                     return Error();
                   })
                  .ok());
  std::string text = ReadTestFile(dir.Join("state.json"));
  EXPECT_EQ(text.find("sourceFingerprint"), std::string::npos);
  EXPECT_EQ(text.find("remotePath"), std::string::npos);
  EXPECT_EQ(text.find("\"error\""), std::string::npos);
  EXPECT_NE(text.find("\"attempts\": 0,"), std::string::npos);

  auto reopened = open(dir.path());
  State state = reopened->Snapshot();
  ASSERT_EQ(state.jobs.size(), 1u);
  EXPECT_EQ(state.jobs[0].path, job.path);
  EXPECT_EQ(state.jobs[0].nextAttempt, job.nextAttempt);
  EXPECT_EQ(state.jobs[0].sha256, job.sha256);
}

// Member names are matched regardless of case (CONFIG, RecorderId, ID), unknown members such as
// "extra" are ignored, a missing version reads as 1, and whitespace and a newline after the
// document are accepted.
TEST(StoreTest, LenientReadingOfStateFile) {
  TempDir dir;
  Job job = makeJob("RECORDER/x.mp3", "x");
  // Upper-casing the hex digest checks that the reader accepts either case.
  std::string upper = job.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  WriteTestFile(dir.Join("state.json"), R"({"CONFIG":{"RecorderId":"ab","destination":"/d"},"extra":1,
    "jobs":[{"ID":")" + job.id + R"(","path":"RECORDER/x.mp3","sha256":")" + upper +
                                          R"(","md5":")" + job.md5 +
                                          R"(","size":1,"destination":"/d","status":"uploaded",
    "nextAttempt":"0001-01-01T00:00:00Z"}]}  )" "\n");
  auto store = open(dir.path());
  State state = store->Snapshot();
  EXPECT_EQ(state.version, 1);
  EXPECT_EQ(state.config.recorderId, "ab");
  ASSERT_EQ(state.jobs.size(), 1u);
  // The job was stored with status "uploaded", which Completed reports as finished.
  EXPECT_TRUE(state.jobs[0].Completed());
}

// 1 << 40 = 1099511627776 does not fit in 32 bits. The file must hold the full number, and the job
// after it must still load with its own id.
TEST(StoreTest, LargeAttemptCountsLoadAndKeepTheirValue) {
  TempDir dir;
  Job big = makeJob("RECORDER/a.mp3", "a"), other = makeJob("RECORDER/b.mp3", "b");
  big.attempts = int64_t{1} << 40;
  {
    auto store = open(dir.path());
    ASSERT_TRUE(store->Update([&](State& s) {
                       s.jobs = {big, other};
                       return Error();
                     })
                    .ok());
  }
  EXPECT_NE(ReadTestFile(dir.Join("state.json")).find("\"attempts\": 1099511627776,"), std::string::npos);
  auto store = open(dir.path());
  ASSERT_NE(store, nullptr);
  State state = store->Snapshot();
  ASSERT_EQ(state.jobs.size(), 2u);
  EXPECT_EQ(state.jobs[0].attempts, int64_t{1} << 40);
  EXPECT_EQ(state.jobs[1].id, other.id);
}

// Each case writes one state.json to a fresh directory. OpenStore must fail, the file must keep
// its exact bytes, and only blobs and state.json may exist afterwards, so no temporary or
// rewritten file is left behind.
TEST(StoreTest, DamagedFilesAreRefusedAndLeftAlone) {
  Job good = makeJob("RECORDER/x.mp3", "x");
  // Builds one valid pending job object, then appends a single member that overrides or extends
  // it.
  auto jobObject = [&](const std::string& member, const std::string& raw) {
    std::string text = R"({"id":")" + good.id + R"(","path":"RECORDER/x.mp3","sha256":")" + good.sha256 +
                       R"(","md5":")" + good.md5 + R"(","size":1,"destination":"/d","status":"pending")";
    // A later member of the same name wins, which lets a case override one field.
    return text + ",\"" + member + "\":" + raw + "}";
  };
  auto jobWith = [&](const std::string& member, const std::string& raw) {
    return R"({"jobs":[)" + jobObject(member, raw) + "]}";
  };
  // Exact message for entries that parse but break a rule: a sha256 one digit short, backslash,
  // trailing slash or dot segments in a path, negative size, a status differing only in case, an
  // empty destination, an md5 of the wrong length, a repeated id, or an embedded NUL.
  const std::string invalidEntry = "entrada inválida na fila; preserve state.json antes de recuperar";
  // Prefix for text that does not parse or has the wrong type; the reader's detail follows it.
  const std::string damaged = "estado local inválido; preserve state.json antes de recuperar: ";
  // Version 4294967297 is 2^32 + 1 and -2147483649 is one below the 32-bit minimum. The expected
  // messages quote both in full, so the version must not be narrowed before it is compared. The
  // last case nests brackets 100000 deep inside an ignored member and must still be refused as
  // damage.
  struct Case {
    std::string text;
    // A trailing space marks a prefix; otherwise the message must match exactly.
    std::string message;  // full message, or a prefix ending in ": "
  } cases[] = {
      {jobWith("sha256", "\"" + good.sha256.substr(1) + "\""), invalidEntry},
      {jobWith("path", R"("RECORDER\\x.mp3")"), invalidEntry},
      {jobWith("path", R"("RECORDER/x.mp3/")"), invalidEntry},
      {jobWith("path", R"("RECORDER/./x.mp3")"), invalidEntry},
      {jobWith("path", R"("RECORDER/../x.mp3")"), invalidEntry},
      {jobWith("size", "-1"), invalidEntry},
      {jobWith("status", R"("Pending")"), invalidEntry},
      {jobWith("destination", R"("")"), invalidEntry},
      {jobWith("md5", "\"" + good.sha256 + "\""), invalidEntry},
      // A delivery's result goes to the first job with its id: a second one would stay pending for good.
      {R"({"jobs":[)" + jobObject("path", R"("RECORDER/x.mp3")") + "," + jobObject("path", R"("RECORDER/y.mp3")") +
           "]}",
       invalidEntry},
      {jobWith("nextAttempt", R"("amanhã")"), "estado local inválido; preserve state.json antes de recuperar: "},
      {jobWith("size", R"("1")"), "estado local inválido; preserve state.json antes de recuperar: "},
      {"{not json", "estado local inválido; preserve state.json antes de recuperar: "},
      {R"({"version":2})", "versão de estado não suportada: 2"},
      {R"({"version":4294967297})", "versão de estado não suportada: 4294967297"},
      {R"({"version":-2147483649})", "versão de estado não suportada: -2147483649"},
      // A NUL byte cuts a path short in every system call.
      {jobWith("path", R"("RECORDER/x.mp3\u0000y.mp3")"), invalidEntry},
      {jobWith("destination", R"("/d\u0000/x")"), invalidEntry},
      {R"({"config":{"destination":"/d\u0000x"}})", damaged},
      {R"({"config":{"lastRoot":"/media/x\u0000y"}})", damaged},
      // Text after the state is damage: rewriting would drop a second document's jobs.
      {jobWith("size", "1") + "trailing", "estado local inválido; preserve state.json antes de recuperar: "},
      {R"({"jobs":[]})" + jobWith("size", "1"), "estado local inválido; preserve state.json antes de recuperar: "},
      {R"({"version":1,"ignored":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "estado local inválido; preserve state.json antes de recuperar: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteTestFile(dir.Join("state.json"), c.text);
    auto store = OpenStore(dir.path());
    ASSERT_FALSE(store.ok()) << c.text;
    const std::string& message = store.error().Message();
    // rfind(prefix, 0) == 0 is a prefix test, and the size check requires some detail after the
    // prefix.
    if (c.message.back() == ' ') {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message) << c.text;
    }
    EXPECT_EQ(ReadTestFile(dir.Join("state.json")), c.text);
    // blobs is listed even though opening failed, so the directory is created before state.json is
    // judged.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blobs", "state.json"}));
  }
}

// recorder.json is used only while state.json holds no recorder id. In the third case the stored
// id "cafe" wins, so the garbage recorder file is never parsed. The refused cases are an empty
// destination, an id that is not 48 characters, a non-object, a second document after the first,
// and a NUL inside the destination.
TEST(StoreTest, RecorderFileSuppliesConfigurationOnlyWithoutRegisteredRecorder) {
  const std::string upperId(48, 'A');
  struct Case {
    // An empty text means the file is not written at all.
    std::string state;     // empty: no state.json
    std::string recorder;  // empty: no recorder.json
    bool ok;
    std::string recorderId;
  } cases[] = {
      {"", R"({"recorderId":")" + upperId + R"(","destination":"/d","recorderName":"R"})", true, upperId},
      {R"({"config":{"recorderId":""},"jobs":[]})", R"({"recorderId":")" + upperId + R"(","destination":"/d"})",
       true, upperId},
      {R"({"config":{"recorderId":"cafe","destination":"/x"}})", "garbage", true, "cafe"},
      {"", R"({"recorderId":")" + upperId + R"(","destination":""})", false, ""},
      {"", R"({"recorderId":"abc","destination":"/d"})", false, ""},
      {"", "[1,2]", false, ""},
      {"", R"({"recorderId":")" + upperId + R"(","destination":"/d"} {})", false, ""},
      {"", R"({"recorderId":")" + upperId + R"(","destination":"/d\u0000/x"})", false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.state.empty()) WriteTestFile(dir.Join("state.json"), c.state);
    if (!c.recorder.empty()) WriteTestFile(dir.Join("recorder.json"), c.recorder);
    auto store = OpenStore(dir.path());
    ASSERT_EQ(store.ok(), c.ok) << c.recorder;
    if (c.ok) {
      EXPECT_EQ((*store)->Snapshot().config.recorderId, c.recorderId);
    } else {
      // Every refused recorder file yields this one message, whatever the defect.
      EXPECT_EQ(store.error().Message(), "cadastro do gravador inválido; preserve recorder.json");
    }
  }
}

// A callback error is returned unchanged and leaves the committed state as it was.
TEST(StoreTest, FailedTransactionsChangeNothing) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->Update([](State& s) {
                     s.config.destination = "/first";
                     return Error();
                   })
                  .ok());
  std::string before = ReadTestFile(dir.Join("state.json"));

  Error err = store->Update([](State& s) {
    s.config.destination = "/second";
    return Error::New("desisto");
  });
  EXPECT_EQ(err.Message(), "desisto");
  EXPECT_EQ(store->Snapshot().config.destination, "/first");

  // A write that cannot happen: a folder stands where the file would be renamed to.
  TempDir other;
  auto blocked = open(other.path());
  // Writing a file inside state.json turns that name into a non-empty directory, so the rename
  // that commits the new state fails.
  base::WriteTestFile(other.Join("state.json/keep"), "x");
  err = blocked->Update([](State& s) {
    s.config.destination = "/third";
    return Error();
  });
  // The failure surfaces as EISDIR; memory keeps the last committed value and no temporary file
  // remains beside state.json.
  EXPECT_TRUE(err.Has(EISDIR)) << err.Message();
  EXPECT_EQ(blocked->Snapshot().config.destination, "");
  EXPECT_EQ(entries(other.path()), (std::vector<std::string>{"blobs", "state.json"}));
  // Checks the first directory: its file still holds the bytes from before the refused
  // transaction.
  EXPECT_EQ(ReadTestFile(dir.Join("state.json")), before);
}

// Snapshot returns a copy, so changing its jobs or config leaves the store's own state untouched.
TEST(StoreTest, SnapshotIsAPrivateCopy) {
  TempDir dir;
  auto store = open(dir.path());
  State copy = store->Snapshot();
  copy.jobs.push_back(makeJob("RECORDER/a.mp3", "a"));
  copy.config.destination = "/changed";
  EXPECT_TRUE(store->Snapshot().jobs.empty());
  EXPECT_EQ(store->Snapshot().config.destination, "");
}

// A second write replaces the first with mode 0600 and leaves no temporary file. A missing parent
// directory fails with ENOENT and creates nothing.
TEST(WritePrivateTest, WritesAtomicallyAndCleansUp) {
  TempDir dir;
  std::string path = dir.Join("panel.url");
  ASSERT_TRUE(WritePrivate(path, "one").ok());
  ASSERT_TRUE(WritePrivate(path, "two").ok());
  EXPECT_EQ(ReadTestFile(path), "two");
  EXPECT_EQ(base::Stat(path)->mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"panel.url"});

  Error err = WritePrivate(dir.Join("missing/x"), "data");
  EXPECT_TRUE(err.Has(ENOENT));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"panel.url"});
}

// 48 lowercase hex characters; two calls are expected to differ.
TEST(RandomIDTest, FortyEightLowerHex) {
  std::string id = RandomID();
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, RandomID());
}

// A path is in scope when it is relative, its first segment is RECORDER in any case, and at least
// one more segment follows. Empty, "." and ".." segments, a trailing slash, a backslash, a colon,
// a byte that is not valid UTF-8, and a longer first segment such as RECORDERS all fall outside. A
// leading dot in a file name is allowed.
TEST(ScopeTest, InRecorder) {
  struct Case {
    const char* path;
    bool in;
  } cases[] = {
      {"RECORDER/FOLDER/x.mp3", true}, {"recorder/x.mp3", true},  {"RECORDER", false},
      {"RECORDER/", false},            {"MUSIC/x.mp3", false},    {"RECORDER/a:b.mp3", false},
      {"/RECORDER/x.mp3", false},      {"RECORDER//x.mp3", false}, {"RECORDER/../x.mp3", false},
      {"RECORDER\\x.mp3", false},      {"RECORDER/\xff.mp3", false}, {"RECORDERS/x.mp3", false},
      {"RECORDER/./x.mp3", false},     {"RECORDER/x/..", false},  {"RECORDER/x.mp3/", false},
      {"RECORDER/.x.mp3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(InRecorder(c.path), c.in) << c.path;
  // The explicit length 16 keeps the embedded NUL in the view; a plain C string would end at it
  // and read as "RECORDER/a".
  EXPECT_FALSE(InRecorder(std::string_view("RECORDER/a\0b.mp3", 16)));
}

// Scope depends on config.recorderOnly. While it is false nothing is excluded. Once it is set,
// both MUSIC jobs count as excluded whatever their status (one uploaded, one pending), and Pending
// counts only the in-scope RECORDER/c.mp3, giving 1.
TEST(ScopeTest, ExcludedCountCountsEveryStatusOutsideRecorder) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->Update([](State& s) {
                     s.jobs.push_back(makeJob("MUSIC/a.mp3", "a", kStatusUploaded));
                     s.jobs.push_back(makeJob("MUSIC/b.mp3", "b"));
                     s.jobs.push_back(makeJob("RECORDER/c.mp3", "c"));
                     return Error();
                   })
                  .ok());
  EXPECT_EQ(store->ExcludedCount(), 0);
  EXPECT_TRUE(store->InScope("MUSIC/b.mp3"));
  ASSERT_TRUE(store->Update([](State& s) {
                     s.config.recorderOnly = true;
                     return Error();
                   })
                  .ok());
  EXPECT_EQ(store->ExcludedCount(), 2);
  EXPECT_FALSE(store->InScope("MUSIC/b.mp3"));
  EXPECT_TRUE(store->InScope("RECORDER/c.mp3"));
  EXPECT_EQ(store->Pending(), 1);
}

// Every kind of job the queue holds, and texts that need escaping, written exactly as they always were.
TEST(StoreTest, StateFileBytesArePinnedForEveryKindOfJob) {
  TempDir dir;
  auto store = open(dir.path());
  // Fixed-length repeated characters keep the ids and digests valid in length without real
  // hashing.
  auto job = [](char digit, std::string path, std::string_view status) {
    Job j;
    j.recorderId = std::string(48, 'a');
    j.id = std::string(64, digit);
    j.path = std::move(path);
    j.sha256 = std::string(64, 'b');
    j.md5 = std::string(32, 'c');
    j.size = 4096;
    j.destination = "site:https://biblioteca.example/Shiurim";
    j.status = std::string(status);
    return j;
  };
  // Just staged, before its fingerprint and date were known.
  Job fresh = job('1', "RECORDER/FOLDER_A/DS000001.MP3", kStatusPending);
  // Failed twice: waiting, with the local offset and a fraction of a second, and the failure's text.
  Job failed = job('2', "RECORDER/FOLDER_A/DS000002.MP3", kStatusPending);
  // Optional members set here must appear in the pinned text, in the file's fixed member order.
  failed.sourceFingerprint = "4096:1700000000123456789:" + std::string(64, 'd');
  failed.fileDate = "2023-11-14";
  failed.attempts = 2;
  // The offset -03:00 and the .25 fraction must come back as written, not converted to UTC.
  failed.nextAttempt = *base::Time::Parse("2026-03-01T09:30:15.25-03:00");
  // Holds quotes, angle brackets, an ampersand, a backslash, control bytes, accented UTF-8, U+2028
  // and a lone 0xFF byte, which together exercise every escaping path.
  failed.error = "falha: \"aspas\" <b> & \\ \n\t\x01 ação \xE2\x80\xA8 \xFF";
  // Delivered, a large recording.
  Job uploaded = job('3', "RECORDER/FOLDER_B/Aula de sexta.mp3", kStatusUploaded);
  uploaded.sourceFingerprint = "5000000000:1700000000000000000:" + std::string(64, 'e');
  // 5000000000 exceeds 32 bits and must be written in full.
  uploaded.size = 5000000000;
  uploaded.fileDate = "2023-11-17";
  uploaded.remotePath = "Shiurim/Aula de sexta.mp3";
  uploaded.nextAttempt = *base::Time::Parse("2026-03-01T12:00:00Z");
  // Removed by the site's administrator, to a local folder, outside RECORDER.
  Job removed = job('4', "MUSIC/ç.wav", kStatusRemoved);
  removed.destination = "/srv/aulas";
  removed.remotePath = "MUSIC/ç.wav";
  removed.attempts = 300;
  ASSERT_TRUE(store->Update([&](State& s) {
                     s.config.recorderId = std::string(48, 'a');
                     s.config.recorderName = "Gravador \"da sala\"";
                     s.config.lastRoot = "/media/ana/WS-883";
                     s.config.destination = "site:https://biblioteca.example/Shiurim";
                     s.jobs = {fresh, failed, uploaded, removed};
                     return Error();
                   })
                  .ok());
  constexpr const char* kPinned = R"({
  "version": 1,
  "config": {
    "recorderId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "recorderName": "Gravador \"da sala\"",
    "lastRoot": "/media/ana/WS-883",
    "destination": "site:https://biblioteca.example/Shiurim"
  },
  "jobs": [
    {
      "recorderId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "id": "1111111111111111111111111111111111111111111111111111111111111111",
      "path": "RECORDER/FOLDER_A/DS000001.MP3",
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "md5": "cccccccccccccccccccccccccccccccc",
      "size": 4096,
      "destination": "site:https://biblioteca.example/Shiurim",
      "status": "pending",
      "attempts": 0,
      "nextAttempt": "0001-01-01T00:00:00Z"
    },
    {
      "recorderId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "sourceFingerprint": "4096:1700000000123456789:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
      "id": "2222222222222222222222222222222222222222222222222222222222222222",
      "path": "RECORDER/FOLDER_A/DS000002.MP3",
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "md5": "cccccccccccccccccccccccccccccccc",
      "size": 4096,
      "fileDate": "2023-11-14",
      "destination": "site:https://biblioteca.example/Shiurim",
      "status": "pending",
      "attempts": 2,
      "nextAttempt": "2026-03-01T09:30:15.25-03:00",
      "error": "falha: \"aspas\" \u003cb\u003e \u0026 \\ \n\t\u0001 ação \u2028 �"
    },
    {
      "recorderId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "sourceFingerprint": "5000000000:1700000000000000000:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
      "id": "3333333333333333333333333333333333333333333333333333333333333333",
      "path": "RECORDER/FOLDER_B/Aula de sexta.mp3",
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "md5": "cccccccccccccccccccccccccccccccc",
      "size": 5000000000,
      "fileDate": "2023-11-17",
      "destination": "site:https://biblioteca.example/Shiurim",
      "status": "uploaded",
      "remotePath": "Shiurim/Aula de sexta.mp3",
      "attempts": 0,
      "nextAttempt": "2026-03-01T12:00:00Z"
    },
    {
      "recorderId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "id": "4444444444444444444444444444444444444444444444444444444444444444",
      "path": "MUSIC/ç.wav",
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "md5": "cccccccccccccccccccccccccccccccc",
      "size": 4096,
      "destination": "/srv/aulas",
      "status": "removed",
      "remotePath": "MUSIC/ç.wav",
      "attempts": 300,
      "nextAttempt": "0001-01-01T00:00:00Z"
    }
  ]
})";
  EXPECT_EQ(ReadTestFile(dir.Join("state.json")), kPinned);
}


// Texts are escaped as base::json escapes them, whatever the place of the awkward byte in the text.
TEST(StoreTest, StateFileEscapesAwkwardBytesAnywhereInATextAsJsonDoes) {
  // Each piece is an escaped byte, a multi-byte character or a plain character used as a control
  // case.
  const std::vector<std::string> awkward = {"\x01", "\x1F", "\"", "\\", "<", ">", "&", "\x7F", "\x80", "\xFF",
                                            "ç", "\xE2\x80\xA8", "\xE2\x80\xA9", "\n", "\t", " ", "~"};
  for (const std::string& odd : awkward) {
    // Runs at from 0 to 17, putting the piece first, in the middle and last within a fixed 17
    // letters of padding. For example, at = 3 gives "aaa" + piece + 14 z.
    for (size_t at = 0; at <= 17; ++at) {
      std::string text = std::string(at, 'a') + odd + std::string(17 - at, 'z');
      State state;
      state.config.recorderName = text;
      Job job = makeJob("RECORDER/a.mp3", "a");
      job.error = text;
      state.jobs.push_back(job);
      const std::string encoded = encodeState(state);
      const std::string quoted = base::json::Quote(text);
      // recorderName is followed by a comma because destination comes after it; error is the job's
      // last member, so it ends with a bare newline.
      EXPECT_NE(encoded.find("\"recorderName\": " + quoted + ",\n"), std::string::npos) << text;
      EXPECT_NE(encoded.find("\"error\": " + quoted + "\n"), std::string::npos) << text;
    }
  }
}

// A long queue is written in slices; the file is still every job in its one-job form, in queue order.
TEST(StoreTest, LongQueueIsWrittenJobByJobInQueueOrder) {
  // Each count runs in its own directory; the tests need only that large queues still produce the
  // one-job form per entry.
  for (int count : {2047, 5000, 9001}) {
    TempDir dir;
    auto store = open(dir.path());
    std::vector<Job> jobs;
    for (int i = 0; i < count; ++i) {
      // Every third job is uploaded, every second has a fingerprint and every fifth an error, so
      // neighbouring jobs differ in which optional members they write.
      Job job = makeJob("RECORDER/F/" + std::to_string(i) + ".mp3", std::to_string(i),
                        i % 3 == 0 ? kStatusUploaded : kStatusPending);
      if (i % 2 == 0) job.sourceFingerprint = "1:2:" + std::string(64, 'f');
      if (i % 5 == 0) job.error = "falha <" + std::to_string(i) + ">";
      jobs.push_back(job);
    }
    ASSERT_TRUE(store->Update([&](State& s) {
                       s.config.recorderOnly = true;
                       s.jobs = jobs;
                       return Error();
                     })
                    .ok());
    // Header for recorderOnly = true with an empty config, ending just after the opening bracket
    // of the jobs array.
    std::string expected = "{\n  \"version\": 1,\n  \"config\": {\n    \"recorderOnly\": true,\n"
                           "    \"recorderId\": \"\",\n    \"recorderName\": \"\",\n    \"lastRoot\": \"\",\n"
                           "    \"destination\": \"\"\n  },\n  \"jobs\": [";
    for (int i = 0; i < count; ++i) {
      State one;
      one.jobs.push_back(jobs[i]);
      const std::string alone = encodeState(one);
      // from points just past '[', so each slice starts with "\n    {" and ends before "\n  ]".
      // For i = 0 no comma is added; every later job is joined with ",".
      const size_t from = alone.find("[\n") + 1, to = alone.rfind("\n  ]");
      expected += (i == 0 ? "" : ",") + alone.substr(from, to - from);
    }
    expected += "\n  ]\n}";
    EXPECT_EQ(ReadTestFile(dir.Join("state.json")), expected) << count;
    auto reopened = open(dir.path());
    EXPECT_EQ(reopened->Snapshot().jobs.size(), static_cast<size_t>(count));
  }
}

// The working copy of a transaction is made in place of an earlier state; nothing of a failed transaction
// may leak into the next one.
TEST(StoreTest, TransactionAfterAFailedOneStartsFromTheCommittedState) {
  // A failed callback must not leave its edits in the working copy used by the next transaction.
  TempDir dir;
  auto store = open(dir.path());
  Job first = makeJob("RECORDER/a.mp3", "a"), second = makeJob("RECORDER/b.mp3", "b");
  ASSERT_TRUE(store->Update([&](State& s) {
                     s.jobs = {first, second};
                     return Error();
                   })
                  .ok());
  Error err = store->Update([](State& s) {
    s.jobs[0].status = std::string(kStatusUploaded);
    s.jobs.pop_back();
    return Error::New("desisto");
  });
  EXPECT_EQ(err.Message(), "desisto");
  // jobs[1] exists only if this copy again holds both committed jobs, since the refused callback
  // had popped one.
  ASSERT_TRUE(store->Update([](State& s) {
                     s.jobs[1].attempts = 7;
                     return Error();
                   })
                  .ok());
  State state = store->Snapshot();
  ASSERT_EQ(state.jobs.size(), 2u);
  EXPECT_EQ(state.jobs[0].status, kStatusPending);
  EXPECT_EQ(state.jobs[1].attempts, 7);
  EXPECT_EQ(store->JobsAt("RECORDER/b.mp3").size(), 1u);
  const std::string committed = ReadTestFile(dir.Join("state.json"));

  // A write that fails: a folder stands where the file would be renamed to.
  ASSERT_EQ(::rename(dir.Join("state.json").c_str(), dir.Join("aside.json").c_str()), 0);
  WriteTestFile(dir.Join("state.json/keep"), "x");
  err = store->Update([&](State& s) {
    s.jobs.push_back(makeJob("RECORDER/c.mp3", "c"));
    s.jobs[0].error = "nunca";
    return Error();
  });
  EXPECT_TRUE(err.Has(EISDIR)) << err.Message();
  // After the failed write the lookups still answer from the committed state: no job c and no
  // error text on a.
  EXPECT_TRUE(store->JobsAt("RECORDER/c.mp3").empty());
  EXPECT_TRUE(store->JobsAt("RECORDER/a.mp3").at(0).error.empty());
  base::RemoveTree(dir.Join("state.json"));
  // Restores the committed file so the empty transaction below can commit normally.
  ASSERT_EQ(::rename(dir.Join("aside.json").c_str(), dir.Join("state.json").c_str()), 0);

  // A transaction with no change rewrites the file. Equal bytes show that neither the refused
  // callback nor the failed write left anything behind.
  ASSERT_TRUE(store->Update([](State&) { return Error(); }).ok());
  EXPECT_EQ(ReadTestFile(dir.Join("state.json")), committed);
  EXPECT_EQ(store->Snapshot().jobs.size(), 2u);
}

// The lookups answer for the committed state after any change a transaction may make.
TEST(StoreTest, LookupsFollowEveryKindOfChange) {
  TempDir dir;
  auto store = open(dir.path());
  Job a = makeJob("RECORDER/a.mp3", "a"), b = makeJob("RECORDER/b.mp3", "b");
  // Same path and content as a, but uploaded and aimed at "/outro", so JobsAt returns two jobs for
  // one path.
  Job aElsewhere = testjobs::Make("RECORDER/a.mp3", "a", kStatusUploaded, "/outro");
  // Lists "destination status" for each job at a path, in the order JobsAt returns them.
  auto paths = [&](std::string_view path) {
    std::vector<std::string> out;
    for (const Job& job : store->JobsAt(path)) out.push_back(job.destination + " " + job.status);
    return out;
  };
  auto update = [&](const std::function<void(State&)>& change) {
    ASSERT_TRUE(store->Update([&](State& s) {
                       change(s);
                       return Error();
                     })
                    .ok());
  };

  EXPECT_TRUE(store->JobsAt("RECORDER/a.mp3").empty());
  update([&](State& s) { s.jobs = {a}; });
  EXPECT_EQ(paths("RECORDER/a.mp3"), std::vector<std::string>{"/dest pending"});
  // Appended at the end.
  update([&](State& s) { s.jobs.push_back(aElsewhere), s.jobs.push_back(b); });
  EXPECT_EQ(paths("RECORDER/a.mp3"), (std::vector<std::string>{"/dest pending", "/outro uploaded"}));
  EXPECT_EQ(store->JobByID(b.id)->path, "RECORDER/b.mp3");
  // Changed in place, without touching path or id.
  update([&](State& s) { s.jobs[0].status = std::string(kStatusUploaded); });
  EXPECT_EQ(paths("RECORDER/a.mp3"), (std::vector<std::string>{"/dest uploaded", "/outro uploaded"}));
  // A path changed, the order changed, a job removed.
  update([&](State& s) { s.jobs[2].path = "RECORDER/c.mp3"; });
  EXPECT_TRUE(store->JobsAt("RECORDER/b.mp3").empty());
  EXPECT_EQ(store->JobByID(b.id)->path, "RECORDER/c.mp3");
  // After the swap JobsAt lists "/outro" first, so its results follow queue order.
  update([&](State& s) { std::swap(s.jobs[0], s.jobs[1]); });
  EXPECT_EQ(paths("RECORDER/a.mp3"), (std::vector<std::string>{"/outro uploaded", "/dest uploaded"}));
  // Erasing the first job, now aElsewhere, drops both its path entry and its id.
  update([&](State& s) { s.jobs.erase(s.jobs.begin()); });
  EXPECT_EQ(paths("RECORDER/a.mp3"), std::vector<std::string>{"/dest uploaded"});
  EXPECT_FALSE(store->JobByID(aElsewhere.id).has_value());

  // Two jobs with one id: the first in queue order answers.
  Job twin = b;
  twin.path = "RECORDER/twin.mp3";
  update([&](State& s) { s.jobs.push_back(twin); });
  EXPECT_EQ(store->JobByID(b.id)->path, "RECORDER/c.mp3");

  // a's remaining job is uploaded, so its content is no longer needed; b and twin are pending, so
  // theirs is.
  EXPECT_FALSE(store->BlobNeeded(a.sha256));
  EXPECT_TRUE(store->BlobNeeded(b.sha256));
  // No transaction in this test set a destination, so the committed config keeps it empty.
  EXPECT_EQ(store->CurrentConfig().destination, "");
}

}  // namespace
}  // namespace corvellan::syncer
