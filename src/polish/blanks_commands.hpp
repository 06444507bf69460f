// The two commands of the correction cards that run the polishing pipeline: the blank rewrite
// (a changed blank whose choice reaches further than its own words) and the polish with blanks
// (the polish of every dictation, with its 4.5-second deadline).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blanks/records.hpp"
#include "blanks/values.hpp"
#include "core/cancel.hpp"
#include "dictation/candidates.hpp"
#include "framework/app.hpp"
#include "llm/feedforward.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::history {
struct LlmPerformanceState;
}

namespace pelzan::polish {

// ---- blank rewrite ----------------------------------------------------------------------------------

// The values argument: blank id → field → value.
blanks::AnswerValues answer_values_from_json(const nlohmann::json& values);

// The request object (keys in byte order: changed, choice, segments, task, text, values).
nlohmann::json build_rewrite_request(const std::vector<blanks::Segment>& segments, const nlohmann::json& values,
                                     std::string_view blank_id);
// The rewritten segments with the old blanks put back, or the reason they cannot be used.
std::expected<std::vector<blanks::Segment>, std::string> merge_rewritten_segments(const std::vector<blanks::Segment>& old,
                                                                                  const std::vector<blanks::Segment>& rewritten);

// pelzan_blank_rewrite: answers the new segments as a JSON array.
std::expected<std::string, std::string> blank_rewrite(const framework::App& app, config::AppServices& services,
                                                      history::LlmPerformanceState& performance,
                                                      const std::string& scene_id, const nlohmann::json& segments,
                                                      const nlohmann::json& values, const std::string& blank_id,
                                                      const std::optional<std::string>& prompt);

// ---- polish with blanks ---------------------------------------------------------------------------------

struct BlanksPolishResult {
  std::string text;
  std::optional<std::vector<blanks::Segment>> segments;
  std::optional<std::string> fallback_reason;
  std::string mode;
  bool success = false;
  std::optional<std::string> error;
};
// The six keys in order, nulls for absent values.
std::string blanks_polish_result_json(const BlanksPolishResult& result);

bool feedforward_is_empty(const llm::Feedforward& ff);
std::vector<dictation::TermHint> merge_term_hints(const std::vector<dictation::TermHint>& hints,
                                                  const std::vector<llm::Pinned>& keep_pairs);

// The three adjustments of the blanks of a polish answer.
std::vector<blanks::Segment> settle_pinned_blanks(std::vector<blanks::Segment> segments,
                                                  const std::vector<llm::Pinned>& pairs);
std::vector<blanks::Segment> add_lexicon_blanks(std::vector<blanks::Segment> segments, std::string_view recognised,
                                                const std::vector<dictation::TermHint>& entries);
// Compact mode: a blank that reads as a hot word or one of its aliases becomes that word.
std::vector<blanks::Segment> settle_known_words(std::vector<blanks::Segment> segments,
                                                const std::vector<config::DictionaryEntry>& hot_words);

struct ParsedAnswer {
  std::optional<std::vector<blanks::Segment>> segments;
  std::optional<std::string> reason;
};
ParsedAnswer parse_segments_answer(std::string_view answer, std::uint8_t mode);

struct PolishWithBlanksArgs {
  std::string scene_id;
  std::string text;
  std::optional<std::string> prompt;
  std::optional<std::string> mode;
  std::optional<llm::Feedforward> feedforward;
  std::optional<std::uint64_t> stream;
};

// The body. Nothing is logged, recorded or sent once `cancel` fired.
std::expected<BlanksPolishResult, std::string> polish_with_blanks(const framework::App& app, config::AppServices& services,
                                                                  history::LlmPerformanceState& performance,
                                                                  const PolishWithBlanksArgs& args,
                                                                  const core::CancelToken& cancel = {});

inline constexpr std::chrono::milliseconds kPolishDeadline{4500};

// pelzan_polish_with_blanks: the body under its 4.5-second deadline on the application's clock;
// answers the result as JSON text or "POLISH_TIMEOUT".
std::expected<std::string, std::string> polish_with_blanks_command(const framework::App& app,
                                                                   config::AppServices& services,
                                                                   history::LlmPerformanceState& performance,
                                                                   PolishWithBlanksArgs args);

}  // namespace pelzan::polish
