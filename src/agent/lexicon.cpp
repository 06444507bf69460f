#include "agent/lexicon.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/json_items.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "core/store_file.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& p) { return core::read_store_file_or_nothing(p); }

}  // namespace

void add_lexicon_entry(std::map<std::string, std::set<std::string>>& lexicon, std::string_view term,
                       const std::vector<std::string>& aliases) {
  const std::string key(text::trim(term));
  if (key.empty()) return;
  auto& set = lexicon[key];
  for (const auto& a : aliases) {
    auto alias = text::trim(a);
    if (!alias.empty()) set.emplace(alias);
  }
}

MemoryTerms read_memory_terms(std::string_view file_text) {
  MemoryTerms out;
  if (!text::is_valid_utf8(file_text)) return out;
  auto value = nlohmann::json::parse(file_text, nullptr, false);
  if (value.is_discarded()) return out;
  const nlohmann::json* items = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("items"); it != value.end() && it->is_array()) items = &*it;
  }
  if (!items && value.is_array()) items = &value;
  if (!items) return out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    if (auto d = item.find("deleted"); d != item.end() && d->is_boolean() && d->get<bool>()) continue;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it != item.end() && it->is_string()) return it->get<std::string>();
      return std::nullopt;
    };
    const std::string kind = text_of("kind").value_or("");
    const std::string status = text_of("status").value_or("approved");
    if (kind.empty()) continue;
    if (kind != "term") {
      ++out.memory_count;
      continue;
    }
    if (status != "approved") continue;
    std::string term(text::trim(text_of("text").value_or("")));
    std::vector<std::string> aliases;
    if (auto a = item.find("aliases"); a != item.end()) aliases = json_string_items(*a);
    if (!term.empty()) out.terms.emplace_back(std::move(term), std::move(aliases));
  }
  return out;
}

AgentLexicon build_agent_lexicon(config::AppServices& services, const std::optional<std::filesystem::path>& memory_file) {
  std::map<std::string, std::set<std::string>> lexicon;
  std::vector<config::DictionaryEntry> dictionary;
  if (services.config) {
    if (auto guard = services.config->lock(); guard && (*guard)->user_dictionary.enabled)
      dictionary = (*guard)->user_dictionary.entries;
  }
  for (const auto& e : dictionary) add_lexicon_entry(lexicon, e.word, e.aliases);

  AgentLexicon out;
  std::optional<std::filesystem::path> file = memory_file;
  if (!file) {
    if (auto dir = config::app_data_dir()) file = *dir / "pelzan-memory.json";
  }
  if (file) {
    if (auto content = read_text_file(*file)) {
      auto memory = read_memory_terms(*content);
      out.memory_count = memory.memory_count;
      for (const auto& [term, aliases] : memory.terms) add_lexicon_entry(lexicon, term, aliases);
    }
  }
  out.entries = lexicon_entries(std::move(lexicon));
  return out;
}

LexiconSubstitution apply_agent_lexicon(std::string_view utterance, const std::vector<LexiconEntry>& entries) {
  std::map<std::string, std::vector<std::string>> table;
  for (const auto& entry : entries) {
    for (const auto& a : entry.aliases) {
      const std::string alias(text::trim(a));
      if (alias.empty() || text::equals_ignore_ascii_case(alias, entry.term)) continue;
      auto& terms = table[alias];
      if (std::find(terms.begin(), terms.end(), entry.term) == terms.end()) terms.push_back(entry.term);
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> pairs(table.begin(), table.end());
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return text::count_chars(a.first) > text::count_chars(b.first);
  });

  LexiconSubstitution out;
  out.text = std::string(utterance);
  for (const auto& [alias, terms] : pairs) {
    if (out.text.find(alias) == std::string::npos) continue;
    const std::string& term = terms.front();
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = out.text.find(alias); at != std::string::npos; at = out.text.find(alias, from)) {
      replaced.append(out.text, from, at - from);
      replaced += term;
      from = at + alias.size();
    }
    replaced.append(out.text, from, std::string::npos);
    out.text = std::move(replaced);
    out.applied.push_back(alias + " → " + term);
    if (terms.size() >= 2) {
      IntentClarification q;
      q.field = "term";
      q.question = "词条「" + alias + "」对应多个候选专有名词，确认使用哪一个？";
      q.selected_value = term;
      for (std::size_t i = 0; i < terms.size(); ++i)
        q.options.push_back(IntentOption{"term-" + std::to_string(i + 1), terms[i], terms[i], "原语音词: " + alias,
                                         i == 0 ? std::optional<std::string>("默认首选") : std::nullopt});
      out.ambiguities.push_back(std::move(q));
    }
  }
  return out;
}

}  // namespace pelzan::agent
