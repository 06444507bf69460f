#include "dictionary/user_dictionary.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "config/config_file.hpp"
#include "config/log_settings.hpp"
#include "config/services.hpp"
#include "text/text.hpp"

namespace pelzan::dictionary {

namespace {

std::shared_ptr<spdlog::logger> dictionary_log() { return config::log_target("pelzan::commands::dictionary"); }

std::string lock_failed(const std::string& why) { return "Failed to lock config: " + why; }

// Writes the configuration the caller holds under the lock (write_config_json).
std::expected<void, std::string> write_config_json(const config::AppConfig& held) {
  auto written = config::persist_held_config(held);
  if (written) return {};
  static constexpr std::string_view kFileWrite = "Failed to write config file: ";
  const std::string& e = written.error();
  if (e.starts_with(kFileWrite)) return std::unexpected("Failed to write config: " + e.substr(kFileWrite.size()));
  return std::unexpected(e);
}

// While a change of the dictionary has not reached config.json (its write failed), the words
// the file holds: the change stays in memory, as the commands promise, and the same add or
// remove tried again finds its word already there or already gone, so it writes the file
// instead of refusing. Once a write has taken such changes to the file, the words they added or
// removed are kept as settled: the user was told those changes failed and may try them again
// more than once (a second retry, two retries at a time), and a retry after the one that wrote
// them is answered as a made change rather than "already exists" or "not found". A word is
// settled until a later write adds or removes it. Kept for one configuration handle at a time,
// under its own mutex.
class UnwrittenChange {
 public:
  // Whether config.json is behind memory and holds (or lacks, with `on_disk` false) `word`.
  bool pending(const config::ConfigHandle& config, const std::string& word, bool on_disk) {
    std::lock_guard lock(mutex_);
    if (!words_ || !same(config)) return false;
    return words_->contains(word) == on_disk;
  }
  // Whether `word` is settled as `present` (added, or with false removed), and config.json
  // holds it so.
  bool settled(const config::ConfigHandle& config, const std::string& word, bool present) {
    std::lock_guard lock(mutex_);
    if (!same(config)) return false;
    const auto it = settled_.find(word);
    if (it == settled_.end() || it->second != present) return false;
    return !words_ || words_->contains(word) == present;
  }
  // After a write of the dictionary: `before` are the entries memory held before the change,
  // `after` those it holds now.
  void written(const config::ConfigHandle& config, const std::vector<config::DictionaryEntry>& before,
               const std::vector<config::DictionaryEntry>& after, bool ok) {
    std::lock_guard lock(mutex_);
    if (ok) {
      if (!same(config)) return;
      if (words_) {
        // What memory held before this change and the file did not are the changes that failed.
        const auto held = words_of(before);
        for (const auto& w : *words_)
          if (!held.contains(w)) settled_[w] = false;
        for (const auto& w : held)
          if (!words_->contains(w)) settled_[w] = true;
        words_.reset();
      }
      const auto now = words_of(after);
      std::erase_if(settled_, [&](const auto& s) { return now.contains(s.first) != s.second; });
      return;
    }
    if (words_ && same(config)) return;  // the file still holds what it held before the first failure
    if (!same(config)) settled_.clear();
    owner_ = config;
    words_ = words_of(before);
  }

 private:
  static std::set<std::string> words_of(const std::vector<config::DictionaryEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.word);
    return out;
  }
  bool same(const config::ConfigHandle& config) const {
    return !owner_.owner_before(config) && !config.owner_before(owner_);
  }
  std::mutex mutex_;
  std::weak_ptr<core::Poisonable<config::AppConfig>> owner_;
  std::optional<std::set<std::string>> words_;
  std::map<std::string, bool> settled_;  // word -> present
};

UnwrittenChange& unwritten() {
  static UnwrittenChange u;
  return u;
}

// write_config_json for a change of the dictionary; `before` are its entries before the change.
std::expected<void, std::string> write_change(config::AppServices& services, const config::AppConfig& held,
                                              const std::vector<config::DictionaryEntry>& before) {
  auto written = write_config_json(held);
  unwritten().written(services.config, before, held.user_dictionary.entries, written.has_value());
  return written;
}

}  // namespace

std::expected<config::UserDictionary, std::string> get_user_dictionary(config::AppServices& services) {
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  return (*guard)->user_dictionary;
}

std::expected<void, std::string> add_dictionary_entry(config::AppServices& services, const config::DictionaryEntry& entry) {
  dictionary_log()->info("[Dictionary] Adding entry: {}", entry.word);
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  auto& entries = (*guard)->user_dictionary.entries;
  if (std::any_of(entries.begin(), entries.end(), [&](const config::DictionaryEntry& e) { return e.word == entry.word; })) {
    if (unwritten().pending(services.config, entry.word, false)) {
      dictionary_log()->info("[Dictionary] Entry '{}' is not in config.json yet, writing it again", entry.word);
      return write_change(services, **guard, entries);
    }
    if (unwritten().settled(services.config, entry.word, true) && std::ranges::find(entries, entry) != entries.end()) {
      dictionary_log()->info("[Dictionary] Entry '{}' was added already", entry.word);
      return {};
    }
    return std::unexpected("Entry '" + entry.word + "' already exists");
  }
  const auto before = entries;
  entries.push_back(entry);
  return write_change(services, **guard, before);
}

std::expected<void, std::string> save_user_dictionary(config::AppServices& services, const config::UserDictionary& dictionary) {
  dictionary_log()->info("[Dictionary] Saving dictionary, enabled: {}, entries: {}", dictionary.enabled,
                         dictionary.entries.size());
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  const auto before = (*guard)->user_dictionary.entries;
  (*guard)->user_dictionary = dictionary;
  if (auto w = write_change(services, **guard, before); !w) return w;
  dictionary_log()->info("[Dictionary] Dictionary saved successfully");
  return {};
}

std::expected<void, std::string> remove_dictionary_entry(config::AppServices& services, const std::string& word) {
  dictionary_log()->info("[Dictionary] Removing entry: {}", word);
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  auto& entries = (*guard)->user_dictionary.entries;
  const auto before = entries;
  const auto removed = std::erase_if(entries, [&](const config::DictionaryEntry& e) { return e.word == word; });
  if (removed == 0) {
    if (!unwritten().pending(services.config, word, true)) {
      if (!unwritten().settled(services.config, word, false)) return std::unexpected("Entry '" + word + "' not found");
      dictionary_log()->info("[Dictionary] Entry '{}' was removed already", word);
      return {};
    }
    dictionary_log()->info("[Dictionary] Entry '{}' is still in config.json, writing the removal again", word);
  }
  return write_change(services, **guard, before);
}

std::expected<LexiconPreview, std::string> import_local_lexicon(const std::string& source) {
  const std::string s = text::trim_lower(source);
  if (s == "macos") return import_macos_dicts();
  if (s == "sogou") return import_sogou_dicts();
  return std::unexpected("Unsupported lexicon source: " + source);
}

}  // namespace pelzan::dictionary
