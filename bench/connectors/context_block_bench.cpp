#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "connectors/context_block.hpp"

namespace pelzan::connectors {
namespace {

std::string word(std::mt19937& rng) {
  std::uniform_int_distribution<int> letter('a', 'z'), length(4, 10);
  std::string w;
  for (int k = length(rng); k > 0; --k) w.push_back(static_cast<char>(letter(rng)));
  return w;
}

// 50 sources of 300 items: notes, issues, repositories and events, a few titles in Chinese; a
// 200-character dictation that mentions a handful of them.
void BM_ContextBlock(benchmark::State& state) {
  std::mt19937 rng(7);
  const auto now = std::chrono::system_clock::now();
  std::vector<std::vector<Item>> storage(50);
  for (std::size_t s = 0; s < storage.size(); ++s) {
    for (int i = 0; i < 300; ++i) {
      Item item;
      item.kind = static_cast<ItemKind>(i % 7);
      item.title = (i % 11 == 0 ? "项目" + std::to_string(i) + " " : std::string()) + word(rng) + " " + word(rng);
      if (item.kind == ItemKind::Repo) item.title = "org/" + item.title;
      item.detail = "detail of " + item.title;
      // Events spread over the fifteen days a calendar reader keeps.
      if (item.kind == ItemKind::Event) {
        const auto at = now + std::chrono::hours(i % 360) - std::chrono::hours(24);
        item.start = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::seconds>(at));
      }
      storage[s].push_back(std::move(item));
    }
  }
  std::vector<ContextSource> sources;
  for (std::size_t s = 0; s < storage.size(); ++s) sources.push_back({"Source " + std::to_string(s), storage[s], {}});
  std::string spoken;
  while (spoken.size() < 150) spoken += word(rng) + " ";
  spoken += storage[3][10].title + " " + storage[40][200].title;
  spoken.resize(200);
  for (auto _ : state) benchmark::DoNotOptimize(build_connector_context(spoken, sources, now));
  state.SetLabel("50 sources x 300 items, 200-character text");
}
BENCHMARK(BM_ContextBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelzan::connectors
