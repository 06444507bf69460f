#include "memory/lookups.hpp"

#include <algorithm>
#include <cassert>

#include "text/text.hpp"

namespace pelzan::memory {

namespace {

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::vector<TermEntry> approved_term_entries() {
  assert(!memory_lock_held_here() && "a memory lookup called with the memory lock held");
  return with_memory_store([](MemoryStoreAccess& access) {
    std::vector<TermEntry> out;
    for (const auto& item : access.store().items)
      if (is_active_term(item)) out.push_back(TermEntry{item.text, item.aliases});
    return out;
  });
}

std::vector<NameContextHint> approved_term_name_contexts() {
  assert(!memory_lock_held_here() && "a memory lookup called with the memory lock held");
  // Copy under the lock; the gate runs after it is released.
  std::vector<std::pair<std::string, NameContext>> contexts = with_memory_store([](MemoryStoreAccess& access) {
    std::vector<std::pair<std::string, NameContext>> out;
    for (const auto& item : access.store().items) {
      if (item.kind != kKindTerm || item.status != kStatusApproved || item.deleted || !item.name_contexts) continue;
      for (const auto& c : *item.name_contexts) out.emplace_back(item.text, c);
    }
    return out;
  });
  std::vector<NameContextHint> hints;
  for (const auto& [right, c] : contexts)
    if (auto hint = dictation::name_context_hint(c.heard, right, c.anchor)) hints.push_back(std::move(*hint));
  return hints;
}

std::vector<std::string> rank_candidates_by_name_memory(std::vector<std::string> candidates, const std::string& heard,
                                                        bool keep_first, const std::vector<std::string>& term_hints) {
  const std::vector<TermEntry> entries = approved_term_entries();
  const std::string h(text::trim(heard));
  std::vector<std::string> head;
  std::vector<std::string> rest;
  if (keep_first) {
    if (!candidates.empty()) {
      head.push_back(std::move(candidates.front()));
      rest.assign(std::make_move_iterator(candidates.begin() + 1), std::make_move_iterator(candidates.end()));
    }
  } else {
    for (const auto& e : entries) {
      if (e.text == h || !has(e.aliases, h)) continue;
      std::erase(candidates, e.text);
      candidates.insert(candidates.begin(), e.text);
    }
    rest = std::move(candidates);
  }
  auto is_entry_text = [&](const std::string& c) {
    return std::any_of(entries.begin(), entries.end(), [&](const TermEntry& e) { return e.text == c; });
  };
  std::vector<std::string> known, others;
  for (auto& c : rest) (is_entry_text(c) || has(term_hints, c) ? known : others).push_back(std::move(c));
  if (!keep_first && !known.empty()) {
    auto promoted = std::find_if(known.begin(), known.end(), [&](const std::string& c) {
      return std::any_of(entries.begin(), entries.end(),
                         [&](const TermEntry& e) { return e.text == c && has(e.aliases, h); });
    });
    if (promoted != known.end()) std::rotate(known.begin(), promoted, promoted + 1);
  }
  std::vector<std::string> out;
  for (auto* part : {&head, &known, &others})
    for (auto& c : *part) {
      if (!out.empty() && out.back() == c) continue;
      out.push_back(std::move(c));
    }
  if (out.size() > 6) out.resize(6);
  return out;
}

MemoryItem fold_name_contexts(const MemoryItem& item) {
  MemoryItem copy = item;
  if (copy.name_contexts) {
    for (const auto& c : *copy.name_contexts)
      if (!has(copy.aliases, c.heard)) copy.aliases.push_back(c.heard);
    copy.name_contexts.reset();
  }
  return copy;
}

}  // namespace pelzan::memory
