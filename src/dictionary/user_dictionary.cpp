#include "dictionary/user_dictionary.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "config/config_file.hpp"
#include "config/log_settings.hpp"
#include "config/services.hpp"
#include "text/text.hpp"

namespace pelzan::dictionary {

namespace {

std::shared_ptr<spdlog::logger> log() { return config::log_target("pelzan::commands::dictionary"); }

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

}  // namespace

std::expected<config::UserDictionary, std::string> get_user_dictionary(config::AppServices& services) {
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  return (*guard)->user_dictionary;
}

std::expected<void, std::string> add_dictionary_entry(config::AppServices& services, const config::DictionaryEntry& entry) {
  log()->info("[Dictionary] Adding entry: {}", entry.word);
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  auto& entries = (*guard)->user_dictionary.entries;
  if (std::any_of(entries.begin(), entries.end(), [&](const config::DictionaryEntry& e) { return e.word == entry.word; }))
    return std::unexpected("Entry '" + entry.word + "' already exists");
  entries.push_back(entry);
  return write_config_json(**guard);
}

std::expected<void, std::string> save_user_dictionary(config::AppServices& services, const config::UserDictionary& dictionary) {
  log()->info("[Dictionary] Saving dictionary, enabled: {}, entries: {}", dictionary.enabled, dictionary.entries.size());
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  (*guard)->user_dictionary = dictionary;
  if (auto w = write_config_json(**guard); !w) return w;
  log()->info("[Dictionary] Dictionary saved successfully");
  return {};
}

std::expected<void, std::string> remove_dictionary_entry(config::AppServices& services, const std::string& word) {
  log()->info("[Dictionary] Removing entry: {}", word);
  auto guard = services.config->lock();
  if (!guard) return std::unexpected(lock_failed(guard.error()));
  auto& entries = (*guard)->user_dictionary.entries;
  const auto removed = std::erase_if(entries, [&](const config::DictionaryEntry& e) { return e.word == word; });
  if (removed == 0) return std::unexpected("Entry '" + word + "' not found");
  return write_config_json(**guard);
}

std::expected<LexiconPreview, std::string> import_local_lexicon(const std::string& source) {
  const std::string s = text::trim_lower(source);
  if (s == "macos") return import_macos_dicts();
  if (s == "sogou") return import_sogou_dicts();
  return std::unexpected("Unsupported lexicon source: " + source);
}

}  // namespace pelzan::dictionary
