// The speed statistics: the two recorders, their files (strict reading, exact writing, saves
// that never leave a damaged file), the broken state, concurrent samples and the estimates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "history/performance.hpp"
#include "history/performance_commands.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::history {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

constexpr std::uint64_t kNow = 1'700'000'000;  // the fake clock's wall time, seconds

class PerformanceTest : public ::testing::Test {
 protected:
  fs::path dir_ = testsupport::make_temp_dir("performance") / "tmp";
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
  }
  TrackerEnvironment env() { return {.clock = clock_, .inside_lock = {}}; }
  std::shared_ptr<PerformanceTracker> transcribe() { return load_transcribe_tracker(dir_, env()); }
  std::shared_ptr<LlmPerformanceTracker> llm() { return load_llm_tracker(dir_, env()); }
  fs::path transcribe_file() const { return dir_ / "performance_stats.json"; }
  fs::path llm_file() const { return dir_ / "llm_performance_stats.json"; }
};

TEST_F(PerformanceTest, RecognitionSamplesWeighTheAverageByAudioDurationAndWriteTheFile) {
  testsupport::LogCapture log("pelzan::performance");
  auto t = transcribe();
  record_transcribe_sample(*t, "small-q5", "GPU", 10.0, 2.0);
  EXPECT_EQ(read_file(transcribe_file()), R"({
  "small-q5_GPU": {
    "samples": 1,
    "avgRtf": 0.2,
    "minRtf": 0.2,
    "maxRtf": 0.2,
    "lastUpdated": 1700000000,
    "totalAudioDuration": 10.0,
    "totalTranscribeTime": 2.0
  }
})");
  record_transcribe_sample(*t, "small-q5", "GPU", 2.0, 1.0);
  record_transcribe_sample(*t, "small-q5", "CPU", 0.0, 0.5);  // no audio: factor 0

  auto gpu = transcribe_stats_for(*t, "small-q5", "GPU");
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->samples, 2u);
  EXPECT_DOUBLE_EQ(gpu->avg_rtf, 0.25);  // 3 / 12, not the mean 0.35
  EXPECT_DOUBLE_EQ(gpu->min_rtf, 0.2);
  EXPECT_DOUBLE_EQ(gpu->max_rtf, 0.5);
  EXPECT_EQ(gpu->last_updated, kNow);
  auto cpu = transcribe_stats_for(*t, "small-q5", "CPU");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->avg_rtf, 0.0);
  EXPECT_EQ(cpu->min_rtf, 0.0);
  EXPECT_DOUBLE_EQ(cpu->total_transcribe_time, 0.5);
  EXPECT_FALSE(transcribe_stats_for(*t, "small", "q5_GPU"));

  EXPECT_TRUE(log.has(spdlog::level::info,
                      "[Performance] small-q5 GPU: rtf=0.500, avg=0.250, samples=2, total_audio=12.0s"));

  // A new tracker reads back what was written.
  auto again = transcribe();
  EXPECT_EQ(all_transcribe_stats(*again).size(), 2u);
  EXPECT_EQ(transcribe_stats_text(all_transcribe_stats(*again)), read_file(transcribe_file()));
}

