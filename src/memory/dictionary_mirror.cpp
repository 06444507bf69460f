#include "memory/dictionary_mirror.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>

#include "config/config_file.hpp"
#include "config/services.hpp"
#include "core/lock.hpp"
#include "framework/app.hpp"
#include "memory/log.hpp"
#include "text/text.hpp"

namespace pelzan::memory {

namespace {

std::expected<std::shared_ptr<config::AppServices>, std::string> services_of(const framework::App& app) {
  auto services = app.try_state<config::AppServices>();
  if (!services || !services->config) return std::unexpected(std::string("configuration not available"));
  return services;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Takes the aliases `before` brought out of the entry of its word.
std::expected<void, std::string> withdraw_aliases(const framework::App& app, const MemoryItem& before) {
  auto services = services_of(app);
  if (!services) return std::unexpected(services.error());
  {
    auto guard = (*services)->config->lock();
    if (!guard) return std::unexpected(guard.error());
    auto& dict = (*guard)->user_dictionary;
    auto entry = std::find_if(dict.entries.begin(), dict.entries.end(),
                              [&](const config::DictionaryEntry& e) { return e.word == before.text; });
    if (entry != dict.entries.end() && !entry->aliases.empty() && !before.aliases.empty())
      std::erase_if(entry->aliases, [&](const std::string& a) { return contains(before.aliases, a); });
    dict.raw_text = dictionary_raw_text(dict.entries);
  }
  if (auto w = write_config_file(**services); !w) return w;
  (void)app.emit(kConfigUpdatedEvent);
  return {};
}

}  // namespace

std::string dictionary_entry_line(const config::DictionaryEntry& entry) {
  if (entry.aliases.empty()) return entry.word;
  std::string line = entry.word + " (";
  for (std::size_t i = 0; i < entry.aliases.size(); ++i) {
    if (i) line += ", ";
    line += entry.aliases[i];
  }
  return line + ")";
}

std::string dictionary_raw_text(const std::vector<config::DictionaryEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += dictionary_entry_line(entries[i]);
  }
  return out;
}

std::expected<void, std::string> write_config_file(config::AppServices& services) {
  if (services.config->is_poisoned()) return std::unexpected(std::string(core::kPoisonedLockText));
  return config::persist_config(services);
}

std::expected<void, std::string> write_dictionary_entries(const framework::App& app,
                                                          const std::vector<config::DictionaryEntry>& given) {
  auto services = services_of(app);
  if (!services) return std::unexpected(services.error());
  {
    auto guard = (*services)->config->lock();
    if (!guard) return std::unexpected(guard.error());
    auto& dict = (*guard)->user_dictionary;
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < dict.entries.size(); ++i) position[dict.entries[i].word] = i;
    for (const auto& g : given) {
      std::vector<std::string> kept;
      for (const auto& a : g.aliases)
        if (text::count_chars(a) >= 2) kept.push_back(a);
      if (auto it = position.find(g.word); it != position.end()) {
        auto& aliases = dict.entries[it->second].aliases;
        for (auto& a : kept)
          if (!contains(aliases, a)) aliases.push_back(std::move(a));
      } else {
        position[g.word] = dict.entries.size();
        dict.entries.push_back(config::DictionaryEntry{g.word, std::move(kept)});
      }
    }
    dict.enabled = true;
    dict.raw_text = dictionary_raw_text(dict.entries);
  }
  if (auto w = write_config_file(**services); !w) return w;
  (void)app.emit(kConfigUpdatedEvent);
  return {};
}

std::expected<void, std::string> mirror_term_to_dictionary(const framework::App& app, const std::string& text,
                                                           const std::vector<std::string>& aliases) {
  return write_dictionary_entries(app, {config::DictionaryEntry{text, aliases}});
}

void mirror_item_change_to_dictionary(const framework::App& app, const MemoryItem& before, const MemoryItem& after) {
  const bool was_active = is_active_term(before);
  const bool is_active = is_active_term(after);
  if (was_active && is_active && before.text == after.text) return;
  if (was_active) {
    if (auto r = withdraw_aliases(app, before); !r) {
      memory_log()->warn("[pelzan] dictionary sync failed: {}", r.error());
      return;
    }
  }
  if (is_active) {
    if (auto r = mirror_term_to_dictionary(app, after.text, after.aliases); !r)
      memory_log()->warn("[pelzan] dictionary sync failed: {}", r.error());
  }
}

}  // namespace pelzan::memory
