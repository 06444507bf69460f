// The agent lexicon: the proper names (terms) the user has taught the program, each with the
// spoken or misrecognised forms (aliases) that stand for it, from the user dictionary and the
// approved term memories of pelzan-memory.json; and its substitution in a dictated text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/choices.hpp"
#include "agent/records.hpp"

namespace pelzan::config {
struct AppServices;
}

namespace pelzan::agent {

struct AgentLexicon {
  std::vector<LexiconEntry> entries;  // ascending byte order of the term
  std::uint32_t memory_count = 0;     // memories not deleted whose kind is another non-empty text
};

// Adds the trimmed term (nothing when empty) with its trimmed, non-empty aliases.
void add_lexicon_entry(std::map<std::string, std::set<std::string>>& lexicon, std::string_view term,
                       const std::vector<std::string>& aliases);

// The dictionary (when the configuration lock is sound and the dictionary enabled), then the
// memory file: `memory_file` when given, else pelzan-memory.json of the application data
// directory. Never fails.
AgentLexicon build_agent_lexicon(config::AppServices& services,
                                 const std::optional<std::filesystem::path>& memory_file = std::nullopt);

// The memory file's terms and memory count alone, from its text.
struct MemoryTerms {
  std::vector<std::pair<std::string, std::vector<std::string>>> terms;  // item order
  std::uint32_t memory_count = 0;
};
MemoryTerms read_memory_terms(std::string_view text);

struct LexiconSubstitution {
  std::string text;
  std::vector<std::string> applied;  // "alias → term"
  std::vector<IntentClarification> ambiguities;
};

// Longer aliases first, each replaced left to right in the text as already replaced; an alias
// of several terms takes the first in byte order and raises a "term" question.
LexiconSubstitution apply_agent_lexicon(std::string_view utterance, const std::vector<LexiconEntry>& entries);

}  // namespace pelzan::agent
