// What a long history costs: a queue of 1,000 and of 10,000 delivered jobs, each measure beside its floor.
//
// Every case times its floor in the same iteration, outside the framework's clock, so that vs_floor compares
// runs under the same load:
// - the cold first scan of an unchanged recorder (a fresh cache, every file known) against reading the sample
//   fingerprint of every file alone;
// - staging one new small recording into the full queue against staging it into an empty queue plus one
//   atomic write of the full state's bytes;
// - a transaction changing one job against one atomic write of the same bytes;
// - a snapshot, reported as it is.
// The recordings are small (4 KiB) so that the recorder of 10,000 files stays at 40 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/fixtures.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/scan.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/store.h"

namespace corvellan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRecordingSize = 4096;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::abort();
}

void check(const std::string& what, const base::Error& err) {
  if (err) fail(what, err);
}

// A registered recorder with `files` small recordings, and a data directory whose queue holds one delivered
// job for each of them, as a trusted computer keeps them after years of lessons.
struct Queue {
  base::TempDir dir;
  std::string root;
  std::string data;
  std::shared_ptr<syncer::Store> store;
  syncer::Config config;
  std::vector<std::string> paths;  // every recording, in the scan's walk order
  int added = 0;                   // recordings added since, for the staging case

  explicit Queue(int files) {
    root = dir.Join("rec");
    data = dir.Join("data");
    check("mkdir", base::MkdirAll(root, 0700));
    auto marker = syncer::Register(root, "Gravador");
    if (!marker.ok()) fail("register", marker.error());
    auto opened = syncer::OpenStore(data);
    if (!opened.ok()) fail("open store", opened.error());
    store = *opened;

    config.recorderOnly = true;
    config.recorderId = marker->ID;
    config.recorderName = "Gravador";
    config.lastRoot = root;
    config.destination = "site:https://biblioteca.example/Shiurim";
    std::vector<syncer::Job> jobs;
    for (int i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "RECORDER/FOLDER_%c/DS%06d.MP3", 'A' + i * 5 / files, i);
      const std::string path = base::JoinPath(root, name);
      const std::string content = base::TestBytes(kRecordingSize, static_cast<uint32_t>(i) + 1000);
      base::WriteTestFile(path, content);
      check("utimes", base::SetModTime(path, 1700000000 + i, 0));
      auto job = bench::deliveredJob(config, name, path, content);
      if (!job.ok()) fail("fingerprint", job.error());
      job->remotePath = std::string("Shiurim/") + base::BaseName(name);
      jobs.push_back(std::move(*job));
      paths.push_back(path);
    }
    check("queue", store->Update([&](syncer::State& s) {
      s.config = config;
      s.jobs = std::move(jobs);
      return base::Error();
    }));
  }

  // The bytes of state.json as the queue stands.
  std::string stateBytes() const {
    auto bytes = base::ReadFile(base::JoinPath(data, "state.json"), size_t{1} << 30);
    if (!bytes.ok()) fail("read state", bytes.error());
    return *bytes;
  }

  // The floor of a transaction: the same bytes written, flushed and renamed beside state.json.
  double writeFloor(const std::string& bytes) const {
    const auto start = Clock::now();
    check("floor write", syncer::WritePrivate(base::JoinPath(data, "floor.json"), bytes));
    return since(start);
  }
};

// One queue per size, made once and kept for the whole run.
Queue& queue(int files) {
  static std::map<int, std::unique_ptr<Queue>> made;
  auto& q = made[files];
  if (!q) q = std::make_unique<Queue>(files);
  return *q;
}

void report(benchmark::State& state, double seconds, double floorSeconds) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = seconds / n * 1e3;
  state.counters["floor_ms"] = floorSeconds / n * 1e3;
  state.counters["vs_floor"] = seconds / floorSeconds;
}

