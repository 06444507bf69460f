#include "dictionary/hotwords.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/json/codec.hpp"
#include "core/store_file.hpp"
#include "text/text.hpp"

namespace pelzan::json {
template <>
struct Record<dictionary::WordStat> {
  static constexpr std::string_view name = "WordStat";
  static constexpr auto fields = std::make_tuple(field("addedAt", &dictionary::WordStat::added_at).defaulted(),
                                                 field("hits", &dictionary::WordStat::hits).defaulted());
};
}  // namespace pelzan::json

namespace pelzan::dictionary {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = config::log_target("pelzan::dictionary::hotwords");
  return l;
}

}  // namespace

std::string hotword_key(std::string_view text) { return text::lower(text::trim(text)); }

std::expected<WordStatsMap, std::string> parse_word_stats(std::string_view text) {
  auto root = json::parse_text(text);
  if (!root) return std::unexpected(root.error().text());
  if (!root->is_object()) return std::unexpected(json::err::invalid_type(*root, "a map").text());
  WordStatsMap out;
  for (const auto& [key, value] : root->members) {
    auto stat = json::read<WordStat>(value);
    if (!stat) return std::unexpected(stat.error().text());
    out.insert_or_assign(key, *stat);
  }
  return out;
}

std::string serialize_word_stats(const WordStatsMap& map) { return json::to_text(map); }

std::optional<std::filesystem::path> dictionary_stats_path() {
  auto dir = config::user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "dictionary-stats.json";
}

HotwordStats::HotwordStats(Options options) : options_(std::move(options)) {
  if (!options_.path) options_.path = dictionary_stats_path;
  if (!options_.clock) options_.clock = core::system_clock();
}

std::uint64_t HotwordStats::now_ms() const {
  const auto since = options_.clock->wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool HotwordStats::load(Cache& cache) {
  cache.map.emplace();
  const auto path = options_.path();
  if (!path) return true;
  const auto bytes = core::read_store_file_or_nothing(*path);
  if (!bytes) return true;
  const std::string& text = *bytes;
  if (!text::is_valid_utf8(text)) return true;
  if (auto parsed = parse_word_stats(text)) cache.map = std::move(*parsed);
  return false;
}

bool HotwordStats::ensure(WordStatsMap& map, const std::vector<DictionaryEntry>& entries, bool no_file) const {
  bool created = false;
  const std::uint64_t now = no_file ? 0 : now_ms();
  for (const auto& e : entries) {
    std::string key = hotword_key(e.word);
    if (key.empty() || map.contains(key)) continue;
    map.emplace(std::move(key), WordStat{now, 0});
    created = true;
  }
  return created;
}

void HotwordStats::save(const WordStatsMap& map) const {
  const auto path = options_.path();
  if (!path) return;
  // Written through a temporary file and a rename, so that a crash mid-write cannot leave a
  // malformed file that would lose every count at the next start.
  auto written = core::write_file_atomically(*path, serialize_word_stats(map));
  if (!written) log()->warn("[dictionary] stats write failed: {}", std::generic_category().message(written.error()));
}

std::vector<DictionaryEntry> HotwordStats::build_hotword_list(const std::vector<DictionaryEntry>& entries) {
  auto guard = cache_.lock_ignoring_poison();
  const bool no_file = guard->map ? false : load(*guard);
  WordStatsMap& map = *guard->map;
  const bool changed = ensure(map, entries, no_file);

  // One position per key: the later entry of equal keys is kept.
  std::map<std::string, std::size_t> remembered;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string key = hotword_key(entries[i].word);
    if (!key.empty()) remembered.insert_or_assign(std::move(key), i);
  }
  struct Item {
    std::size_t position;
    WordStat stat;
  };
  std::vector<Item> items;
  items.reserve(remembered.size());
  for (const auto& [key, pos] : remembered) {
    auto it = map.find(key);
    items.push_back({pos, it == map.end() ? WordStat{} : it->second});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.stat.added_at != b.stat.added_at) return a.stat.added_at > b.stat.added_at;
    return a.position > b.position;
  });
  const std::size_t head = std::min<std::size_t>(5, items.size());
  std::sort(items.begin() + static_cast<std::ptrdiff_t>(head), items.end(), [](const Item& a, const Item& b) {
    if (a.stat.hits != b.stat.hits) return a.stat.hits > b.stat.hits;
    if (a.stat.added_at != b.stat.added_at) return a.stat.added_at > b.stat.added_at;
    return a.position > b.position;
  });
  std::vector<DictionaryEntry> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(entries[item.position]);
  if (changed) save(map);
  return out;
}

void HotwordStats::record_hotword_hits(const std::vector<DictionaryEntry>& entries, std::string_view text_in) {
  const std::string lower = text::lower(text_in);
  std::vector<std::string> matched;
  for (const auto& e : entries) {
    std::string key = hotword_key(e.word);
    if (key.empty() || std::find(matched.begin(), matched.end(), key) != matched.end()) continue;
    if (lower.find(key) != std::string::npos) {
      matched.push_back(std::move(key));
      continue;
    }
    for (const auto& alias : e.aliases) {
      const std::string alias_key = hotword_key(alias);
      if (alias_key.empty()) continue;
      if (lower.find(alias_key) != std::string::npos) {
        matched.push_back(std::move(key));
        break;
      }
    }
  }
  if (matched.empty()) return;

  auto guard = cache_.lock_ignoring_poison();
  const bool no_file = guard->map ? false : load(*guard);
  WordStatsMap& map = *guard->map;
  ensure(map, entries, no_file);
  for (const auto& key : matched) ++map[key].hits;
  save(map);
}

std::optional<WordStatsMap> HotwordStats::snapshot() {
  auto guard = cache_.lock_ignoring_poison();
  return guard->map;
}

HotwordStats& hotword_stats() {
  static HotwordStats stats;
  return stats;
}

std::vector<DictionaryEntry> build_hotword_list(const std::vector<DictionaryEntry>& entries) {
  return hotword_stats().build_hotword_list(entries);
}

void record_hotword_hits(const std::vector<DictionaryEntry>& entries, std::string_view text) {
  hotword_stats().record_hotword_hits(entries, text);
}

}  // namespace pelzan::dictionary
