// The digital twin's language-model uses: profile generation, chat in the user's voice and
// drafting in the user's voice. They share the inputs built here (the language choice, the
// history sample, the context summary) and one call to the configured global language model,
// `twin_llm_call`, with the twin's temperature cap and time-out.
//
// The model is reached through a provider that tests may replace (TwinModelEnv).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "twin/twin.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::history {
struct HistoryRecord;
}
namespace pelzan::settings {
struct PelzanSettings;
}
namespace pelzan::llm {
class LlmProvider;
struct ResolvedLlm;
}  // namespace pelzan::llm

namespace pelzan::twin {

// ---- inputs ---------------------------------------------------------------------------------------

// English when `lang`, trimmed and ASCII-lower-cased, begins with "en"; Chinese otherwise.
bool is_english_lang(const std::optional<std::string>& lang);
// Runs of Unicode white space become one space; none at either end.
std::string collapse_whitespace(std::string_view text);
// The first `n` Unicode scalar values.
std::string truncate_chars(std::string_view text, std::size_t n);

struct TwinSampleSet {
  std::string text;                     // "- utterance" lines joined by "\n"
  std::vector<std::string> utterances;  // in line order, without the "- "
  std::size_t count = 0;
};

// Newest-first records to a bounded sample: blank records skipped, each utterance collapsed and
// cut, each line counted with its line break; the first line is always taken, and the sample
// stops at the first line past the budget.
TwinSampleSet build_twin_samples(const std::vector<history::HistoryRecord>& records, std::size_t max_utterances,
                                 std::size_t char_budget, std::size_t max_chars_per_utterance);

// Up to three lines: the background, the style rules and the 15 most-mentioned entities.
std::string build_twin_context(const settings::PelzanSettings& settings, const ContextGraph& graph, bool english);

std::string strip_code_fence(std::string_view text);
// The first complete top-level JSON object (string-aware brace depth), as a slice of `text`.
std::optional<std::string_view> find_json_object(std::string_view text);

// 30 + ⌈0.05 N⌉ + max(30, 20 + ⌈0.03 N⌉) seconds, saturating; N = the characters of both texts.
std::uint64_t twin_timeout_secs(std::size_t chars);

// What the twin's commands need of their surroundings.
struct TwinModelEnv {
  // The provider of one request, from the resolved global configuration; the OpenAI-compatible
  // provider when empty.
  std::function<std::shared_ptr<const llm::LlmProvider>(const llm::ResolvedLlm&)> provider;
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

// The answer text exactly as received, or the configuration's, the request's or the outcome's
// error text ("TWIN_LLM_FAILED" when the outcome names none).
std::expected<std::string, std::string> twin_llm_call(std::string_view system_prompt, std::string_view input,
                                                      config::AppServices& services, const TwinModelEnv& env = {});

// ---- generation -----------------------------------------------------------------------------------

inline constexpr std::size_t kGenerateRecords = 220;

std::string_view twin_generate_system_prompt(bool english);
std::string build_twin_generate_input(std::string_view context_summary, std::string_view sample_text,
                                      std::size_t sample_count, std::uint64_t active_days, bool english);
// The model's answer read and cleaned: "JSON object not found in LLM response", "JSON parse
// failed: …" or "TWIN_INVALID_PROFILE" when it cannot serve.
std::expected<DigitalTwinProfile, std::string> parse_twin_profile(std::string_view answer, std::uint64_t active_days,
                                                                  std::uint64_t sample_count, std::int64_t generated_at);

// pelzan_digital_twin_generate.
std::expected<DigitalTwinProfile, std::string> generate_twin_profile(config::AppServices& services,
                                                                     const std::optional<std::string>& lang,
                                                                     const TwinModelEnv& env = {});

// ---- chat -----------------------------------------------------------------------------------------

struct TwinChatMessage {
  std::string role;
  std::string content;
};
struct TwinChatReply {
  std::string reply;
};
struct Catchphrase {
  std::string phrase;
  std::uint64_t count = 0;
  bool operator==(const Catchphrase&) const = default;
};

// The 26 phrases the chat looks for, in their table order.
const std::vector<std::string>& twin_catchphrase_list();

// "TWIN_EMPTY_MESSAGES" when no message has content.
std::expected<std::string, std::string> build_twin_conversation(const std::vector<TwinChatMessage>& messages,
                                                                std::size_t limit, bool english);
std::vector<Catchphrase> scan_catchphrases(const std::vector<std::string>& utterances);
std::string build_twin_chat_prompt(const std::optional<DigitalTwinProfile>& profile, std::string_view context_summary,
                                   const std::vector<Catchphrase>& phrases, std::string_view sample_text, bool english);
std::string build_twin_chat_user_message(std::string_view conversation, bool english);
std::string clean_twin_reply(std::string_view answer);

// pelzan_digital_twin_chat.
std::expected<TwinChatReply, std::string> twin_chat(config::AppServices& services,
                                                    const std::vector<TwinChatMessage>& messages,
                                                    const std::optional<std::string>& lang, const TwinModelEnv& env = {});

// ---- draft ----------------------------------------------------------------------------------------

struct TwinDraft {
  std::string draft;
  std::string note;
  bool operator==(const TwinDraft&) const = default;
};

std::string build_twin_draft_prompt(const std::optional<DigitalTwinProfile>& profile, std::string_view context_summary,
                                    std::string_view sample_text, bool english);
std::string build_twin_draft_user_message(std::string_view scenario, std::string_view input, bool english);
// "TWIN_EMPTY_DRAFT" when nothing usable is left.
std::expected<TwinDraft, std::string> parse_twin_draft(std::string_view answer);

// pelzan_digital_twin_draft.
std::expected<TwinDraft, std::string> twin_draft(config::AppServices& services, std::string_view input,
                                                 std::string_view scenario, const std::optional<std::string>& lang,
                                                 const TwinModelEnv& env = {});

}  // namespace pelzan::twin
