// Hot words: the dictionary's words ordered for the polish prompt (the five most recently added
// first, then the rest by how many polished texts contained them) and the hit statistics behind
// that order, kept in "dictionary-stats.json" in the user data directory.
//
// The statistics live in one process-wide cache, loaded from the file on first use and never
// reloaded. Its lock is only ever taken after the configuration lock, never before it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"

namespace pelzan::dictionary {

using config::DictionaryEntry;

struct WordStat {
  std::uint64_t added_at = 0;  // Unix milliseconds; 0 for words present before any statistics
  std::uint64_t hits = 0;
  bool operator==(const WordStat&) const = default;
};
using WordStatsMap = std::map<std::string, WordStat>;

// The text trimmed of white space and lower-cased (full Unicode mapping).
std::string hotword_key(std::string_view text);

// The statistics file's text: records as {"addedAt","hits"} or [addedAt, hits], missing values 0,
// a repeated top-level key taking the later record. Fails on anything else.
std::expected<WordStatsMap, std::string> parse_word_stats(std::string_view text);
// Compact, keys in byte order.
std::string serialize_word_stats(const WordStatsMap& map);

// user_data_dir() / "dictionary-stats.json"; nothing when the directory is unavailable.
std::optional<std::filesystem::path> dictionary_stats_path();

class HotwordStats {
 public:
  struct Options {
    std::function<std::optional<std::filesystem::path>()> path;  // default: dictionary_stats_path
    std::shared_ptr<const core::Clock> clock;                     // default: the system clock
  };
  explicit HotwordStats(Options options = {});

  std::vector<DictionaryEntry> build_hotword_list(const std::vector<DictionaryEntry>& entries);
  void record_hotword_hits(const std::vector<DictionaryEntry>& entries, std::string_view text);

  // A copy of the cached map (nothing before the first load).
  std::optional<WordStatsMap> snapshot();

 private:
  struct Cache {
    std::optional<WordStatsMap> map;
  };
  bool load(Cache& cache);  // answers no_file
  bool ensure(WordStatsMap& map, const std::vector<DictionaryEntry>& entries, bool no_file) const;
  void save(const WordStatsMap& map) const;
  std::uint64_t now_ms() const;

  Options options_;
  core::Poisonable<Cache> cache_;
};

// The process-wide statistics.
HotwordStats& hotword_stats();
std::vector<DictionaryEntry> build_hotword_list(const std::vector<DictionaryEntry>& entries);
void record_hotword_hits(const std::vector<DictionaryEntry>& entries, std::string_view text);

}  // namespace pelzan::dictionary
