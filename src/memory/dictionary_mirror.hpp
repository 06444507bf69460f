// Mirroring of term items into the user dictionary of config.json: approved plain terms (active
// terms) bring their word and aliases into `userDictionary`; a term that stops being active
// takes the aliases it brought back out (its word stays). Every rewrite of config.json is
// announced with pelzan-config-updated.
//
// The mirroring takes the configuration lock of AppServices only, after the memory lock was
// released; the two are never held together.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "memory/memory.hpp"

namespace pelzan::config {
struct AppServices;
}

namespace pelzan::memory {

inline constexpr std::string_view kConfigUpdatedEvent = "pelzan-config-updated";

// The entry line form: the word alone, or the word, " (", the aliases joined by ", ", ")".
std::string dictionary_entry_line(const config::DictionaryEntry& entry);
// The lines of every entry joined by a line feed (no final line feed).
std::string dictionary_raw_text(const std::vector<config::DictionaryEntry>& entries);

// Writes the in-memory configuration to config.json (temporary file and rename, mode 0600,
// provider keys in the credential store). "poisoned lock: another task failed inside" when
// the configuration lock is marked failed.
std::expected<void, std::string> write_config_file(config::AppServices& services);

// Adds the entries: aliases of fewer than 2 characters dropped, a word already in the
// dictionary gains the aliases it lacks, a new word is appended; `enabled` set to true and
// `rawText` rebuilt; then config.json is written and pelzan-config-updated emitted. A failed
// write answers its text and keeps the change in memory.
std::expected<void, std::string> write_dictionary_entries(const framework::App& app,
                                                          const std::vector<config::DictionaryEntry>& entries);
// One term: write_dictionary_entries with {text, aliases}.
std::expected<void, std::string> mirror_term_to_dictionary(const framework::App& app, const std::string& text,
                                                           const std::vector<std::string>& aliases);
// Brings the dictionary in line with one item's change; failures are logged as
// "[pelzan] dictionary sync failed: …".
void mirror_item_change_to_dictionary(const framework::App& app, const MemoryItem& before, const MemoryItem& after);

}  // namespace pelzan::memory
