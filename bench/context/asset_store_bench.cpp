// The embedded front end: the path index alone (no allocation) and whole lookups, which
// unpack and check the file on every request.
#include <benchmark/benchmark.h>

#include "context/frontend_assets.hpp"

namespace {

const pelzan::context::AssetStore& store() {
  static const pelzan::context::AssetStore s = pelzan::context::frontend_assets();
  return s;
}

void BM_IndexLookup(benchmark::State& state) {
  const auto& s = store();
  for (auto _ : state) {
    for (const auto& e : s.entries()) benchmark::DoNotOptimize(s.contains(e.path));
    benchmark::DoNotOptimize(s.contains("/settings"));
  }
}
BENCHMARK(BM_IndexLookup);

void BM_GetEveryFile(benchmark::State& state) {
  const auto& s = store();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : s.entries()) {
      auto r = s.get(e.path);
      if (!r) state.SkipWithError("lookup failed");
      bytes += static_cast<std::int64_t>(e.unpacked_size);
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_GetEveryFile);

void BM_GetMainPage(benchmark::State& state) {
  const auto& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.get("/index.html"));
}
BENCHMARK(BM_GetMainPage);

}  // namespace
