/*
 * Tests the diagnostics log through its public functions: the 128-event cap, the exact bytes of
 * the stored file, how each member is cleaned, dating by a clock, failed writes, loading and
 * rejecting stored files, absent logs, concurrent use and the build keys. Most tests use a fresh
 * temporary folder and read the stored file back with the small helpers below. One test swaps in a
 * file system that fails a chosen call, and one uses a fake clock. Each test makes its own logs
 * with Log::New, so no state passes between tests.
 */
#include "internal/diagnostics/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <map>
#include <thread>

#include "internal/base/faulty_fs_testing.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"

namespace corvellan::diagnostics {
namespace {

using base::ReadTestFile;
using base::TempDir;
using base::Time;
using base::WriteTestFile;

// Parses a time text for the tests. A text that fails to parse is reported as a test failure, and
// a zero Time is returned so the test can go on to its other checks.
Time At(std::string_view text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Time();
}

// Lists the folder's entries whose names start with ".diagnostics-", and the tests take an empty
// list as proof that no such file stayed behind after a write. A folder that cannot be read also
// gives an empty list.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = base::ReadDir(dir);
  if (!entries.ok()) return names;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(".diagnostics-")) names.push_back(entry.name);
  }
  return names;
}

// A file that is not JSON is reported as a failure and yields a default Value, so the lookups that
// follow still run.
base::json::Value ReadJSON(const std::string& path) {
  auto value = base::json::Parse(ReadTestFile(path));
  EXPECT_TRUE(value.ok()) << path;
  return value.ok() ? *value : base::json::Value();
}

// A stored report with `count` events whose durations are 1..count.
std::string StoredReport(int count) {
  // The stored platform "darwin" differs from this build's key, so a loaded report can show that
  // the log reports its own platform and not the stored one.
  Report report;
  report.version = "0.9.0";
  report.platform = "darwin";
  report.arch = "arm64";
  report.generatedAt = At("2024-01-01T00:00:00Z");
  report.persistent = true;
  for (int i = 1; i <= count; ++i) {
    // Positional order is at, operation, kind, status, durationMs, requestId. Durations run
    // 1..count, so an event's durationMs tells its place in the stored list.
    report.events.push_back({At("2024-01-01T00:00:00Z"), "usb_scan", "success", 0, i, ""});
  }
  // Indented by 2, the same layout the log writes, as the byte-for-byte test shows.
  return base::json::Encode(ToJSON(report), 2);
}

