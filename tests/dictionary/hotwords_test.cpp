#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.hpp"
#include "dictionary/hotwords.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::dictionary {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<DictionaryEntry>;

class Hotwords : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  HotwordStats make(fs::path path) {
    return HotwordStats({.path = [path] { return std::optional<fs::path>(path); }, .clock = clock_});
  }
  static std::vector<std::string> words(const Entries& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.word);
    return out;
  }
  fs::path dir_ = testsupport::make_temp_dir("hotwords");
  fs::path file_ = dir_ / "dictionary-stats.json";
  std::shared_ptr<core::FakeClock> clock_ =
      std::make_shared<core::FakeClock>(core::WallTime{std::chrono::milliseconds{1'700'000'000'123}});
  const Entries seven_{{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}, {"f", {}}, {"g", {}}};
};

TEST_F(Hotwords, FirstLoadWithoutAFileMarksEveryWordOldInReverseOrder) {
  auto stats = make(file_);
  EXPECT_EQ(words(stats.build_hotword_list(seven_)), (std::vector<std::string>{"g", "f", "e", "d", "c", "b", "a"}));
  EXPECT_EQ(testsupport::read_file(file_),
            R"({"a":{"addedAt":0,"hits":0},"b":{"addedAt":0,"hits":0},"c":{"addedAt":0,"hits":0},"d":{"addedAt":0,"hits":0},"e":{"addedAt":0,"hits":0},"f":{"addedAt":0,"hits":0},"g":{"addedAt":0,"hits":0}})");
  // A word added later gets the time of the call that first sees it and leads the list.
  Entries more = seven_;
  more.push_back({"New", {}});
  clock_->advance(std::chrono::milliseconds(5));
  EXPECT_EQ(words(stats.build_hotword_list(more)).front(), "New");
  EXPECT_EQ(stats.snapshot()->at("new").added_at, 1'700'000'000'128u);
}

TEST_F(Hotwords, AMalformedFileStartsEmptyWithTheCurrentTimeAndIsReplaced) {
  testsupport::write_file(file_, "{\"a\":{\"addedAt\":1,\"addedAt\":2}}");
  auto stats = make(file_);
  EXPECT_EQ(words(stats.build_hotword_list({{"a", {}}, {"b", {}}})), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(testsupport::read_file(file_),
            R"({"a":{"addedAt":1700000000123,"hits":0},"b":{"addedAt":1700000000123,"hits":0}})");
}

TEST_F(Hotwords, OrderIsRecentFiveThenHitsThenPosition) {
  testsupport::write_file(file_, R"({"a":{"addedAt":100},"b":[200,5],"c":{"hits":1,"addedAt":300,"x":true},
    "d":[400],"e":{"addedAt":500,"hits":2},"f":{"addedAt":600,"hits":0},"g":[50,3],"h":[50,3],"gone":[999,9],"a":[100,0]})");
  auto stats = make(file_);
  const Entries eight{{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}, {"f", {}}, {"g", {}}, {"h", {}}};
  EXPECT_EQ(words(stats.build_hotword_list(eight)), (std::vector<std::string>{"f", "e", "d", "c", "b", "h", "g", "a"}));
  const Entries six(eight.begin(), eight.begin() + 6);
  EXPECT_EQ(words(stats.build_hotword_list(six)), (std::vector<std::string>{"f", "e", "d", "c", "b", "a"}));
  const Entries three{{"a", {}}, {"e", {}}, {"b", {}}};
  EXPECT_EQ(words(stats.build_hotword_list(three)), (std::vector<std::string>{"e", "b", "a"}));
  // Nothing was created, so nothing was written; removed words keep their records.
  EXPECT_NE(testsupport::read_file(file_).find("\"a\":[100,0]"), std::string::npos);
  EXPECT_EQ(stats.snapshot()->at("gone"), (WordStat{999, 9}));
}

