// Voice editing of text: a selection captured in another application and rewritten or asked
// about by voice, the review card's draft revised by a spoken continuation or re-toned, and
// the selection-edit session commands (which no session can run here).
//
//   pelzan_edit_begin / pelzan_edit_cancel     capture the selection into `edit_selection`
//   pelzan_edit_rewrite / pelzan_ask           one language-model request about it
//   pelzan_card_revise / pelzan_card_tone      the review card's draft
//   pelzan_edit_selection_begin / _apply       fixed answers
//
// The model calls go through run_edit_completion: the globally configured model, a 45-second
// request limit and a 45-second deadline of its own. Nothing here writes to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json/codec.hpp"
#include "llm/providers/openai_compatible.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::framework {
class App;
}

namespace pelzan::editing {

inline constexpr std::size_t kEditSelectionMaxChars = 4000;
inline constexpr std::size_t kDraftMaxChars = 4000;
inline constexpr std::string_view kInsertionMarker = "\u27e6\u63d2\u5165\u70b9\u27e7";  // ⟦插入点⟧

// ---- the selection --------------------------------------------------------------------------------

enum class SelectionCaptureMethod : std::uint8_t { Accessibility, Copy };
std::string_view method_name(SelectionCaptureMethod method);  // "Accessibility", "Copy"

// The answer of pelzan_edit_begin.
struct EditBeginResult {
  bool active = false;
  std::uint64_t chars = 0;
  bool operator==(const EditBeginResult&) const = default;
};

// The text unchanged when it can be edited: captured, not blank, at most 4000 characters, and
// (for a copy) not a single line with its line break (the whole-line copy editors make when
// nothing is selected).
std::optional<std::string> accept_captured_selection(const std::optional<std::string>& text,
                                                     SelectionCaptureMethod method);

// The slot `edit_selection`, behind its own lock.
void store_edit_selection(std::optional<std::string> text);
// Reads and empties the slot in one locked step.
std::optional<std::string> take_edit_selection();
bool edit_selection_held();

// The capture begin uses: the clipboard copy (delivery::capture_selection_by_copy) unless
// replaced. Runs on a blocking worker.
using SelectionCapture = std::function<std::optional<std::string>(const framework::App&)>;
void set_selection_capture(SelectionCapture capture);  // empty: the clipboard copy

std::expected<EditBeginResult, std::string> pelzan_edit_begin(const framework::App& app, bool for_ask);
void pelzan_edit_cancel();

// ---- the model request --------------------------------------------------------------------------------

// The answer record of a rewrite and of the card commands.
struct CardReviseResult {
  bool success = false;
  std::string text;
  std::string original;
  std::optional<std::string> error;
  bool operator==(const CardReviseResult&) const = default;
};

enum class AskKind : std::uint8_t { Answer, Draft };
std::string_view ask_kind_name(AskKind kind);  // "Answer", "Draft"

struct AskResult {
  bool success = false;
  AskKind kind = AskKind::Draft;
  std::string text;
  std::optional<std::string> error;
  bool operator==(const AskResult&) const = default;
};

// Where a completion runs: the clock of its deadline (the system clock when null) and the
// provider's runtime and transport.
struct CompletionEnv {
  const core::Clock* clock = nullptr;
  llm::ProviderEnv provider;
};

inline constexpr std::chrono::seconds kEditCompletionLimit{45};

// One completion of the global model with this system prompt, user message and temperature.
// Answers the model's raw text, or: the resolver's text ("全局 LLM 未配置"), "timeout" when
// 45 seconds passed (the request is cancelled), the provider's error text, an unsuccessful
// outcome's note, or "LLM error".
std::expected<std::string, std::string> run_edit_completion(config::AppServices& services, std::string_view system_prompt,
                                                            std::string_view user_message, float temperature,
                                                            const CompletionEnv& env = {});

// Cleans a model answer against the text it replaces (reasoning blocks, wrapper tags, code
// fences, a lead-in line and wrapping quotes go; the reference's surrounding white space is
// put back). Nothing when nothing is left.
std::optional<std::string> clean_edit_answer(std::string_view answer, std::string_view reference);

std::expected<CardReviseResult, std::string> pelzan_edit_rewrite(config::AppServices& services,
                                                                 const std::string& instruction,
                                                                 const CompletionEnv& env = {});
AskResult pelzan_ask(config::AppServices& services, const std::string& question, const CompletionEnv& env = {});

// ---- the review card ------------------------------------------------------------------------------------

// The user message of a revision: the draft (with the insertion marker at the caret when no
// target is given and the caret lies inside it), the trimmed speech, and the target.
std::string build_card_revise_message(std::string_view draft, std::string_view speech,
                                      const std::optional<std::string>& target, std::optional<std::uint64_t> caret);
// The marker removed, one <draft> or <target> wrapper removed, then clean_edit_answer.
std::optional<std::string> clean_card_answer(std::string_view answer, std::string_view reference);

// The instruction text of a tone key (exact, case-sensitive), or nothing.
std::optional<std::string_view> tone_instruction(std::string_view key);

std::expected<CardReviseResult, std::string> pelzan_card_revise(config::AppServices& services, const std::string& speech,
                                                                const std::string& draft, std::optional<std::string> target,
                                                                std::optional<std::uint64_t> caret,
                                                                const CompletionEnv& env = {});
std::expected<CardReviseResult, std::string> pelzan_card_tone(config::AppServices& services, const std::string& draft,
                                                              const std::string& tone, const CompletionEnv& env = {});

// ---- selection-edit sessions ------------------------------------------------------------------------------

struct EditSelectionBeginResult {
  bool active = false;
  std::uint64_t chars = 0;
};
enum class EditSelectionStatus : std::uint8_t { Applied, Unchanged, Unavailable, TargetChanged };
struct EditSelectionApplyResult {
  EditSelectionStatus status = EditSelectionStatus::Unavailable;
};
// No selection-edit session can run in this system: the fixed answers.
EditSelectionBeginResult pelzan_edit_selection_begin(std::uint64_t session);
EditSelectionApplyResult pelzan_edit_selection_apply(std::uint64_t session, const std::string& instruction);

// ---- the prompts -------------------------------------------------------------------------------------------

std::string_view rewrite_prompt();
std::string_view question_prompt();
std::string_view writing_prompt();
std::string_view revise_prompt();
std::string_view tone_prompt();

// For tests: the slot empty and the clipboard capture back.
void reset_edit_state_for_tests();

}  // namespace pelzan::editing