TEST(LogTest, KeepsTheLast128AndRewritesTheFileEachTime) {
  TempDir dir;
  const std::string file = dir.Join("diagnostics.json");
  auto log = Log::New("1.0.0", file);
  // A missing file is the first run: persistent at once, created by the first record.
  EXPECT_TRUE(log->Snapshot().persistent);
  EXPECT_FALSE(base::Exists(file));

  // 129 records is one more than kMaxEvents, so the oldest (duration 1) falls out. The kept list
  // runs from 2 to 129.
  for (int i = 1; i <= 129; ++i) {
    log->Record({.operation = "queue_upload", .kind = "success", .durationMs = i});
    if (i == 1) {
      // The file exists right after the first Record, which shows that Record writes before it
      // returns.
      ASSERT_TRUE(base::Exists(file));
      EXPECT_EQ(ReadJSON(file)["events"].size(), 1u);
    }
  }
  Report report = log->Snapshot();
  ASSERT_EQ(report.events.size(), 128u);
  EXPECT_EQ(report.events.front().durationMs, 2);
  EXPECT_EQ(report.events.back().durationMs, 129);

  auto stored = ReadJSON(file);
  ASSERT_EQ(stored["events"].size(), 128u);
  EXPECT_EQ(stored["events"][0]["durationMs"], 2);
  EXPECT_EQ(stored["events"][127]["durationMs"], 129);
  EXPECT_EQ(stored["version"], "1.0.0");
  EXPECT_EQ(stored["persistent"], true);
  auto info = base::Stat(file);
  ASSERT_TRUE(info.ok());
  // Only the owner may read or write the stored file.
  EXPECT_EQ(info->mode & 0777, 0600u);
  // Whatever temporary file the write used must be gone once the write has ended.
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(LogTest, WritesTheDocumentByteForByte) {
  TempDir dir;
  const std::string file = dir.Join("diagnostics.json");
  auto log = Log::New("1.0.0", file);
  // A given time is kept as given, including its two-digit fraction ".12".
  log->Record({At("2024-05-01T12:30:45.12Z"), "site_upload_chunk", "http", 503, 1250, "0123456789abcdef01234567"});
  log->Record({At("2024-05-01T12:31:00Z"), "startup", "success", 0, 0, ""});

  std::string text = ReadTestFile(file);
  auto stored = ReadJSON(file);
  // generatedAt comes from the real clock, so the expected text takes it from the file. It must
  // still be a UTC time written with "Z".
  std::string generated = stored["generatedAt"].get<std::string>();
  auto generatedAt = Time::Parse(generated);
  ASSERT_TRUE(generatedAt.ok());
  EXPECT_EQ(generatedAt->Offset(), 0);
  EXPECT_TRUE(generated.ends_with("Z"));

  // Members appear in the order format, version, platform, arch, generatedAt, persistent, events.
  // The second event has zero status, zero duration and no reference, so those three members are
  // left out.
  const std::string want = std::string("{\n") +
                           "  \"format\": 1,\n"
                           "  \"version\": \"1.0.0\",\n"
                           "  \"platform\": \"" + std::string(Platform()) + "\",\n"
                           "  \"arch\": \"" + std::string(Arch()) + "\",\n"
                           "  \"generatedAt\": \"" + generated + "\",\n"
                           "  \"persistent\": true,\n"
                           "  \"events\": [\n"
                           "    {\n"
                           "      \"at\": \"2024-05-01T12:30:45.12Z\",\n"
                           "      \"operation\": \"site_upload_chunk\",\n"
                           "      \"kind\": \"http\",\n"
                           "      \"status\": 503,\n"
                           "      \"durationMs\": 1250,\n"
                           "      \"requestId\": \"0123456789abcdef01234567\"\n"
                           "    },\n"
                           "    {\n"
                           "      \"at\": \"2024-05-01T12:31:00Z\",\n"
                           "      \"operation\": \"startup\",\n"
                           "      \"kind\": \"success\"\n"
                           "    }\n"
                           "  ]\n"
                           "}";
  EXPECT_EQ(text, want);

  // An empty list is written as a list.
  Report empty = Snapshot(static_cast<Log*>(nullptr));
  // The null log's snapshot has no events. With an indent of 2, the empty list is written as "[]"
  // on the member's own line.
  std::string encoded = base::json::Encode(ToJSON(empty), 2);
  EXPECT_NE(encoded.find("\n  \"events\": []\n}"), std::string::npos) << encoded;
  // Without an indent the encoding is compact, with no spaces between members.
  EXPECT_TRUE(base::json::Encode(ToJSON(Log::New("1.0.0", "")->Snapshot())).ends_with(",\"events\":[]}"));
}

TEST(LogTest, CleansEveryEvent) {
  struct Case {
    Event given;
    std::string operation, kind;
    int64_t status, durationMs;
    std::string requestId;
  };
  // A valid reference: exactly 24 characters, all from 0-9a-f.
  const std::string ref = "0123456789abcdef01234567";
  // Words are matched exactly, so a wrong letter case falls back like an unknown word.
  // Out-of-range numbers become 0 and are not clamped: status keeps 100 and 599 but drops 99 and
  // 600, and duration keeps 0..300000 but drops -5 and 300001. A reference with upper case, 23 or
  // 25 characters, a newline or a 'g' becomes empty.
  const std::vector<Case> cases = {
      {{.operation = "upload", .kind = "javascript"}, "site_request", "unknown", 0, 0, ""},
      {{.operation = "", .kind = ""}, "site_request", "unknown", 0, 0, ""},
      {{.operation = "STARTUP", .kind = "Success"}, "site_request", "unknown", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .status = 99}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .status = 600}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .status = 100}, "startup", "success", 100, 0, ""},
      {{.operation = "startup", .kind = "success", .status = 599}, "startup", "success", 599, 0, ""},
      {{.operation = "startup", .kind = "success", .durationMs = -5}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .durationMs = 300001}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .durationMs = 300000}, "startup", "success", 0, 300000, ""},
      {{.operation = "startup", .kind = "success", .requestId = ref}, "startup", "success", 0, 0, ref},
      {{.operation = "startup", .kind = "success", .requestId = "0123456789ABCDEF01234567"}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .requestId = ref.substr(1)}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .requestId = ref + "8"}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .requestId = ref.substr(1) + "\n"}, "startup", "success", 0, 0, ""},
      {{.operation = "startup", .kind = "success", .requestId = ref.substr(1) + "g"}, "startup", "success", 0, 0, ""},
  };
  // An empty file name gives a memory-only log, so these records touch no file.
  auto log = Log::New("1.0.0", "");
  for (const auto& c : cases) log->Record(c.given);
  auto events = log->Snapshot().events;
  ASSERT_EQ(events.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].operation, cases[i].operation);
    EXPECT_EQ(events[i].kind, cases[i].kind);
    EXPECT_EQ(events[i].status, cases[i].status);
    EXPECT_EQ(events[i].durationMs, cases[i].durationMs);
    EXPECT_EQ(events[i].requestId, cases[i].requestId);
  }
  // Members at their zero value are left out of the JSON.
  auto json = ToJSON(events[3]);
  // events[3] is the case whose status 99 was cleaned to 0, so a cleaned value is left out of the
  // JSON too.
  EXPECT_FALSE(json.contains("status"));
  EXPECT_FALSE(json.contains("durationMs"));
  EXPECT_FALSE(json.contains("requestId"));

  // Every word of both vocabularies is kept as it is.
  ASSERT_EQ(Operations().size(), 18u);
  ASSERT_EQ(Kinds().size(), 18u);
  // Both vocabularies have 18 words, so pairing word i of each in one event covers every word of
  // both lists.
  auto words = Log::New("1.0.0", "");
  for (size_t i = 0; i < 18; ++i) words->Record({.operation = std::string(Operations()[i]), .kind = std::string(Kinds()[i])});
  auto kept = words->Snapshot().events;
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(kept[i].operation, Operations()[i]);
    EXPECT_EQ(kept[i].kind, Kinds()[i]);
  }
}