// The first scan after a start: an empty cache, so every file of the unchanged recorder is fingerprinted and
// recognised. Floor: the sample fingerprint of every file alone.
void BM_ColdScan(benchmark::State& state) {
  Queue& q = queue(static_cast<int>(state.range(0)));
  double seconds = 0, floorSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto start = Clock::now();
    for (const std::string& path : q.paths) {
      auto fingerprint = syncer::sampleFingerprint(base::Context::Background(), path);
      if (!fingerprint.ok()) fail("fingerprint", fingerprint.error());
      benchmark::DoNotOptimize(fingerprint);
    }
    floorSeconds += since(start);
    syncer::ScanCache seen;
    state.ResumeTiming();

    start = Clock::now();
    auto result = syncer::ScanQuick(base::Context::Background(), *q.store, q.root, seen, [](const std::string&) {});
    seconds += since(start);
    if (!result.error.ok()) fail("scan", result.error);
    if (result.found != static_cast<int>(q.paths.size()) || result.staged != 0) {
      fail("scan", base::Error::New("unexpected counts"));
    }
  }
  report(state, seconds, floorSeconds);
}

// One new 4 KiB recording staged into the full queue. Floor: the same staging into an empty queue, plus one
// write, flush and rename of the full state's bytes. Each iteration adds one job to the queue.
void BM_StageIntoFullQueue(benchmark::State& state) {
  Queue& q = queue(static_cast<int>(state.range(0)));
  double seconds = 0, floorSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int n = q.added++;
    const std::string rel = "RECORDER/NOVAS/aula-" + std::to_string(n) + ".mp3";
    const std::string path = base::JoinPath(q.root, rel);
    base::WriteTestFile(path, base::TestBytes(kRecordingSize, 900000 + static_cast<uint32_t>(n)));
    check("utimes", base::SetModTime(path, 1750000000 + n, 0));
    auto fingerprint = syncer::sampleFingerprint(base::Context::Background(), path);
    if (!fingerprint.ok()) fail("fingerprint", fingerprint.error());

    // The floor first: an empty queue of its own, then the full state's bytes once.
    {
      base::TempDir empty;
      auto store = syncer::OpenStore(empty.path());
      if (!store.ok()) fail("open store", store.error());
      check("configure", (*store)->Update([&](syncer::State& s) {
        s.config = q.config;
        return base::Error();
      }));
      const std::string bytes = q.stateBytes();
      auto start = Clock::now();
      auto staged = syncer::stageAndRecord(base::Context::Background(), **store, path, rel, q.config, *fingerprint,
                                           false);
      floorSeconds += since(start);
      if (!staged.ok() || !*staged) fail("floor stage", staged.ok() ? base::Error::New("nothing staged") : staged.error());
      floorSeconds += q.writeFloor(bytes);
    }
    state.ResumeTiming();

    const auto start = Clock::now();
    auto staged = syncer::stageAndRecord(base::Context::Background(), *q.store, path, rel, q.config, *fingerprint,
                                         false);
    seconds += since(start);
    if (!staged.ok() || !*staged) fail("stage", staged.ok() ? base::Error::New("nothing staged") : staged.error());
  }
  report(state, seconds, floorSeconds);
}

// A transaction that changes one job (a failed delivery: attempts, next attempt and error). Floor: one write,
// flush and rename of the bytes that transaction wrote.
void BM_UpdateOneJob(benchmark::State& state) {
  Queue& q = queue(static_cast<int>(state.range(0)));
  double seconds = 0, floorSeconds = 0;
  int64_t bytes = 0;
  int round = 0;
  for (auto _ : state) {
    const size_t index = static_cast<size_t>(round++) * 7919 % q.paths.size();
    const auto start = Clock::now();
    check("update", q.store->Update([&](syncer::State& s) {
      syncer::Job& job = s.jobs[index];
      ++job.attempts;
      job.nextAttempt = base::Time::FromUnix(1800000000 + round, 125000000).Local();
      job.error = "falha de rede " + std::to_string(round);
      return base::Error();
    }));
    seconds += since(start);

    state.PauseTiming();
    const std::string written = q.stateBytes();
    bytes += static_cast<int64_t>(written.size());
    floorSeconds += q.writeFloor(written);
    state.ResumeTiming();
  }
  report(state, seconds, floorSeconds);
  state.SetBytesProcessed(bytes);
}

// A private copy of the committed state, as every reader of the queue takes one.
void BM_Snapshot(benchmark::State& state) {
  Queue& q = queue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    syncer::State copy = q.store->Snapshot();
    benchmark::DoNotOptimize(copy.jobs.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(q.paths.size()));
}

BENCHMARK(BM_ColdScan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StageIntoFullQueue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UpdateOneJob)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Snapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvellan

BENCHMARK_MAIN();