TEST_F(PerformanceTest, LanguageModelSamplesFillTheirBuckets) {
  testsupport::LogCapture log("pelzan::performance");
  auto t = llm();
  record_llm_sample(*t, "short-m", 99, 400.0);
  record_llm_sample(*t, "bounds", 100, 1000.0);
  record_llm_sample(*t, "bounds", 300, 2000.0);
  record_llm_sample(*t, "bounds", 301, 800.0);  // long: (1 char) / 0.1 s = 10 chars/s
  record_llm_sample(*t, "long-m", 460, 1700.0);
  clock_->advance(std::chrono::seconds(5));
  record_llm_sample(*t, "fast", 1000, 700.0);

  auto s = llm_stats_for(*t, "short-m");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->short_.samples, 1u);
  EXPECT_EQ(s->short_.avg_time_ms, 400.0);
  EXPECT_EQ(s->medium.samples, 0u);

  auto b = llm_stats_for(*t, "bounds");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->short_.samples, 0u);
  EXPECT_EQ(b->medium.samples, 2u);
  EXPECT_DOUBLE_EQ(b->medium.avg_time_ms, 1200.0);
  EXPECT_EQ(b->medium.min_time_ms, 1000.0);
  EXPECT_EQ(b->medium.max_time_ms, 2000.0);
  EXPECT_EQ(b->long_samples, 1u);
  EXPECT_DOUBLE_EQ(b->long_chars_per_sec, 0.8 * 160 + 0.2 * 10);
  EXPECT_EQ(b->long_.samples, 0u);  // no sample feeds the long interval

  auto l = llm_stats_for(*t, "long-m");
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->long_chars_per_sec, 160.0);
  EXPECT_EQ(l->long_samples, 1u);
  EXPECT_DOUBLE_EQ(l->long_avg_speed, 160.0);

  auto f = llm_stats_for(*t, "fast");  // at the base: the record exists, no speed changed
  ASSERT_TRUE(f);
  EXPECT_EQ(f->long_samples, 0u);
  EXPECT_EQ(f->long_chars_per_sec, 160.0);
  EXPECT_EQ(f->last_updated, kNow + 5);
  auto saved = parse_llm_stats(read_file(llm_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->count("fast"), 1u);
  EXPECT_EQ(saved->size(), 4u);

  EXPECT_TRUE(log.has(spdlog::level::info,
                      "[LLM Performance] bounds 100-300 chars: len=300, time=2000ms, avg=1200ms, samples=2"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[LLM Performance] short-m <100 chars: len=99, time=400ms, avg=400ms, samples=1"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[LLM Performance] long-m >300 chars: len=460, time=1700ms, measured=160 "
                                           "chars/s, ewma=160 chars/s, samples=1"));
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "[LLM Performance] fast >300 chars: time=700ms < base 700ms, skipping speed update"));
}

