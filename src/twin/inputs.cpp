// The inputs every twin request is built from, and the one call to the language model.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/log_settings.hpp"
#include "history/history.hpp"
#include "llm/catalog.hpp"
#include "llm/preset_token.hpp"
#include "llm/provider.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"
#include "twin/model.hpp"
#include "twin/texts.hpp"

namespace pelzan::twin {
namespace {

constexpr std::size_t kContextEntities = 15;
constexpr std::size_t kEntitySummaryChars = 60;
constexpr float kTemperatureCap = 0.6f;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// A ceiling as an unsigned count: 0 below zero (and for NaN), the largest value past the range.
std::uint64_t ceil_to_u64(double v) {
  const double c = std::ceil(v);
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

}  // namespace

std::string_view twin_text(std::string_view name, bool english) {
  return twin_text((english ? std::string("en/") : std::string("zh/")).append(name));
}

bool is_english_lang(const std::optional<std::string>& lang) {
  return lang && llm::prompt_language(*lang) == "en";
}

std::string collapse_whitespace(std::string_view s) { return text::collapse_white_space(s); }

std::string truncate_chars(std::string_view s, std::size_t n) { return std::string(text::take_chars(s, n)); }

TwinSampleSet build_twin_samples(const std::vector<history::HistoryRecord>& records, std::size_t max_utterances,
                                 std::size_t char_budget, std::size_t max_chars_per_utterance) {
  TwinSampleSet out;
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (const auto& record : records) {
    if (out.utterances.size() >= max_utterances) break;
    const std::string utterance = collapse_whitespace(record.content);
    if (utterance.empty()) continue;
    std::string cut = truncate_chars(utterance, max_chars_per_utterance);
    std::string line = "- " + cut;
    total += text::count_chars(line) + 1;
    if (!lines.empty() && total > char_budget) break;
    out.utterances.push_back(std::move(cut));
    lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += lines[i];
  }
  out.count = out.utterances.size();
  return out;
}

std::string build_twin_context(const settings::PelzanSettings& settings, const ContextGraph& graph, bool english) {
  std::vector<std::string> lines;
  const std::string_view background = text::trim(settings.personal_background);
  if (!background.empty()) lines.push_back((english ? "Background: " : "个人背景：") + std::string(background));
  if (!settings.personal_style_rules.empty()) {
    std::string rules;
    for (std::size_t i = 0; i < settings.personal_style_rules.size(); ++i) {
      if (i > 0) rules += "；";
      rules += settings.personal_style_rules[i];
    }
    lines.push_back((english ? "Explicit style rules: " : "已设定表达习惯：") + rules);
  }
  if (!graph.entities.empty()) {
    std::vector<const ContextEntity*> sorted;
    sorted.reserve(graph.entities.size());
    for (const auto& e : graph.entities) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ContextEntity* a, const ContextEntity* b) { return a->mentions > b->mentions; });
    if (sorted.size() > kContextEntities) sorted.resize(kContextEntities);
    std::string items;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) items += english ? ", " : "、";
      const ContextEntity& e = *sorted[i];
      const std::string_view summary = text::trim(e.summary);
      items += e.name + " (" + e.kind;
      if (!summary.empty()) items += ": " + std::string(text::take_chars(summary, kEntitySummaryChars));
      items += ")";
    }
    lines.push_back((english ? "Frequent people/orgs/topics: " : "常提到的实体与主题：") + items);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string strip_code_fence(std::string_view answer) {
  constexpr std::string_view fence = "```";
  const std::string_view t = text::trim(answer);
  if (t.starts_with(fence)) {
    std::string_view rest = t.substr(fence.size());
    if (const auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
    rest = text::trim(rest);
    if (rest.size() > 2 && rest.ends_with(fence)) rest = text::trim(rest.substr(0, rest.size() - fence.size()));
    return std::string(rest);
  }
  if (const auto at = t.find(fence); at != std::string_view::npos) {
    std::string_view after = t.substr(at + fence.size());
    if (const auto nl = after.find('\n'); nl != std::string_view::npos) after = after.substr(nl + 1);
    if (const auto end = after.find(fence); end != std::string_view::npos) return std::string(text::trim(after.substr(0, end)));
    return std::string(t);
  }
  return std::string(t);
}

std::optional<std::string_view> find_json_object(std::string_view s) {
  bool in_string = false;
  bool escape = false;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) return s.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

std::uint64_t twin_timeout_secs(std::size_t chars) {
  const double n = static_cast<double>(chars);
  const std::uint64_t first = saturating_add(30, ceil_to_u64(0.05 * n));
  const std::uint64_t second = std::max<std::uint64_t>(30, saturating_add(20, ceil_to_u64(0.03 * n)));
  return saturating_add(first, second);
}

std::expected<std::string, std::string> twin_llm_call(std::string_view system_prompt, std::string_view input,
                                                      config::AppServices& services, const TwinModelEnv& env) {
  auto resolved = llm::resolve_global_llm(services);
  if (!resolved) return std::unexpected(resolved.error());
  llm::LlmClient client = resolved->client;
  const std::size_t system_chars = text::count_chars(system_prompt);
  const std::size_t input_chars = text::count_chars(input);
  client.system_prompt = std::string(system_prompt);
  client.wrap_raw_transcript = false;
  client.structured_output = nullptr;
  client.temperature = std::min(client.temperature, kTemperatureCap);
  client.config.timeout_secs = twin_timeout_secs(system_chars + input_chars);

  static const auto log = config::log_target("pelzan::commands::digital_twin");
  if (log->should_log(spdlog::level::info))
    log->info("[DigitalTwin] calling LLM: system={} chars, input={} chars, provider={}", system_chars, input_chars,
              resolved->entry.id);

  client.provider = env.provider ? env.provider(*resolved)
                                 : llm::openai_compatible_provider_new(resolved->entry, resolved->instance);
  auto outcome = llm::llm_complete(client, input);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->success) return std::move(outcome->text);
  if (outcome->error) return std::unexpected(*outcome->error);
  return std::unexpected(std::string("TWIN_LLM_FAILED"));
}

}  // namespace pelzan::twin