TEST(LogTest, FillsAMissingTimeAndKeepsAGivenOne) {
  TempDir dir;
  const std::string file = dir.Join("diagnostics.json");
  Time before = Time::NowUTC();
  // The log uses the real clock by default, so the filled-in time must fall between before and
  // after.
  auto log = Log::New("1.0.0", file);
  log->Record({.operation = "startup", .kind = "success"});
  // The -03:00 offset is kept as given and not converted to UTC.
  log->Record({.at = At("2024-05-01T10:00:00.5-03:00"), .operation = "startup", .kind = "success"});
  Time after = Time::NowUTC();
  auto events = log->Snapshot().events;
  EXPECT_GE(events[0].at, before);
  EXPECT_LE(events[0].at, after);
  // A time filled in by the log is in UTC.
  EXPECT_EQ(events[0].at.Offset(), 0);
  EXPECT_EQ(events[1].at.Format(), "2024-05-01T10:00:00.5-03:00");

  // Read back, a time keeps the offset it was written with.
  auto reloaded = Log::New("1.0.0", file)->Snapshot().events;
  // Both events were written by the records above and are read back from the file.
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded[0].at, events[0].at);
  EXPECT_EQ(reloaded[1].at.Format(), "2024-05-01T10:00:00.5-03:00");
}

// Without a time of its own an event is dated by the log's clock, in UTC, as is every report.
TEST(LogTest, DatesEventsAndReportsByItsClock) {
  // The fake clock starts at 08:09:10.25 at -03:00, which is 11:09:10.25 UTC.
  base::FakeClock clock(At("2030-06-07T08:09:10.25-03:00"));
  auto log = Log::New("1.0.0", "", clock);
  log->Record({.operation = "startup", .kind = "success"});
  // After 90 seconds the clock reads 11:10:40.25 UTC. The event keeps the time it was recorded,
  // while generatedAt takes the time of the Snapshot call.
  clock.Advance(std::chrono::seconds(90));
  Report report = log->Snapshot();
  ASSERT_EQ(report.events.size(), 1u);
  EXPECT_EQ(report.events[0].at.Format(), "2030-06-07T11:09:10.25Z");
  EXPECT_EQ(report.generatedAt.Format(), "2030-06-07T11:10:40.25Z");
  // The free Snapshot with a null log dates its report by the clock it is given.
  EXPECT_EQ(Snapshot(nullptr, clock).generatedAt.Format(), "2030-06-07T11:10:40.25Z");
}

