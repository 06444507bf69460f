// One add_memory_correction on a store of 5,000 learned terms: the lookup, the whole-file
// rewrite through a temporary file, its flush and the rename. And one import of a 20,000-line
// word list into a store of 3,000 terms (decoding, parsing, validation, the save and the
// dictionary write). Each prints the time of one call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "config/services.hpp"
#include "framework/testing/harness.hpp"
#include "memory/learning.hpp"
#include "memory/lexicon_import.hpp"
#include "memory/memory.hpp"

namespace {

using namespace pelzan;

struct Profile {
  std::filesystem::path root;
  std::unique_ptr<framework::testing::Harness> harness;

  Profile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelzan-memory-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    if (!config::init_app_data_dir()) std::abort();
    auto services = std::make_shared<config::AppServices>(config::make_app_services(config::make_config_handle({})));
    auto h = framework::testing::Harness::start([&](framework::Builder& b) { b.manage(services); });
    if (!h) std::abort();
    harness = std::move(*h);
    auto saved = memory::with_memory_store([](memory::MemoryStoreAccess& a) {
      for (int i = 0; i < 5000; ++i) {
        memory::MemoryItem item;
        item.id = config::new_uuid();
        item.kind = "term";
        item.text = "术语" + std::to_string(i);
        item.status = "pending";
        item.aliases = {"书语" + std::to_string(i)};
        item.note = item.aliases[0] + " → " + item.text;
        item.created_at = item.updated_at = 1'700'000'000'000 + i;
        item.hits = 1;
        a.edit().items.push_back(std::move(item));
      }
      return a.save();
    });
    if (!saved) std::abort();
  }
  ~Profile() {
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

void BM_LearnOnFiveThousandTerms(benchmark::State& state) {
  auto& p = profile();
  const auto app = p.harness->app();
  // The same learned term after the 5,000 others (the lookup scans them all).
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string wrong = (i++ % 2) ? "竖语" : "树语";
    auto r = memory::add_memory_correction(app, wrong, "向量库", std::nullopt, false);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetLabel("5,000 terms, whole-file rewrite with fsync per call");
}
BENCHMARK(BM_LearnOnFiveThousandTerms)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ImportTwentyThousandLines(benchmark::State& state) {
  auto& p = profile();
  const auto app = p.harness->app();
  std::string list;
  for (int i = 0; i < 20'000; ++i) {
    std::u32string w{char32_t(0x5000 + (i >> 8)), char32_t(0x6000 + (i & 0xFF))};
    std::string utf8;
    for (char32_t c : w) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    list += utf8 + (i % 3 == 0 ? "(别名甲, 别名乙)\n" : "\tpinyin\t100\n");
  }
  const auto path = p.root / "words.txt";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(list.data(), 1, list.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Back to 3,000 terms before each run.
    (void)memory::with_memory_store([](memory::MemoryStoreAccess& a) {
      a.edit().items.resize(3000);
      return a.save();
    });
    state.ResumeTiming();
    auto r = memory::import_lexicon_file(app, path.string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetLabel("20,000 lines into 3,000 terms");
}
BENCHMARK(BM_ImportTwentyThousandLines)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