TEST_F(Hotwords, DuplicateKeysShareOneRecordAndAWordCountsOncePerPolish) {
  auto stats = make(file_);
  const Entries entries{{"Foo", {"fu"}}, {" foo ", {"fooo"}}, {"Kubernetes", {"k8s"}}, {" \u3000", {"x"}}};
  const auto list = stats.build_hotword_list(entries);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].word, " foo ");  // the later entry, with its own aliases
  EXPECT_EQ(list[1].aliases, std::vector<std::string>{"fooo"});

  stats.record_hotword_hits(entries, "FOO and foo, then K8S and kubernetes; x marks nothing");
  auto snap = stats.snapshot();
  EXPECT_EQ(snap->at("foo").hits, 1u);
  EXPECT_EQ(snap->at("kubernetes").hits, 1u);
  EXPECT_EQ(snap->size(), 2u);  // the blank word has no record
  stats.record_hotword_hits(entries, "only k8s here");
  EXPECT_EQ(stats.snapshot()->at("kubernetes").hits, 2u);
  EXPECT_EQ(stats.snapshot()->at("foo").hits, 1u);
  EXPECT_EQ(testsupport::read_file(file_),
            R"({"foo":{"addedAt":0,"hits":1},"kubernetes":{"addedAt":0,"hits":2}})");
}

TEST_F(Hotwords, ANonMatchingTextTouchesNothing) {
  auto stats = make(file_);
  stats.record_hotword_hits({{"Foo", {}}}, "");
  stats.record_hotword_hits({{"Foo", {}}}, "bar");
  EXPECT_FALSE(stats.snapshot());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(stats.build_hotword_list({}).empty());  // loads, creates nothing, writes nothing
  EXPECT_TRUE(stats.snapshot());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(Hotwords, AFailedWriteWarnsAndCountingGoesOnInMemory) {
  testsupport::LogCapture logs("pelzan::dictionary::hotwords");
  auto stats = make(dir_ / "missing-folder" / "dictionary-stats.json");
  stats.record_hotword_hits({{"Foo", {}}}, "foo");
  stats.record_hotword_hits({{"Foo", {}}}, "foo");
  EXPECT_EQ(stats.snapshot()->at("foo").hits, 2u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_EQ(lines[0].second.rfind("[dictionary] stats write failed: ", 0), 0u) << lines[0].second;
}

TEST_F(Hotwords, TheFileFormReadsLeniently) {
  auto ok = parse_word_stats(R"({"b":[1,2],"a":{},"c":[],"b":{"hits":7}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (WordStatsMap{{"a", {0, 0}}, {"b", {0, 7}}, {"c", {0, 0}}}));
  EXPECT_EQ(serialize_word_stats(*ok), R"({"a":{"addedAt":0,"hits":0},"b":{"addedAt":0,"hits":7},"c":{"addedAt":0,"hits":0}})");
  for (const char* bad : {R"([])", R"({"a":{"hits":-1}})", R"({"a":{"hits":1.5}})", R"({"a":{"hits":"1"}})",
                          R"({"a":{}} x)", R"({"a":[1,2,3]})", R"({"a":{"hits":1,"hits":2}})", ""})
    EXPECT_FALSE(parse_word_stats(bad)) << bad;
  EXPECT_EQ(hotword_key(" \u3000ΟΔΟΣ\u00A0"), "οδος");
}

TEST_F(Hotwords, TheProcessWideStatisticsLiveInTheUserDataDirectory) {
  testsupport::EnvVar home("HOME", dir_.string());
  testsupport::EnvVar data("XDG_DATA_HOME", (dir_ / "data").string());
  const auto path = dictionary_stats_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "data" / "pelzan" / "User Data" / "dictionary-stats.json");
  EXPECT_EQ(words(build_hotword_list({{"x", {}}, {"y", {}}})), (std::vector<std::string>{"y", "x"}));
  record_hotword_hits({{"x", {}}}, "x");
  EXPECT_EQ(testsupport::read_file(*path), R"({"x":{"addedAt":0,"hits":1},"y":{"addedAt":0,"hits":0}})");
}

}  // namespace
}  // namespace pelzan::dictionary
