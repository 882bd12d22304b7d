// How fast a new recording reaches the queue, and what a pass over an unchanged recorder costs.
//
// Staging is measured against its floor: SHA-256 and MD5 of the same bytes in memory, in one pass on one
// core (vs_hash is staging's throughput over the floor's). Staging copies, flushes and reads its copy back
// on top of that, so it comes close to the floor only by hashing on several cores while the copy goes on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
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

constexpr int64_t kMiB = 1 << 20;
constexpr size_t kHashChunk = 256 * 1024;

// Deterministic bytes that no file system or disk can compress.
void fillBytes(std::string* out, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i + 8 <= out->size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out->data() + i, &x, 8);
  }
}

[[noreturn]] void fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::abort();
}

// A recording of `mib` MiB in a temporary folder, made once per size and kept for the whole run.
const std::string& recording(int64_t mib) {
  static base::TempDir dir;
  static std::map<int64_t, std::string> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  std::string path = dir.Join("RECORDER/aula-" + std::to_string(mib) + ".mp3");
  if (base::Error err = base::MkdirAll(base::DirName(path), 0700)) fail("mkdir", err);
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\0');
  for (int64_t i = 0; i < mib; ++i) {
    fillBytes(&block, static_cast<uint64_t>(i));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  if (!out) fail("write " + path, base::Error::New("short write"));
  if (base::Error err = base::SetModTime(path, 1700000000, 0)) fail("utimes", err);
  return made.emplace(mib, path).first->second;
}

// Resident memory now and its high-water mark since the last reset, in bytes (Linux /proc).
int64_t statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
  }
  return -1;
}
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// The floor: one-pass SHA-256 and MD5 of `data` in memory, on one core, in seconds.
double hashInMemory(const std::string& data) {
  const auto start = Clock::now();
  base::Digest sha(base::Digest::Algorithm::kSha256), md5(base::Digest::Algorithm::kMd5);
  for (size_t at = 0; at < data.size(); at += kHashChunk) {
    const size_t n = std::min(kHashChunk, data.size() - at);
    sha.Update(data.data() + at, n);
    md5.Update(data.data() + at, n);
  }
  benchmark::DoNotOptimize(sha.FinishHex());
  benchmark::DoNotOptimize(md5.FinishHex());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Stages the recording into a fresh, empty queue each time: copy, both digests, flush, the source checked
// again, the copy read back, the move into place and the job written. Each round also hashes the same
// bytes in memory, untimed by the framework, so that the ratio compares runs under the same load.
void BM_StageRecording(benchmark::State& state) {
  const int64_t size = state.range(0) * kMiB;
  const std::string& path = recording(state.range(0));
  auto fingerprint = syncer::sampleFingerprint(base::Context::Background(), path);
  if (!fingerprint.ok()) fail("fingerprint", fingerprint.error());
  auto bytes = base::ReadFile(path, static_cast<size_t>(size));
  if (!bytes.ok()) fail("read", bytes.error());
  syncer::Config config;
  config.recorderOnly = true;
  config.recorderId = std::string(48, 'a');
  config.destination = "/destino";

  double stageSeconds = 0, hashSeconds = 0;
  int64_t peakGrowth = 0;
  bool peakKnown = true;
  for (auto _ : state) {
    state.PauseTiming();
    hashSeconds += hashInMemory(*bytes);
    auto data = std::make_unique<base::TempDir>();
    auto store = syncer::OpenStore(data->path());
    if (!store.ok()) fail("open store", store.error());
    if (base::Error err = (*store)->Update([&](syncer::State& s) {
          s.config = config;
          return base::Error();
        })) {
      fail("configure", err);
    }
    const int64_t before = statusField("VmRSS:");
    peakKnown = peakKnown && resetPeak() && before >= 0;
    state.ResumeTiming();

    const auto start = Clock::now();
    auto staged = syncer::stageAndRecord(base::Context::Background(), **store, path, "RECORDER/aula.mp3", config,
                                         *fingerprint, false);
    stageSeconds += std::chrono::duration<double>(Clock::now() - start).count();

    state.PauseTiming();
    if (!staged.ok()) fail("stage", staged.error());
    if (!*staged) fail("stage", base::Error::New("nothing staged"));
    peakGrowth = std::max(peakGrowth, statusField("VmHWM:") - before);
    data.reset();
    state.ResumeTiming();
  }
  const double total = static_cast<double>(state.iterations() * size);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["stage_MB/s"] = total / stageSeconds / 1e6;
  state.counters["hash_MB/s"] = total / hashSeconds / 1e6;
  state.counters["vs_hash"] = hashSeconds / stageSeconds;
  if (peakKnown) state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakGrowth) / kMiB;
}

