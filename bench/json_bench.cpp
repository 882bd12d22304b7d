// What reading one JSON object costs as its member count grows: a reply or a file of many small members
// must cost O(n log n), not O(n²), since any site the user types in can send one.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"

namespace corvellan {
namespace {

void BM_ParseObjectMembers(benchmark::State& state) {
  const auto members = static_cast<int>(state.range(0));
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"end\":0}";
  for (auto _ : state) {
    auto value = base::json::Parse(text);
    if (!value.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(members);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseObjectMembers)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace corvellan
