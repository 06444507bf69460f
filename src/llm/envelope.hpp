// The sections of the polish system prompt (scene prompt with the user dictionary, the intent
// block, the scene block and the connector context; output style; personal preferences; the
// blanks appendix with its date label and answer schema; the guard sections with the cursor
// and screen context blocks) and the escaping that keeps user data inside its tag envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/blanks_format.hpp"
#include "llm/types.hpp"

namespace pelzan::config {
struct DictionaryEntry;
}
namespace pelzan::core {
class Clock;
}

namespace pelzan::llm {

struct StructuredOutput;

inline constexpr std::size_t kDictionaryMaxWords = 100;
inline constexpr std::size_t kDictionaryMaxChars = 1500;
inline constexpr std::size_t kBackgroundMaxChars = 180;
inline constexpr std::size_t kStyleRuleMaxChars = 80;
inline constexpr std::size_t kStyleRulesMax = 8;
inline constexpr std::size_t kEnvelopeMaxChars = 16000;

std::string build_scene_prompt(std::string_view base_prompt, const std::vector<config::DictionaryEntry>& hotwords,
                               const std::optional<std::string>& feedforward_block, SceneCode scene,
                               const std::optional<std::string>& connector_block);

std::optional<std::string> build_dictionary_section(const std::vector<config::DictionaryEntry>& hotwords);

// The scene block of codes 0 to 4; empty for the others.
std::string_view scene_block(SceneCode scene);

enum class CjkAsciiSpacing : std::uint8_t { Unset, Space, None };
enum class PunctuationStyle : std::uint8_t { Unset, Full, Minimal };
CjkAsciiSpacing parse_cjk_ascii_spacing(std::string_view word);
PunctuationStyle parse_punctuation_style(std::string_view word);

std::optional<std::string> build_output_style_section(CjkAsciiSpacing spacing, PunctuationStyle punctuation);
std::optional<std::string> build_personal_preferences_section(const std::vector<std::string>& rules,
                                                             std::string_view background);

// The prompt followed by the blanks section and its closing line; unchanged when the mode is
// off or the prompt is blank.
std::string append_blanks_format(std::string_view prompt, std::uint8_t blanks_mode,
                                 const std::vector<CorrectionPair>& corrections, std::string_view date_label,
                                 bool translation);

// Today's local date: "2026-03-06（周五）".
std::string prompt_date_label(const core::Clock& clock);

StructuredOutput blanks_structured_output(std::uint8_t blanks_mode);

std::string build_guard_sections(const std::optional<std::string>& cursor_text,
                                 const std::optional<std::string>& screen_text, bool boundary);

// The cursor context block of a caret text holding the caret marker; nothing when the text
// without markers is blank.
std::optional<std::string> format_cursor_context_block(std::string_view cursor_text);
std::string format_screen_context_block(std::string_view screen_text);

// The text cut to 16,000 characters (plus "…[truncated]") with every "<tag>" or "</tag>" of its
// own tag (white space and ASCII case allowed) turned into "&lt;…".
std::string escape_envelope_text(std::string_view text, std::string_view tag);

// "<tag>\n" + content + "\n</tag>".
std::string envelope(std::string_view tag, std::string_view content);

// The tag of the envelope a polish request puts the recognised text in.
inline constexpr std::string_view kTranscriptEnvelopeTag = "raw_transcript";

}  // namespace pelzan::llm
