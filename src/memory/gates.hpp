// The term gates: pure text tests that decide which corrections may become learned terms,
// which confirmed names are trusted and which words look like secrets. Shared by correction
// learning, the name memory, the lexicon imports and the dictionary's term suggestion.
//
// Lengths count Unicode scalar values. The character and word tables are the data file
// src/memory/term_gates.txt, compiled in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelzan::memory {

// 2 to 16 characters, no line feed, no sentence punctuation.
bool is_short_phrase(std::string_view text);
// A character with a Unicode numeric general category (Nd, Nl, No) or a Chinese numeral.
bool contains_number(std::string_view text);
// A negation character, "n't" / "n’t", or an English negation word.
bool contains_negation(std::string_view text);
// "@", "://", "www.", a sensitive word (any case, also inside a longer word), or a run of 12 or
// more ASCII letters and digits that mixes both.
bool text_looks_sensitive(std::string_view text);
// Both trimmed texts non-empty, different, short phrases, without numbers, negations or
// anything sensitive.
bool is_learnable_correction(std::string_view heard, std::string_view corrected);
// The stricter test of a name or term form (no trimming): 2 to 16 characters, not sensitive,
// no numeric character, not led by an English number word, no conjunction, not an amount, and
// shaped as letters with single separators between them.
bool is_term_candidate(std::string_view text);

// The named table of term_gates.txt, in file order (for tests).
const std::vector<std::string>& gate_table(std::string_view name);

}  // namespace pelzan::memory