// A write of the file that fails anywhere leaves the previous file whole and no temporary file beside it;
// the next record writes everything kept in memory.
TEST(LogTest, FailedWriteKeepsThePreviousFile) {
  using Call = base::FaultyFileSystem::Call;
  // Each round fails a different step of the write: opening, writing, flushing or renaming.
  for (Call call : {Call::kOpen, Call::kWrite, Call::kSync, Call::kRename}) {
    SCOPED_TRACE(static_cast<int>(call));
    TempDir dir;
    const std::string file = dir.Join("diagnostics.json");
    base::FaultyFileSystem fs;
    auto log = Log::New("1.0.0", file, base::RealClock(), fs);
    // The first record writes without faults, and its file is the baseline that the failed write
    // must leave unchanged.
    log->Record({.operation = "startup", .kind = "success"});
    const std::string before = ReadTestFile(file);
    // Arms one ENOSPC failure of the chosen call. Failed() then confirms that the second record's
    // write met it.
    fs.FailNth(call, 1, ENOSPC);
    log->Record({.operation = "usb_scan", .kind = "success"});
    EXPECT_EQ(fs.Failed(), 1);
    EXPECT_EQ(ReadTestFile(file), before);
    // Only diagnostics.json itself remains in the folder.
    EXPECT_EQ(base::ReadDir(dir.path())->size(), 1u);
    log->Record({.operation = "name_sync", .kind = "success"});
    // The third record writes everything in memory, including the event whose own write failed.
    EXPECT_EQ(ReadJSON(file)["events"].size(), 3u);
  }
}

TEST(LogTest, LoadsTheLast128StoredEventsCleaned) {
  TempDir dir;
  const std::string file = dir.Join("diagnostics.json");
  // 200 stored events are more than the 128 the log keeps.
  const std::string stored = StoredReport(200);
  WriteTestFile(file, stored);
  auto log = Log::New("1.0.0", file);
  auto report = log->Snapshot();
  EXPECT_TRUE(report.persistent);
  EXPECT_EQ(report.version, "1.0.0");
  EXPECT_EQ(report.platform, Platform());
  ASSERT_EQ(report.events.size(), 128u);
  // Loading keeps the last 128 of 200: durations 73 (200 - 128 + 1) to 200.
  EXPECT_EQ(report.events.front().durationMs, 73);
  EXPECT_EQ(report.events.back().durationMs, 200);
  // Loading does not write.
  EXPECT_EQ(ReadTestFile(file), stored);

  // A new record pushes the oldest loaded event out: the file now starts at 74 and ends with the
  // new "startup".
  log->Record({.operation = "startup", .kind = "success"});
  auto rewritten = ReadJSON(file);
  ASSERT_EQ(rewritten["events"].size(), 128u);
  EXPECT_EQ(rewritten["events"][0]["durationMs"], 74);
  EXPECT_EQ(rewritten["events"][127]["operation"], "startup");

  // Stored members are matched in any letter case, unknown ones ignored, and stored events are cleaned.
  Time before = Time::NowUTC();
  // Keys in other letter cases ("FORMAT", "Version", "Operation", "KIND") are accepted. A format
  // of 7 does not count as damage, "other" and "extra" are ignored, and "at": null counts as a
  // missing time.
  WriteTestFile(file,
                "{\"FORMAT\": 7, \"Version\": \"x\", \"other\": [1], \"events\": [{\"Operation\": \"upload\", "
                "\"KIND\": \"javascript\", \"status\": 600, \"durationMs\": -5, \"requestId\": "
                "\"0123456789ABCDEF01234567\", \"extra\": true}, {\"operation\": \"usb_scan\", \"kind\": \"dns\", "
                "\"at\": null}]}");
  auto cleaned = Log::New("1.0.0", file)->Snapshot();
  // The version in the report is the log's own "1.0.0", not the stored "x".
  EXPECT_TRUE(cleaned.persistent);
  ASSERT_EQ(cleaned.events.size(), 2u);
  EXPECT_EQ(cleaned.events[0].operation, "site_request");
  EXPECT_EQ(cleaned.events[0].kind, "unknown");
  EXPECT_EQ(cleaned.events[0].status, 0);
  EXPECT_EQ(cleaned.events[0].durationMs, 0);
  EXPECT_EQ(cleaned.events[0].requestId, "");
  // An event stored without a time carries the time it was loaded.
  EXPECT_GE(cleaned.events[0].at, before);
  // The second event's words are in the vocabularies, so they are kept as stored.
  EXPECT_EQ(cleaned.events[1].operation, "usb_scan");
  EXPECT_EQ(cleaned.events[1].kind, "dns");
}

