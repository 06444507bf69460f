#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dictionary/hotwords.hpp"
#include "dictionary/matcher.hpp"

namespace pelzan::dictionary {
namespace {

// Made-up technical words of 5 to 14 letters, a third of them with an alias.
std::vector<DictionaryEntry> make_entries(std::size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> letter('a', 'z'), length(5, 14);
  std::vector<DictionaryEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    const int len = length(rng);
    for (int k = 0; k < len; ++k) w.push_back(static_cast<char>(letter(rng)));
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    DictionaryEntry e{w, {}};
    if (i % 3 == 0) e.aliases.push_back(w.substr(0, static_cast<std::size_t>(len) / 2) + " " + w.substr(static_cast<std::size_t>(len) / 2));
    out.push_back(std::move(e));
  }
  return out;
}

std::string hundred_words() {
  static const char* words[] = {"the", "deployment", "of", "our", "kubernetis", "cluster", "uses", "github", "actions",
                                "and", "a", "small", "script", "that", "pushes", "images", "to", "the", "registry",
                                "before", "every", "release"};
  std::string text;
  for (int i = 0; i < 100; ++i) {
    if (i) text += ' ';
    text += words[i % (sizeof words / sizeof *words)];
  }
  return text;
}

std::vector<DictionaryEntry> bench_entries(std::size_t n) {
  auto entries = make_entries(n);
  entries.push_back({"Kubernetes", {"k8s"}});
  entries.push_back({"GitHub", {}});
  return entries;
}

void BM_CorrectText(benchmark::State& state) {
  const auto matcher = build_dictionary_matcher(bench_entries(static_cast<std::size_t>(state.range(0))), 0.13f);
  const std::string text = hundred_words();
  for (auto _ : state) benchmark::DoNotOptimize(correct_text_with_dictionary(matcher, text));
}
BENCHMARK(BM_CorrectText)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// As the recognition call does it: a matcher built for the one text, then dropped.
void BM_BuildAndCorrect(benchmark::State& state) {
  const auto entries = bench_entries(static_cast<std::size_t>(state.range(0)));
  const std::string text = hundred_words();
  for (auto _ : state) {
    const auto matcher = build_dictionary_matcher(entries, 0.13f);
    benchmark::DoNotOptimize(correct_text_with_dictionary(matcher, text));
  }
}
BENCHMARK(BM_BuildAndCorrect)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_HotwordList(benchmark::State& state) {
  const auto entries = make_entries(5000);
  const auto file = std::filesystem::temp_directory_path() / "pelzan-bench-dictionary-stats.json";
  std::filesystem::remove(file);
  HotwordStats stats({.path = [file] { return std::optional<std::filesystem::path>(file); }, .clock = {}});
  stats.build_hotword_list(entries);  // the first call creates the records and writes the file
  for (auto _ : state) benchmark::DoNotOptimize(stats.build_hotword_list(entries));
  std::filesystem::remove(file);
}
BENCHMARK(BM_HotwordList)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelzan::dictionary
