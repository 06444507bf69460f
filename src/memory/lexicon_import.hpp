// Importing a word list (a plain list, a spreadsheet export, an input-method dictionary) as
// approved terms: the encoding detected (UTF-8 with or without its mark, UTF-16 with its
// mark, else GBK), several line forms understood, words validated and de-duplicated against
// the store, at most 2,000 per import and never past 5,000 approved plain terms, then written
// into the user dictionary.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::framework {
class App;
}

namespace pelzan::memory {

struct LexiconEntry {
  std::string word;
  std::vector<std::string> aliases;
  bool operator==(const LexiconEntry&) const = default;
};

struct LexiconImportResult {
  std::uint32_t added = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t invalid = 0;
  std::uint32_t truncated = 0;
  bool operator==(const LexiconImportResult&) const = default;
};

// The file's text: "unsupported file encoding (expected UTF-8, UTF-16 or GBK)" for a
// malformed UTF-16 file, "unsupported file encoding (expected UTF-8 or GBK)" otherwise.
std::expected<std::string, std::string> decode_lexicon_file(std::string_view bytes);
// The entries of the text's lines, in order.
std::vector<LexiconEntry> parse_lexicon_lines(std::string_view text);
// word(alias, alias): the word and its aliases, or nothing when the text has not that form.
std::optional<LexiconEntry> parse_word_with_aliases(std::string_view text);

// pelzan_lexicon_import {path}. Errors: "failed to read lexicon file: …" (also for a path that
// is not a regular file), the two encoding texts, the save's or the dictionary write's text.
std::expected<LexiconImportResult, std::string> import_lexicon_file(const framework::App& app, const std::string& path);

}  // namespace pelzan::memory