template <>
struct pelzan::json::Words<pelzan::editing::AskKind> {
  static constexpr std::string_view name = "AskKind";
  static constexpr std::array<std::pair<pelzan::editing::AskKind, std::string_view>, 2> words{{
      {pelzan::editing::AskKind::Answer, "answer"},
      {pelzan::editing::AskKind::Draft, "draft"},
  }};
};
template <>
struct pelzan::json::Words<pelzan::editing::EditSelectionStatus> {
  static constexpr std::string_view name = "EditSelectionStatus";
  static constexpr std::array<std::pair<pelzan::editing::EditSelectionStatus, std::string_view>, 4> words{{
      {pelzan::editing::EditSelectionStatus::Applied, "applied"},
      {pelzan::editing::EditSelectionStatus::Unchanged, "unchanged"},
      {pelzan::editing::EditSelectionStatus::Unavailable, "unavailable"},
      {pelzan::editing::EditSelectionStatus::TargetChanged, "targetChanged"},
  }};
};
template <>
struct pelzan::json::Record<pelzan::editing::EditBeginResult> {
  using S = pelzan::editing::EditBeginResult;
  static constexpr std::string_view name = "EditBeginResult";
  static constexpr auto fields = std::make_tuple(field("active", &S::active), field("chars", &S::chars));
};
template <>
struct pelzan::json::Record<pelzan::editing::CardReviseResult> {
  using S = pelzan::editing::CardReviseResult;
  static constexpr std::string_view name = "CardReviseResult";
  static constexpr auto fields = std::make_tuple(field("success", &S::success), field("text", &S::text),
                                                 field("original", &S::original), field("error", &S::error));
};
template <>
struct pelzan::json::Record<pelzan::editing::AskResult> {
  using S = pelzan::editing::AskResult;
  static constexpr std::string_view name = "AskResult";
  static constexpr auto fields = std::make_tuple(field("success", &S::success), field("kind", &S::kind),
                                                 field("text", &S::text), field("error", &S::error));
};
template <>
struct pelzan::json::Record<pelzan::editing::EditSelectionBeginResult> {
  using S = pelzan::editing::EditSelectionBeginResult;
  static constexpr std::string_view name = "EditSelectionBeginResult";
  static constexpr auto fields = std::make_tuple(field("active", &S::active), field("chars", &S::chars));
};
template <>
struct pelzan::json::Record<pelzan::editing::EditSelectionApplyResult> {
  using S = pelzan::editing::EditSelectionApplyResult;
  static constexpr std::string_view name = "EditSelectionApplyResult";
  static constexpr auto fields = std::make_tuple(field("status", &S::status));
};
