// Read-only lookups of the term memory for the dictation side: the approved plain terms (term
// hints, the feed-forward panel), the confirmed names, the candidate ranking of the pick
// window, and the folding of name contexts into aliases for display.
//
// Each lookup copies under the memory lock and releases it before answering; none may be
// called while the caller holds the memory lock.
#pragma once

#include <string>
#include <vector>

#include "dictation/commit.hpp"
#include "memory/memory.hpp"

namespace pelzan::memory {

using dictation::NameContextHint;

// One approved plain term: its text and its heard forms.
struct TermEntry {
  std::string text;
  std::vector<std::string> aliases;
  bool operator==(const TermEntry&) const = default;
};

// Every approved plain term (kind "term", approved, not deleted, no name contexts), in store
// order.
std::vector<TermEntry> approved_term_entries();

// The hint of every name context of every approved name term, in store order, for those that
// pass name_context_hint.
std::vector<NameContextHint> approved_term_name_contexts();

// The pick window's candidates reordered by the term memory: terms whose alias is the heard
// text promoted (unless `keep_first` keeps the first candidate first), known terms and
// `term_hints` ahead of the others, adjacent repeats collapsed, at most 6.
std::vector<std::string> rank_candidates_by_name_memory(std::vector<std::string> candidates, const std::string& heard,
                                                        bool keep_first, const std::vector<std::string>& term_hints);

// A copy of `item` with the heard forms of its name contexts appended to its aliases (no
// repeats) and no name contexts.
MemoryItem fold_name_contexts(const MemoryItem& item);

}  // namespace pelzan::memory
