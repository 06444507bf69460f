// pelzan_digital_twin_generate: the profile of how the user speaks, from the newest dictations.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>

#include "config/log_settings.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"
#include "twin/model.hpp"
#include "twin/prompt_text.hpp"
#include "twin/texts.hpp"

namespace pelzan::twin {
namespace {

constexpr std::uint64_t kGateActiveDays = 5;
constexpr std::uint64_t kGateRecords = 15;
constexpr std::size_t kMinUsable = 5;
constexpr std::size_t kSampleBudget = 8000;
constexpr std::size_t kUtteranceChars = 360;
constexpr std::uint8_t kPurityMin = 68;
constexpr std::uint8_t kPurityMax = 98;

constexpr std::array<std::string_view, 15> kArchetypeCodes = {"TSAR", "WHYY", "TLDR", "UNDO", "YAPP",
                                                              "NOCT", "CNEN", "PRMT", "MILD", "THXS",
                                                              "SPEC", "VIBE", "WENY", "LOOP", "MUTE"};

std::vector<TwinEvidenceItem> clean_items(const std::vector<TwinEvidenceItem>& items, std::size_t keep) {
  std::vector<TwinEvidenceItem> out;
  for (const auto& item : items) {
    if (out.size() >= keep) break;
    TwinEvidenceItem t{trimmed(item.label), trimmed(item.detail), trimmed(item.evidence)};
    if (t.label.empty() && t.detail.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view twin_generate_system_prompt(bool english) { return twin_text("generate_system", english); }

std::string build_twin_generate_input(std::string_view context_summary, std::string_view sample_text,
                                      std::size_t sample_count, std::uint64_t active_days, bool english) {
  const std::string_view context = context_summary.empty() ? (english ? "None" : "无") : context_summary;
  if (english)
    return fmt::format("Active days: {}\nSample count: {}\n\n<context>\n{}\n</context>\n\n<samples>\n{}\n</samples>",
                       active_days, sample_count, context, sample_text);
  return fmt::format("活跃天数：{}\n样本条数：{}\n\n<context>\n{}\n</context>\n\n<samples>\n{}\n</samples>", active_days,
                     sample_count, context, sample_text);
}

std::expected<DigitalTwinProfile, std::string> parse_twin_profile(std::string_view answer, std::uint64_t active_days,
                                                                  std::uint64_t sample_count, std::int64_t generated_at) {
  const std::string stripped = strip_code_fence(answer);
  auto raw = parse_raw_twin_profile(stripped);
  if (!raw) {
    std::optional<std::string_view> object = find_json_object(stripped);
    if (!object) object = find_json_object(answer);
    if (!object) return std::unexpected(std::string("JSON object not found in LLM response"));
    raw = parse_raw_twin_profile(*object);
    if (!raw) return std::unexpected("JSON parse failed: " + raw.error());
  }
  DigitalTwinProfile p;
  p.archetype = trimmed(raw->archetype);
  p.headline = trimmed(raw->headline);
  if (p.archetype.empty() || p.headline.empty()) return std::unexpected(std::string("TWIN_INVALID_PROFILE"));
  p.version = 1;
  p.generated_at = generated_at;
  p.active_days = active_days;
  p.sample_count = sample_count;
  p.brief_style_summary = trimmed(raw->brief_style_summary);
  p.ai_prompt = trimmed(raw->ai_prompt);
  p.brief_traits = clean_items(raw->brief_traits, 3);
  p.speech_traits = clean_items(raw->speech_traits, 3);
  p.blind_spots = clean_items(raw->blind_spots, 2);
  const std::string code = text::ascii_upper(text::trim(raw->archetype_code));
  for (auto known : kArchetypeCodes)
    if (code == known) p.archetype_code = code;
  p.purity = raw->purity == 0 ? 0 : std::clamp(raw->purity, kPurityMin, kPurityMax);
  p.card_quote = collapse_whitespace(text::trim(raw->card_quote));
  p.share_quote = collapse_whitespace(text::trim(raw->share_quote));
  return p;
}

std::expected<DigitalTwinProfile, std::string> generate_twin_profile(config::AppServices& services,
                                                                     const std::optional<std::string>& lang,
                                                                     const TwinModelEnv& env) {
  auto stats = history::get_full_stats();
  if (!stats) return std::unexpected(stats.error());
  if (stats->active_days < kGateActiveDays && stats->total_count < kGateRecords)
    return std::unexpected(std::string("TWIN_LOCKED"));
  auto records = history::load_history_paged(1, kGenerateRecords);
  if (!records) return std::unexpected(records.error());
  std::size_t usable = 0;
  for (const auto& r : *records)
    if (!text::is_blank(r.content)) ++usable;
  if (usable < kMinUsable) return std::unexpected(std::string("TWIN_NO_RECORDS"));

  const bool english = is_english_lang(lang);
  const auto settings = settings::load_settings();
  const ContextGraph graph = load_context_graph().value_or(ContextGraph{});
  const std::string context = build_twin_context(settings, graph, english);
  const TwinSampleSet sample = build_twin_samples(*records, kGenerateRecords, kSampleBudget, kUtteranceChars);
  if (sample.count < kMinUsable) return std::unexpected(std::string("TWIN_NO_RECORDS"));

  const std::string input = build_twin_generate_input(context, sample.text, sample.count, stats->active_days, english);
  auto answer = twin_llm_call(twin_generate_system_prompt(english), input, services, env);
  if (!answer) return std::unexpected(answer.error());
  const std::int64_t now = env.now_ms ? env.now_ms() : system_now_ms();
  auto profile = parse_twin_profile(*answer, stats->active_days, sample.count, now);
  if (!profile) return std::unexpected(profile.error());
  {
    auto guard = twin_lock().lock();
    if (!guard) return std::unexpected(std::string(kTwinLockPoisoned));
    if (auto saved = save_twin_profile(*profile); !saved) return std::unexpected(saved.error());
  }
  static const auto log = config::log_target("pelzan::commands::digital_twin");
  if (log->should_log(spdlog::level::info)) log->info("[DigitalTwin] profile generated and cached ({} samples)", sample.count);
  return profile;
}

}  // namespace pelzan::twin