TEST(LogTest, ADamagedFileIsLeftAloneAndPersistenceIsOffForTheRun) {
  // A value that does not end within the read limit counts as damaged.
  std::string oversized = StoredReport(2000);
  // 2000 events take more than kMaxFileBytes (131072) to encode.
  ASSERT_GT(oversized.size(), kMaxFileBytes);
  // Each content fails the load: it is empty, not JSON, not an object, has events that are not a
  // list of objects, has a member of the wrong type or an unreadable time, is cut off, or runs
  // past the read limit.
  const std::vector<std::string> damaged = {
      "",
      "not json",
      "   \n",
      "[]",
      "\"report\"",
      "{\"events\": {}}",
      "{\"events\": [1]}",
      "{\"events\": [{\"status\": \"500\"}]}",
      "{\"events\": [{\"status\": 1.5}]}",
      "{\"events\": [{\"at\": \"yesterday\"}]}",
      "{\"events\": [{\"at\": 5}]}",
      "{\"format\": \"1\", \"events\": []}",
      "{\"persistent\": \"yes\"}",
      "{\"generatedAt\": \"2024\"}",
      "{\"events\": [",
      oversized,
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content.substr(0, 40));
    TempDir dir;
    const std::string file = dir.Join("diagnostics.json");
    WriteTestFile(file, content);
    auto log = Log::New("1.0.0", file);
    EXPECT_FALSE(log->Snapshot().persistent);
    EXPECT_TRUE(log->Snapshot().events.empty());
    // Records still go to memory even though persistence is off.
    for (int i = 0; i < 3; ++i) log->Record({.operation = "startup", .kind = "success"});
    EXPECT_EQ(log->Snapshot().events.size(), 3u);
    EXPECT_FALSE(log->Snapshot().persistent);
    // The damaged file is never rewritten.
    EXPECT_EQ(ReadTestFile(file), content);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
  }

  // Something that cannot be read as a file at all is treated the same way.
  TempDir dir;
  const std::string file = dir.Join("diagnostics.json");
  // A folder under the file's name cannot be read as a file.
  ASSERT_FALSE(base::MkdirAll(file, 0700));
  auto log = Log::New("1.0.0", file);
  log->Record({.operation = "startup", .kind = "success"});
  EXPECT_FALSE(log->Snapshot().persistent);
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(LogTest, OnlyTheFirstJSONValueIsRead) {
  TempDir dir;
  const std::string file = dir.Join("diagnostics.json");
  std::string first = StoredReport(2);
  // What follows the first value is not read, even when it lies beyond the read limit.
  std::string content = first + "\ngarbage {" + std::string(kMaxFileBytes, 'x');
  WriteTestFile(file, content);
  auto log = Log::New("1.0.0", file);
  auto report = log->Snapshot();
  EXPECT_TRUE(report.persistent);
  EXPECT_EQ(report.events.size(), 2u);

  // "null" is a complete first value and is not treated as damage, so persistence stays on.
  WriteTestFile(file, "null");
  EXPECT_TRUE(Log::New("1.0.0", file)->Snapshot().persistent);
}