// A recorder of 10,000 small recordings, already queued and delivered, and the cache a first scan left.
struct ScanFixture {
  static constexpr int kFiles = 10000;
  base::TempDir dir;
  std::string root;
  std::shared_ptr<syncer::Store> store;
  syncer::ScanCache seen;

  ScanFixture() {
    root = dir.Join("rec");
    if (base::Error err = base::MkdirAll(root, 0700)) fail("mkdir", err);
    auto marker = syncer::Register(root, "Gravador");
    if (!marker.ok()) fail("register", marker.error());
    auto opened = syncer::OpenStore(dir.Join("data"));
    if (!opened.ok()) fail("open store", opened.error());
    store = *opened;

    syncer::Config config;
    config.recorderOnly = true;
    config.recorderId = marker->ID;
    config.destination = "/destino";
    std::vector<syncer::Job> jobs;
    std::string content(4096, '\0');
    for (int i = 0; i < kFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "RECORDER/FOLDER_%c/DS%06d.MP3", 'A' + i % 5, i);
      const std::string path = base::JoinPath(root, name);
      fillBytes(&content, static_cast<uint64_t>(i) + 1000);
      base::WriteTestFile(path, content);
      if (base::Error err = base::SetModTime(path, 1700000000 + i, 0)) fail("utimes", err);
      auto job = bench::deliveredJob(config, name, path, content);
      if (!job.ok()) fail("fingerprint", job.error());
      jobs.push_back(std::move(*job));
    }
    if (base::Error err = store->Update([&](syncer::State& s) {
          s.config = config;
          s.jobs = std::move(jobs);
          return base::Error();
        })) {
      fail("queue", err);
    }

    // The first scan recognises every file by its fingerprint and fills the cache.
    const auto start = Clock::now();
    auto first = syncer::ScanQuick(base::Context::Background(), *store, root, seen, [](const std::string&) {});
    if (!first.error.ok()) fail("first scan", first.error);
    if (first.found != kFiles || first.staged != 0) fail("first scan", base::Error::New("unexpected counts"));
    coldSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  }

  double coldSeconds = 0;
};

// A quick scan of the unchanged recorder with the cache of the previous pass: folder listings and file
// information only, no recording opened.
void BM_QuickScanWarmCache(benchmark::State& state) {
  static ScanFixture fixture;
  int opened = 0;
  for (auto _ : state) {
    auto result = syncer::ScanQuick(base::Context::Background(), *fixture.store, fixture.root, fixture.seen,
                                    [&](const std::string&) { ++opened; });
    if (!result.error.ok()) fail("scan", result.error);
    if (result.found != ScanFixture::kFiles || result.staged != 0) fail("scan", base::Error::New("unexpected counts"));
  }
  if (opened != 0) state.SkipWithError("the warm scan opened recordings");
  state.SetItemsProcessed(state.iterations() * ScanFixture::kFiles);
  state.counters["recordings_opened"] = opened;
  state.counters["cold_first_scan_s"] = fixture.coldSeconds;
}

BENCHMARK(BM_StageRecording)->Arg(256)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QuickScanWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvellan

BENCHMARK_MAIN();