TEST_F(PerformanceTest, TheLoadersAreStrictAndSilent) {
  const std::string rec = R"("samples": 3, "avgRtf": 0.5, "minRtf": 0.1, "maxRtf": 0.9, "lastUpdated": 12, )"
                          R"("totalAudioDuration": 4.0, "totalTranscribeTime": 2.0)";
  struct Case {
    std::string name;
    std::string text;
    bool loads;
  };
  const std::vector<Case> transcribe_cases = {
      {"valid", "{\"m_GPU\": {" + rec + "}}", true},
      {"unknown member", "{\"m_GPU\": {" + rec + ", \"extra\": [1]}}", true},
      {"trailing white space", "{\"m_GPU\": {" + rec + "}}\n \t\r\n", true},
      {"no maxRtf", R"({"m": {"samples": 1, "avgRtf": 0.5, "minRtf": 0.1, "lastUpdated": 1, "totalAudioDuration": 1, "totalTranscribeTime": 1}})", false},
      {"trailing garbage", "{\"m_GPU\": {" + rec + "}}x", false},
      {"second object", "{\"m_GPU\": {" + rec + "}} {}", false},
      {"duplicate member", "{\"m_GPU\": {" + rec + ", \"samples\": 4}}", false},
      {"fraction in samples", "{\"m\": {" + std::string(R"("samples": 1.5)") + rec.substr(rec.find(',')) + "}}", false},
      {"negative lastUpdated", "{\"m\": {" + std::string(rec).replace(rec.find("12"), 2, "-1") + "}}", false},
      {"samples beyond 32 bits", "{\"m\": {" + std::string(rec).replace(rec.find("3,"), 1, "4294967296") + "}}", false},
      {"null in avgRtf", "{\"m\": {" + std::string(rec).replace(rec.find("0.5"), 3, "null") + "}}", false},
      {"text in avgRtf", "{\"m\": {" + std::string(rec).replace(rec.find("0.5"), 3, "\"0.5\"") + "}}", false},
      {"not an object", "[]", false},
      {"invalid UTF-8", "{\"m\xff\": {" + rec + "}}", false},
  };
  for (const auto& c : transcribe_cases) {
    write_file(transcribe_file(), c.text);
    auto t = transcribe();
    EXPECT_EQ(all_transcribe_stats(*t).size(), c.loads ? 1u : 0u) << c.name;
    EXPECT_EQ(read_file(transcribe_file()), c.text) << c.name << ": loading never touches the file";
  }

  const std::string iv = R"({"samples": 0, "avgTimeMs": 0, "minTimeMs": 0, "maxTimeMs": 0})";
  const std::string base = "\"short\": " + iv + ", \"medium\": " + iv + ", \"long\": " + iv;
  write_file(llm_file(), "{\"gpt\": {" + base + ", \"lastUpdated\": 5}}\n");
  auto t = llm();
  auto gpt = llm_stats_for(*t, "gpt");
  ASSERT_TRUE(gpt) << "no long* members: their defaults";
  EXPECT_EQ(gpt->long_chars_per_sec, 160.0);
  EXPECT_EQ(gpt->long_samples, 0u);
  EXPECT_EQ(gpt->long_avg_speed, 160.0);
  for (const std::string& bad : {"{\"gpt\": {" + base + "}}",                                // no lastUpdated
                                "{\"gpt\": {\"short\": " + iv + ", \"long\": " + iv + ", \"lastUpdated\": 5}}",
                                "{\"gpt\": {" + base + ", \"lastUpdated\": 5, \"longSamples\": -1}}"}) {
    write_file(llm_file(), bad);
    EXPECT_TRUE(all_llm_stats(*llm()).empty()) << bad;
  }

  // A damaged file is replaced at the first sample.
  auto fresh = llm();
  record_llm_sample(*fresh, "gpt", 10, 100.0);
  auto saved = parse_llm_stats(read_file(llm_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 1u);
  EXPECT_EQ(llm_stats_text(*saved), read_file(llm_file()));
  EXPECT_EQ(read_file(llm_file()).back(), '}');
}

TEST_F(PerformanceTest, ASaveThatCannotWriteIsSilentAndTheNextOneCatchesUp) {
  auto t = transcribe();
  // A file where the data folder should be: nothing can be made below it (a file at the temp
  // folder itself would only be moved aside for a new folder).
  fs::remove_all(dir_.parent_path());
  write_file(dir_.parent_path(), "a file where the folder should be");
  record_transcribe_sample(*t, "m", "CPU", 1.0, 1.0);
  EXPECT_EQ(transcribe_stats_for(*t, "m", "CPU")->samples, 1u);
  fs::remove(dir_.parent_path());
  record_transcribe_sample(*t, "m", "CPU", 1.0, 1.0);
  auto saved = parse_transcribe_stats(read_file(transcribe_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("m_CPU").samples, 2u);
}

TEST_F(PerformanceTest, AHolderThatFailsInsideBreaksTheTrackerForGood) {
  auto t = load_transcribe_tracker(dir_, env());
  record_transcribe_sample(*t, "m", "GPU", 10.0, 1.0);
  record_transcribe_sample(*t, "m", "GPU", 10.0, 1.0);
  record_transcribe_sample(*t, "m", "GPU", 10.0, 1.0);
  EXPECT_DOUBLE_EQ(predict_transcribe_time(*t, "m", "GPU", 10.0), 1.0);
  const std::string before = read_file(transcribe_file());

  t->env.inside_lock = [] { throw std::runtime_error("failed inside"); };
  record_transcribe_sample(*t, "m", "GPU", 10.0, 9.0);
  t->env.inside_lock = {};
  record_transcribe_sample(*t, "m", "GPU", 10.0, 9.0);
  EXPECT_EQ(read_file(transcribe_file()), before);
  EXPECT_TRUE(all_transcribe_stats(*t).empty());
  EXPECT_FALSE(transcribe_stats_for(*t, "m", "GPU"));
  EXPECT_DOUBLE_EQ(predict_transcribe_time(*t, "m", "GPU", 10.0), 4.0);

  auto l = llm();
  record_llm_sample(*l, "gpt", 150, 1000.0);
  const std::string llm_before = read_file(llm_file());
  l->env.inside_lock = [] { throw std::runtime_error("failed inside"); };
  record_llm_sample(*l, "gpt", 150, 5000.0);
  l->env.inside_lock = {};
  record_llm_sample(*l, "gpt", 150, 5000.0);
  EXPECT_EQ(read_file(llm_file()), llm_before);
  EXPECT_TRUE(all_llm_stats(*l).empty());
  EXPECT_FALSE(llm_stats_for(*l, "gpt"));
  EXPECT_DOUBLE_EQ(predict_llm_time(*l, "gpt", 460), 1700.0);
}

TEST_F(PerformanceTest, ConcurrentSamplesAreAllCountedAndTheFileAlwaysParses) {
  auto t = transcribe();
  record_transcribe_sample(*t, "m", "CPU", 1.0, 1.0);
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      if (!parse_transcribe_stats(read_file(transcribe_file()))) ++unreadable;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) record_transcribe_sample(*t, "m", i % 2 ? "CPU" : "GPU", 1.0, 0.5);
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  auto saved = parse_transcribe_stats(read_file(transcribe_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("m_CPU").samples, 1u + kEach * kThreads / 2);
  EXPECT_EQ(saved->at("m_GPU").samples, static_cast<std::uint32_t>(kEach * kThreads / 2));
}

TEST_F(PerformanceTest, RecognitionEstimates) {
  auto t = transcribe();
  PerformanceState state{t};
  struct Case {
    std::string device;
    double expected_seconds;
  };
  for (const auto& [device, expected] : std::vector<Case>{{"GPU", 4.0}, {"gpu", 25.0}, {"CPU", 25.0}, {"GPU ", 25.0}}) {
    auto r = estimate_transcribe_time(state, {"none", device, 10.0});
    EXPECT_DOUBLE_EQ(r.estimated_time, expected) << device;
    EXPECT_FALSE(r.has_sufficient_data);
    EXPECT_EQ(r.samples, 0u);
    EXPECT_EQ(r.avg_rtf, 0.0);
  }
  record_transcribe_sample(*t, "m", "GPU", 10.0, 3.0);
  record_transcribe_sample(*t, "m", "GPU", 10.0, 3.0);
  auto two = estimate_transcribe_time(state, {"m", "GPU", 10.0});
  EXPECT_DOUBLE_EQ(two.estimated_time, 4.0);  // still the default factor
  EXPECT_EQ(two.samples, 2u);
  EXPECT_DOUBLE_EQ(two.avg_rtf, 0.3);
  EXPECT_FALSE(two.has_sufficient_data);
  record_transcribe_sample(*t, "m", "GPU", 10.0, 6.0);
  {
    testsupport::LogCapture log("pelzan::commands::performance");
    record_transcribe_sample(*t, "m", "CPU", 1.0, 1.0);
    auto all = get_performance_stats(state);
    EXPECT_EQ(all.stats.size(), 2u);
    EXPECT_TRUE(log.has(spdlog::level::info, "[get_performance_stats] Stats keys: [\"m_CPU\", \"m_GPU\"], count: 2"));
  }
  auto three = estimate_transcribe_time(state, {"m", "GPU", 10.0});
  EXPECT_DOUBLE_EQ(three.estimated_time, 10.0 * 12.0 / 30.0);
  EXPECT_TRUE(three.has_sufficient_data);
}

TEST_F(PerformanceTest, LanguageModelEstimates) {
  testsupport::LogCapture log("pelzan::performance", spdlog::level::debug);
  const std::string iv0 = R"({"samples": 0, "avgTimeMs": 0, "minTimeMs": 0, "maxTimeMs": 0})";
  const std::string iv_long = R"({"samples": 2, "avgTimeMs": 50, "minTimeMs": 0, "maxTimeMs": 0})";
  const std::string iv_medium = R"({"samples": 3, "avgTimeMs": 1200, "minTimeMs": 1000, "maxTimeMs": 2000})";
  write_file(llm_file(), "{\"fast\": {\"short\": " + iv0 + ", \"medium\": " + iv_medium + ", \"long\": " + iv_long +
                             ", \"longCharsPerSec\": 320, \"lastUpdated\": 1}}");
  LlmPerformanceState state{llm()};
  struct Case {
    std::string model;
    std::uint32_t len;
    double seconds;
    std::string interval;
    std::uint32_t samples;
    double avg_ms;
    bool sufficient;
  };
  const std::vector<Case> cases = {
      {"none", 0, 0.5, "short", 0, 500, false},       {"none", 50, 0.5, "short", 0, 500, false},
      {"none", 150, 0.7, "medium", 0, 700, false},    {"none", 300, 0.7, "medium", 0, 700, false},
      {"none", 460, 1.7, "long", 0, 1700, false},     {"none", 620, 2.7, "long", 0, 2700, false},
      {"fast", 150, 1.2, "medium", 3, 1200, true},    {"fast", 50, 0.5, "short", 0, 0, false},
      {"fast", 620, 1.7, "long", 2, 50, false},
  };
  for (const auto& c : cases) {
    auto r = estimate_llm_time(state, {c.model, c.len});
    EXPECT_DOUBLE_EQ(r.estimated_time, c.seconds) << c.model << " " << c.len;
    EXPECT_EQ(r.interval, c.interval) << c.len;
    EXPECT_EQ(r.samples, c.samples) << c.model << " " << c.len;
    EXPECT_DOUBLE_EQ(r.avg_time_ms, c.avg_ms) << c.model << " " << c.len;
    EXPECT_EQ(r.has_sufficient_data, c.sufficient) << c.model << " " << c.len;
  }
  EXPECT_TRUE(log.has(spdlog::level::debug, "[LLM Estimate] fast: len=620, chars_per_sec=320, estimated=1700ms"));
}

}  // namespace
}  // namespace pelzan::history
