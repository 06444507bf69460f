// Answer cleaning, the bad-answer checks and answer finishing of a polish: what a model wraps
// around its text is stripped, an unusable answer is recognised (and the raw text delivered
// instead, with the reason), dictionary spellings are put back, Chinese and Latin text are
// spaced as the user prefers and a short message loses its closing full stop.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/answer.hpp"
#include "llm/envelope.hpp"
#include "llm/types.hpp"

namespace pelzan::config {
struct DictionaryEntry;
}
namespace pelzan::blanks {
struct Segment;
}
namespace pelzan::framework {
class App;
}

namespace pelzan::llm {

// "empty", "too_long", "too_short", "code_block", "answer_opener", "not_a_rewrite".
using BadAnswerReason = std::string_view;

std::string clean_llm_answer(std::string_view answer, std::string_view raw);
std::optional<BadAnswerReason> detect_answer_artifact(std::string_view answer);
std::optional<BadAnswerReason> classify_bad_answer(std::string_view raw, std::string_view answer,
                                                   const std::vector<std::string>& dictionary_words);
// Whether the lower-cased raw text takes something back (retraction phrases, or a correction
// marker after an unfinished sentence).
bool shows_retraction(std::string_view lowered_raw);

// The spacing and punctuation preferences; Unset is "auto" and "smart".
struct AnswerFinishOptions {
  std::vector<config::DictionaryEntry> terms;
  SceneCode scene = SceneCode::Default;
  CjkAsciiSpacing cjk_ascii_spacing = CjkAsciiSpacing::Unset;
  PunctuationStyle punctuation_style = PunctuationStyle::Unset;
  bool clean = false;
  bool skill_active = false;
};

struct FinishedAnswer {
  std::string text;
  std::optional<std::string> fallback_reason;
};

FinishedAnswer finish_polish_answer(std::string_view raw, std::string_view answer, const AnswerFinishOptions& options);
std::string restore_term_spellings(std::string_view text, const std::vector<config::DictionaryEntry>& terms);
std::string apply_cjk_ascii_spacing(std::string_view text, CjkAsciiSpacing mode);
std::size_t count_sentences(std::string_view text);
std::string punctuation_finish(std::string_view text, SceneCode scene, PunctuationStyle style);
std::vector<blanks::Segment> finish_answer_segments(std::vector<blanks::Segment> segments, const AnswerFinishOptions& options);

// The warning line and the "polish_fallback" usage record (its append failure ignored).
void log_polish_fallback(const framework::App& app, std::string_view provider_id, std::string_view reason, SceneCode scene);
// The same into the event log of a known data directory.
void log_polish_fallback_in(const std::filesystem::path& dir, std::string_view provider_id, std::string_view reason,
                            SceneCode scene);

}  // namespace pelzan::llm
