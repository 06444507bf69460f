// The history at 100,000 records: filling history.db, adding one more record, reading the
// first page of 100, searching (a common word, a word only in the text before polishing, a
// word found nowhere, short Chinese queries, a cased script; and the first search after a
// change, which brings the texts kept in memory up to date with the changed row), the statistics
// and the activity map. Each run prints the time of one operation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "history/commands.hpp"
#include "history/internal.hpp"

namespace {

using namespace pelzan::history;

constexpr std::size_t kRecords = 100'000;
constexpr std::uint64_t kDayMs = 86'400'000;

struct Profile {
  std::filesystem::path root;
  std::uint64_t now_ms = 0;

  Profile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelzan-history-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());

    static const char* const kPhrases[] = {
        "明天上午十点和产品团队开会讨论新版本的发布计划",
        "Please send the quarterly report to the finance team before Friday",
        "把这段代码重构一下，拆成三个小函数，顺便补上单元测试",
        "Remind me to call the dentist and book an appointment for next week",
        "今天的会议纪要：确认了接口字段，下周一前完成联调",
        "The meeting notes are in the shared folder under project alpha",
    };
    std::vector<HistoryRecord> records;
    records.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      HistoryRecord r;
      // Newest first by index, spread over the last 300 days.
      r.timestamp = now_ms - static_cast<std::uint64_t>(i) * (300 * kDayMs / kRecords);
      r.id = std::to_string(r.timestamp) + "-" + std::to_string(100'000'000 + i);
      r.content = std::string(kPhrases[i % 6]) + " #" + std::to_string(i);
      r.duration = static_cast<std::uint32_t>(3 + i % 40);
      r.word_count = static_cast<std::uint32_t>(10 + i % 30);
      if (i % 3 == 0) r.raw_content = "raw " + std::string(kPhrases[(i + 1) % 6]);
      if (i == kRecords - 10) r.raw_content = "只在原文里出现的 Zephyrine 词";
      records.push_back(std::move(r));
    }
    const auto start = std::chrono::steady_clock::now();
    if (auto r = save_history(records); !r) {
      std::fprintf(stderr, "filling failed: %s\n", r.error().c_str());
      std::abort();
    }
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "filled history.db with %zu records in one save_history: %.0f ms\n", kRecords, ms);
  }
  ~Profile() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

void no_retention() { (void)set_history_retention(std::nullopt); }

void BM_AddRecord(benchmark::State& state) {
  auto& p = profile();
  no_retention();
  std::uint64_t ts = p.now_ms + 1;
  std::vector<std::string> added;
  for (auto _ : state) {
    auto r = add_history_record({"benchmark dictation", 5, 2, ts++, std::nullopt});
    if (!r) state.SkipWithError(r.error().c_str());
    else added.push_back(r->id);
  }
  for (const auto& id : added) (void)delete_history_record(id);  // after the timed loop
}
BENCHMARK(BM_AddRecord)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_LoadFirstPage(benchmark::State& state) {
  profile();
  no_retention();
  for (auto _ : state) {
    auto page = load_history_paged(1, 100);
    if (!page || page->size() != 100) state.SkipWithError("page 1 did not hold 100 records");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_LoadFirstPage)->Unit(benchmark::kMillisecond);

// The first page also runs the retention pass when a retention is set.
void BM_LoadFirstPageWithRetention(benchmark::State& state) {
  profile();
  (void)set_history_retention(365);
  for (auto _ : state) {
    auto page = load_history_paged(1, 100);
    if (!page || page->size() != 100) state.SkipWithError("page 1 did not hold 100 records");
    benchmark::DoNotOptimize(page);
  }
  no_retention();
}
BENCHMARK(BM_LoadFirstPageWithRetention)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state, const char* query, std::size_t expected) {
  profile();
  for (auto _ : state) {
    auto found = search_history(query, 50);
    if (!found || found->size() != expected) state.SkipWithError("unexpected number of matches");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK_CAPTURE(BM_Search, common_word, "MEETING", 50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, only_in_raw_text, "zephyrine", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, found_nowhere, "不存在的词", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, one_chinese_character_nowhere, "鲸", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_chinese_characters, "会议", 50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, cased_script_nowhere, "ÄRZTE", 0)->Unit(benchmark::kMillisecond);

// The first search after a dictation: the texts kept in memory take in the one new row.
void BM_SearchAfterAChange(benchmark::State& state) {
  auto& p = profile();
  no_retention();
  std::uint64_t ts = p.now_ms + 1'000'000;
  std::vector<std::string> added;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = add_history_record({"one more dictation", 5, 3, ts++, std::nullopt});
    if (!r) state.SkipWithError(r.error().c_str());
    else added.push_back(r->id);
    state.ResumeTiming();
    auto found = search_history("不存在的词", 50);
    if (!found || !found->empty()) state.SkipWithError("unexpected number of matches");
  }
  for (const auto& id : added) (void)delete_history_record(id);
}
BENCHMARK(BM_SearchAfterAChange)->Iterations(10)->Unit(benchmark::kMillisecond);

// For comparison: the same search over texts read whole, as after more changes than the log of
// changed rows keeps (and, before that log, after every change).
void BM_SearchReadingTheTextsWhole(benchmark::State& state) {
  profile();
  for (auto _ : state) {
    auto found = detail::search_history_read_whole("不存在的词", 50);
    if (!found || !found->empty()) state.SkipWithError("unexpected number of matches");
  }
}
BENCHMARK(BM_SearchReadingTheTextsWhole)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FullStats(benchmark::State& state) {
  profile();
  for (auto _ : state) {
    auto stats = get_full_stats();
    if (!stats || stats->total_count != kRecords) state.SkipWithError("unexpected total");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_FullStats)->Unit(benchmark::kMillisecond);

void BM_DailyActivity(benchmark::State& state) {
  profile();
  for (auto _ : state) {
    auto days = get_daily_activity(std::nullopt);
    benchmark::DoNotOptimize(days);
  }
}
BENCHMARK(BM_DailyActivity)->Unit(benchmark::kMillisecond);

}  // namespace
