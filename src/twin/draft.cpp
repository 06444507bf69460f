// pelzan_digital_twin_draft: a text written or rewritten in the user's voice for a scenario.
#include "core/json/codec.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"
#include "twin/model.hpp"
#include "twin/prompt_text.hpp"
#include "twin/texts.hpp"

namespace pelzan::twin {
namespace {

constexpr std::uint32_t kDraftRecords = 80;
constexpr std::size_t kDraftUtterances = 40;
constexpr std::size_t kDraftBudget = 4500;
constexpr std::size_t kDraftUtteranceChars = 240;

struct RawTwinDraft {
  std::string draft;
  std::string note;
};

}  // namespace
}  // namespace pelzan::twin

namespace pelzan::json {
template <>
struct Record<twin::RawTwinDraft> {
  using T = twin::RawTwinDraft;
  static constexpr std::string_view name = "RawTwinDraft";
  static constexpr auto fields = std::make_tuple(field("draft", &T::draft).defaulted(), field("note", &T::note).defaulted());
};
}  // namespace pelzan::json

namespace pelzan::twin {
namespace {

std::optional<RawTwinDraft> read_raw_draft(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto r = json::from_text<RawTwinDraft>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::string build_twin_draft_prompt(const std::optional<DigitalTwinProfile>& profile, std::string_view context_summary,
                                    std::string_view sample_text, bool english) {
  std::string persona;
  if (profile) {
    persona = "Archetype: " + profile->archetype + "\nHeadline: " + profile->headline +
              "\nBrief style: " + profile->brief_style_summary + "\nAI instruction: " + profile->ai_prompt;
  }
  std::string out(twin_text("draft_lead", english));
  out += block("persona", persona,
               english ? "Infer directly from <real_utterances>." : "请直接从真实原话样本中还原他的表达习惯。");
  out += block("context", context_summary, english ? "None" : "无");
  out += block("real_utterances", sample_text, english ? "None" : "无");
  out += "\n\n";
  out += twin_text("draft_answer_form", english);
  return out;
}

std::string build_twin_draft_user_message(std::string_view scenario, std::string_view input, bool english) {
  std::string_view s = text::trim(scenario);
  if (s.empty()) s = english ? "General message" : "日常沟通";
  std::string out(english ? "Scenario: " : "使用场景：");
  out.append(s).append(english ? "\nInput to draft/rewrite:\n" : "\n待代写或润色的内容：\n").append(text::trim(input));
  return out;
}

std::expected<TwinDraft, std::string> parse_twin_draft(std::string_view answer) {
  const std::string first = strip_code_fence(answer);
  const std::string second = strip_code_fence(first);
  std::optional<RawTwinDraft> raw = read_raw_draft(second);
  if (!raw) {
    if (auto object = find_json_object(second)) {
      raw = read_raw_draft(*object);
    } else if (auto in_first = find_json_object(first)) {
      raw = read_raw_draft(*in_first);
    }
  }
  if (raw) {
    const std::string_view draft = text::trim(raw->draft);
    if (!draft.empty()) return TwinDraft{std::string(draft), std::string(text::trim(raw->note))};
  }
  const std::string_view whole = text::trim(first);
  if (!whole.empty()) return TwinDraft{std::string(whole), ""};
  return std::unexpected(std::string("TWIN_EMPTY_DRAFT"));
}

std::expected<TwinDraft, std::string> twin_draft(config::AppServices& services, std::string_view input,
                                                 std::string_view scenario, const std::optional<std::string>& lang,
                                                 const TwinModelEnv& env) {
  if (text::is_blank(input)) return std::unexpected(std::string("TWIN_EMPTY_INPUT"));
  const bool english = is_english_lang(lang);
  std::optional<DigitalTwinProfile> profile;
  {
    auto guard = twin_lock().lock();
    if (!guard) return std::unexpected(std::string(kTwinLockPoisoned));
    if (auto loaded = load_cached_twin_profile(); loaded && *loaded) profile = std::move(**loaded);
  }
  const auto settings = settings::load_settings();
  const ContextGraph graph = load_context_graph().value_or(ContextGraph{});
  const std::string context = build_twin_context(settings, graph, english);
  auto records = history::load_history_paged(1, kDraftRecords);
  const TwinSampleSet sample = build_twin_samples(records ? *records : std::vector<history::HistoryRecord>{},
                                                  kDraftUtterances, kDraftBudget, kDraftUtteranceChars);
  const std::string system = build_twin_draft_prompt(profile, context, sample.text, english);
  auto answer = twin_llm_call(system, build_twin_draft_user_message(scenario, input, english), services, env);
  if (!answer) return std::unexpected(answer.error());
  return parse_twin_draft(*answer);
}

}  // namespace pelzan::twin
