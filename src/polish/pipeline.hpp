// The polishing pipeline: one recognised text and its scene in, the finished text out.
// `process_text_for_scene` reads the configuration (scene, prompt type, blanks mode, the global
// model), resolves the provider, composes the system prompt (with the cursor context where a
// template is in force), runs one completion (plain, with progress, or streamed to the floating
// panel) under time-outs that grow with the text, and finishes the answer. Its neighbours that
// live in other modules (the voice-editing scene, the connector context, the foreground window)
// are reached through `PipelineHooks`, which the composition root sets.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/app_config.hpp"
#include "core/cancel.hpp"
#include "delivery/cursor_context.hpp"
#include "framework/app.hpp"
#include "llm/blanks_format.hpp"
#include "llm/envelope.hpp"
#include "llm/provider.hpp"
#include "llm/types.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::history {
struct LlmPerformanceState;
}
namespace pelzan::settings {
struct PelzanSettings;
}

namespace pelzan::polish {

struct PolishHints {
  std::optional<std::uint64_t> stream_seq;     // present: the answer streams to the floating panel
  std::optional<std::uint64_t> cursor_ticket;  // the cursor-context read started with the dictation
  std::vector<std::string> alias_exclusions;   // words that act as no hot word's alias here
  std::optional<std::string> intent_block;
  std::optional<std::string> prompt_type_override;
};

struct PlainKind {};
struct BlanksKind {
  std::vector<llm::CorrectionPair> corrections;
  std::uint8_t mode = llm::kBlanksNoMode;
};
struct RewriteKind {
  std::string changed;  // the id of the blank the user changed
};
using PolishKind = std::variant<PlainKind, BlanksKind, RewriteKind>;

struct PolishRequest {
  std::string scene_id;
  std::string text;
  std::optional<std::string> prompt;
  PolishHints hints;
  PolishKind kind = PlainKind{};
};

struct PolishOutput {
  std::string text;
  std::optional<std::string> note;
  std::optional<std::uint32_t> total_tokens;
  bool success = false;
  std::string provider_id;
  std::vector<config::DictionaryEntry> hot_words;
  bool structured = false;
  bool boundary_applied = false;
  bool light_polish = false;
  bool traditional = false;
  bool translate = false;
  bool skill_active = false;
  std::uint8_t cjk_spacing = 0;        // 0 default, 1 "space", 2 "none"
  std::uint8_t punctuation_style = 0;  // 0 default, 1 "full", 2 "minimal"
  std::uint8_t blanks_mode = 0;
  std::uint8_t scene_code = 5;
};

// The neighbours of the pipeline in other modules. Unset members: the default scene, no
// connector context, no foreground process, this desktop's cursor reader, the stored
// preferences.
struct PipelineHooks {
  std::function<llm::SceneCode()> current_scene;
  std::function<std::optional<std::string>(std::string_view text)> connector_context;
  std::function<std::optional<std::uint32_t>()> foreground_other_pid;
  std::function<std::expected<delivery::CursorContext, std::string>(const delivery::CursorReadRequest&,
                                                                     const std::shared_ptr<std::atomic<bool>>&)>
      read_cursor;
  std::function<settings::PelzanSettings()> load_settings;
};
void set_pipeline_hooks(PipelineHooks hooks);
// The hooks with every unset member filled with its default.
PipelineHooks pipeline_hooks();

// ---- the stages, exposed for tests -------------------------------------------------------------

// The 603-character base prompt of the compact composition.
std::string_view compact_base_prompt();
// The rewrite task section around the trimmed system prompt.
std::string rewrite_task_section(std::string_view system_prompt, std::string_view changed);
// "vibe_coding" … by skill code and the skill blocks; "" and "" for none.
std::string_view skill_block(std::uint8_t skill);

// T = (30 + ceil(0.05 n)) + max(30, 20 + ceil(k n)), k = 0.06 structured, else 0.03; saturating.
std::uint64_t polish_timeout_secs(std::size_t chars, bool structured);
// 30 + ceil(0.05 n).
std::uint64_t first_token_secs(std::size_t chars);

// What the composition needs, gathered by the first stages.
struct ComposeInput {
  std::string template_text;  // the chosen prompt template (placeholder stripped)
  std::string scene_prompt_type;
  bool scene_has_custom_prompt = false;
  bool custom = false;
  bool light_polish = false;
  bool translate = false;
  std::uint8_t blanks_mode = 0;
  llm::SceneCode scene = llm::SceneCode::Default;
  std::vector<config::DictionaryEntry> hot_words;
  std::optional<std::string> connector_context;
  llm::CjkAsciiSpacing cjk_spacing = llm::CjkAsciiSpacing::Unset;
  llm::PunctuationStyle punctuation_style = llm::PunctuationStyle::Unset;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> personal_style_rules;
  std::string personal_background;
  std::string date_label;
  std::string text;  // the text to polish
  PolishHints hints;
  PolishKind kind = PlainKind{};
  // The model's settings.
  std::string model;
  std::uint32_t max_tokens = 1024;
  float temperature = 0.7f;
  config::LlmProviderInstance instance;
  std::string provider_id;
};

struct Composed {
  llm::LlmClient client;  // without its provider
  bool template_in_force = false;
  bool compact = false;
  bool boundary = false;
  bool structured = false;
  bool skill_active = false;
  std::string scene_prompt;
};

// The composition of the system prompt and the client. `cursor` runs the cursor-context stage
// (only when a template is in force).
Composed compose_polish_client(const ComposeInput& in, const std::function<delivery::CursorContextBlock()>& cursor);

// The cursor-context stage (text around the caret, text of the foreground window).
delivery::CursorContextBlock acquire_cursor_context(const PolishHints& hints, const core::Clock& clock,
                                                    core::Runtime& runtime);

// The pipeline. `cancel` is the caller's: once it fires the call is abandoned and nothing more
// is recorded, logged or sent (the answer is then an error nobody reads).
std::expected<PolishOutput, std::string> process_text_for_scene(const framework::App& app,
                                                                config::AppServices& services,
                                                                history::LlmPerformanceState& performance,
                                                                const PolishRequest& request,
                                                                const core::CancelToken& cancel = {});

}  // namespace pelzan::polish