TEST(LogTest, AFailedWriteLosesOnlyThatWrite) {
  TempDir dir;
  const std::string folder = dir.Join("data");
  ASSERT_FALSE(base::MkdirAll(folder, 0700));
  const std::string file = base::JoinPath(folder, "diagnostics.json");
  auto log = Log::New("1.0.0", file);
  log->Record({.operation = "startup", .kind = "success"});
  const std::string first = ReadTestFile(file);

  // The target cannot be replaced: the write fails after the temporary file was made.
  ASSERT_FALSE(base::Rename(file, file + ".saved"));
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(file, "inside"), 0700));
  log->Record({.operation = "usb_scan", .kind = "success"});
  EXPECT_TRUE(Leftovers(folder).empty());
  // The event stays in memory, and persistence stays on: a failed write does not turn it off,
  // unlike a damaged file at load.
  EXPECT_EQ(log->Snapshot().events.size(), 2u);
  EXPECT_TRUE(log->Snapshot().persistent);

  // The folder itself vanished.
  base::RemoveTree(folder);
  // With the folder gone this write fails too, but the event is still kept in memory.
  log->Record({.operation = "queue_upload", .kind = "success"});
  EXPECT_EQ(log->Snapshot().events.size(), 3u);

  // The next record writes the full list again.
  ASSERT_FALSE(base::MkdirAll(folder, 0700));
  // Once the folder exists again, one record writes all four events, including the two whose own
  // writes failed.
  log->Record({.operation = "name_sync", .kind = "success"});
  auto stored = ReadJSON(file);
  ASSERT_EQ(stored["events"].size(), 4u);
  EXPECT_EQ(stored["events"][1]["operation"], "usb_scan");
  EXPECT_EQ(stored["events"][2]["operation"], "queue_upload");
  // Confirms that the first write did produce a file before the failures began.
  EXPECT_FALSE(first.empty());
}

TEST(LogTest, AnAbsentLogRecordsNothing) {
  Log* absent = nullptr;
  // A null raw pointer and an empty shared_ptr both record nothing and do not fail.
  Record(absent, {.operation = "startup", .kind = "success"});
  Record(std::shared_ptr<Log>(), {.operation = "startup", .kind = "success"});
  Report report = Snapshot(absent);
  EXPECT_EQ(report.format, 1);
  EXPECT_EQ(report.version, "unknown");
  EXPECT_EQ(report.platform, Platform());
  EXPECT_EQ(report.arch, Arch());
  EXPECT_FALSE(report.persistent);
  EXPECT_TRUE(report.events.empty());
  // The absent log's report is dated by the real clock, in UTC.
  EXPECT_FALSE(report.generatedAt.IsZero());
  EXPECT_EQ(report.generatedAt.Offset(), 0);

  // A memory-only log keeps its events but writes nothing.
  auto memory = Log::New("1.0.0", "");
  Record(memory, {.operation = "startup", .kind = "success"});
  EXPECT_FALSE(memory->Snapshot().persistent);
  EXPECT_EQ(Snapshot(memory).events.size(), 1u);
}

TEST(LogTest, RecordsFromManyThreads) {
  TempDir dir;
  const std::string file = dir.Join("diagnostics.json");
  auto log = Log::New("1.0.0", file);
  std::vector<std::thread> threads;
  // 6 threads times 30 records is 180, past the 128 cap. The Snapshot calls between records read
  // the log while other threads write to it.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        log->Record({.operation = "site_request", .kind = "success", .durationMs = t * 100 + i + 1});
        (void)log->Snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log->Snapshot().events.size(), 128u);
  // After the last Record the file holds the same 128 events as memory, and no temporary file is
  // left.
  EXPECT_EQ(ReadJSON(file)["events"].size(), 128u);
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(LogTest, BuildKeysAreThoseOfThisMachine) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(Platform(), "linux");
  const std::map<std::string, std::string> keys = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};
  // Only x86_64 and aarch64 machines have a known key; any other machine fails this test.
  ASSERT_TRUE(keys.contains(name.machine)) << name.machine;
  EXPECT_EQ(Arch(), keys.at(name.machine));
}

}  // namespace
}  // namespace corvellan::diagnostics
