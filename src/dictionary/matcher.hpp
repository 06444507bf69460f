// The dictionary correction matcher: rewrites a recognised text with the user dictionary's words,
// replacing single words and runs of up to four words that equal a word or alias (case ignored),
// or resemble one closely enough by edit distance, with a more lenient measure for spans whose
// Soundex code equals a term's. One matcher is built per corrected text and then dropped.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/app_config.hpp"

namespace pelzan::dictionary {

using config::DictionaryEntry;

struct MatcherTerm {
  std::u32string characters;  // lower-cased
  std::optional<std::array<char, 4>> code;
  std::size_t entry_index = 0;
  std::size_t position = 0;
  // One bit per character (scalar value modulo 64) present: a cheap lower bound of the
  // distance rejects most terms before it is computed.
  std::uint64_t char_mask = 0;
};

std::uint64_t character_mask(std::u32string_view chars);

struct DictionaryMatcher {
  std::vector<DictionaryEntry> entries;
  std::vector<MatcherTerm> terms;
  std::unordered_map<std::string, std::size_t> exact_index;  // lower-cased term → first entry
  std::unordered_map<std::size_t, std::vector<std::size_t>> length_index;
  std::unordered_map<std::string, std::vector<std::size_t>> phonetic_index;
  std::size_t min_length = 0;
  std::size_t max_length = 0;
  float threshold = 0.13f;
};

DictionaryMatcher build_dictionary_matcher(const std::vector<DictionaryEntry>& entries, float threshold);
void add_matcher_term(DictionaryMatcher& matcher, std::size_t entry_index, std::string_view text);

std::string correct_text_with_dictionary(const DictionaryMatcher& matcher, std::string_view text);

// The best entry's word for a span, if any term is close enough.
std::optional<std::string> find_dictionary_match(const DictionaryMatcher& matcher, std::string_view span);

// The replacement upper-cased when the heard text is all upper case, with its first character
// raised when the heard text begins upper case, lower-cased otherwise.
std::string apply_heard_case(std::string_view heard, std::string_view replacement);

struct PunctuationSplit {
  std::string_view prefix;
  std::string_view core;
  std::string_view suffix;
};
// Leading and trailing runs of characters that are neither alphabetic nor numeric.
PunctuationSplit split_punctuation(std::string_view token);

// American Soundex of a non-empty run of lower-case ASCII letters.
std::array<char, 4> soundex_code(std::u32string_view letters);

// The Levenshtein distance when it is at most `bound`.
std::optional<std::size_t> bounded_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t bound);

// The largest whole k ≤ M with k / M ≤ threshold (plain), or (k / M) × 0.3 ≤ threshold (phonetic),
// all in 32-bit floating point.
std::size_t plain_tolerance(std::size_t m, float threshold);
std::size_t phonetic_tolerance(std::size_t m, float threshold);

}  // namespace pelzan::dictionary
