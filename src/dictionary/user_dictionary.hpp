// The dictionary page's commands on the user dictionary (`userDictionary` of the in-memory
// configuration, written whole to config.json): read it, add an entry, replace it, remove a
// word, and preview the word lists of other input tools. Entries are identified by their word,
// compared byte for byte; nothing is validated or normalised. A change and its write of
// config.json happen under the configuration lock as one step; a failed write keeps the change
// in memory, and until a write succeeds the same add or remove tried again writes the file
// (answering as the write does) instead of refusing a word already there or already gone; once
// a write has stored it, that add or remove tried yet again answers success, as long as no
// later change has added or removed its word. No event is emitted.
#pragma once

#include <expected>
#include <string>

#include "config/app_config.hpp"
#include "dictionary/local_import.hpp"

namespace pelzan::config {
struct AppServices;
}

namespace pelzan::dictionary {

std::expected<config::UserDictionary, std::string> get_user_dictionary(config::AppServices& services);
// "Entry '{word}' already exists" when a stored entry has the same word, unless config.json
// lacks it because its own add failed to write: then the file is written again; or unless this
// very entry was stored by a write after its add had failed: then success, nothing written.
std::expected<void, std::string> add_dictionary_entry(config::AppServices& services, const config::DictionaryEntry& entry);
std::expected<void, std::string> save_user_dictionary(config::AppServices& services, const config::UserDictionary& dictionary);
// Removes every entry with this word; "Entry '{word}' not found" when none has it, unless
// config.json still holds it because its removal failed to write: then the file is written again;
// or unless its removal failed and a later write stored it: then success, nothing written.
std::expected<void, std::string> remove_dictionary_entry(config::AppServices& services, const std::string& word);
// "macos" or "sogou" (trimmed, ASCII letters in any case); otherwise
// "Unsupported lexicon source: {source as received}".
std::expected<LexiconPreview, std::string> import_local_lexicon(const std::string& source);

}  // namespace pelzan::dictionary
