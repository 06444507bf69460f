#include "llm/envelope.hpp"

#include <fmt/format.h>

#include <ctime>
#include <set>

#include "blanks/schema.hpp"
#include "config/app_config.hpp"
#include "core/clock.hpp"
#include "delivery/cursor_context.hpp"
#include "llm/prompts/sections.hpp"
#include "llm/structured_output.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace p = prompts;

std::string_view scene_block(SceneCode scene) {
  switch (scene) {
    case SceneCode::Chat: return p::kSceneChat;
    case SceneCode::Email: return p::kSceneEmail;
    case SceneCode::Docs: return p::kSceneDocs;
    case SceneCode::Code: return p::kSceneCode;
    case SceneCode::Ai: return p::kSceneAi;
    default: return {};
  }
}

std::optional<std::string> build_dictionary_section(const std::vector<config::DictionaryEntry>& hotwords) {
  std::vector<std::string_view> taken;
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (auto it = hotwords.rbegin(); it != hotwords.rend(); ++it) {
    const auto word = text::trim(it->word);
    if (word.empty() || seen.contains(word)) continue;
    if (taken.size() >= kDictionaryMaxWords) break;
    total += text::count_chars(word);
    if (total > kDictionaryMaxChars) break;
    taken.push_back(word);
    seen.insert(word);
  }
  if (taken.empty()) return std::nullopt;
  std::string out = "\n\n";
  out.append(p::kDictionaryHeading);
  for (auto w : taken) {
    out.push_back('\n');
    out.append(w);
  }
  return out;
}

std::string build_scene_prompt(std::string_view base_prompt, const std::vector<config::DictionaryEntry>& hotwords,
                               const std::optional<std::string>& feedforward_block, SceneCode scene,
                               const std::optional<std::string>& connector_block) {
  if (text::is_blank(base_prompt)) return {};
  std::string out(base_prompt);
  if (auto dict = build_dictionary_section(hotwords)) out.append(*dict);
  if (feedforward_block && !text::is_blank(*feedforward_block)) out.append(*feedforward_block);
  if (const auto block = scene_block(scene); !block.empty()) {
    out.append("\n\n");
    out.append(block);
  }
  if (connector_block && !text::is_blank(*connector_block)) out.append(*connector_block);
  return out;
}

CjkAsciiSpacing parse_cjk_ascii_spacing(std::string_view word) {
  const auto w = text::trim_lower(word);
  if (w == "space") return CjkAsciiSpacing::Space;
  if (w == "none") return CjkAsciiSpacing::None;
  return CjkAsciiSpacing::Unset;
}

PunctuationStyle parse_punctuation_style(std::string_view word) {
  const auto w = text::trim_lower(word);
  if (w == "full") return PunctuationStyle::Full;
  if (w == "minimal") return PunctuationStyle::Minimal;
  return PunctuationStyle::Unset;
}

std::optional<std::string> build_output_style_section(CjkAsciiSpacing spacing, PunctuationStyle punctuation) {
  std::vector<std::string_view> rules;
  if (spacing == CjkAsciiSpacing::Space) rules.push_back(p::kStyleSpace);
  if (spacing == CjkAsciiSpacing::None) rules.push_back(p::kStyleNoSpace);
  if (punctuation == PunctuationStyle::Full) rules.push_back(p::kStyleFull);
  if (punctuation == PunctuationStyle::Minimal) rules.push_back(p::kStyleMinimal);
  if (rules.empty()) return std::nullopt;
  std::string out(p::kStyleHeading);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out.append(p::kStyleJoin);
    out.append(rules[i]);
  }
  out.append(p::kStyleEnd);
  return out;
}

std::optional<std::string> build_personal_preferences_section(const std::vector<std::string>& rules,
                                                             std::string_view background) {
  const auto bg = text::take_chars(text::trim(background), kBackgroundMaxChars);
  std::vector<std::string_view> kept;
  for (const auto& r : rules) {
    if (kept.size() >= kStyleRulesMax) break;
    const auto cut = text::take_chars(text::trim(r), kStyleRuleMaxChars);
    if (!cut.empty()) kept.push_back(cut);
  }
  if (bg.empty() && kept.empty()) return std::nullopt;
  std::string out(p::kPersonalHeading);
  if (!bg.empty()) {
    out.push_back('\n');
    out.append(p::kPersonalBackground).append(bg);
  }
  if (!kept.empty()) {
    out.push_back('\n');
    out.append(p::kPersonalStyle);
    for (auto r : kept) out.append("\n- ").append(r);
  }
  return out;
}

std::string append_blanks_format(std::string_view prompt, std::uint8_t blanks_mode,
                                 const std::vector<CorrectionPair>& corrections, std::string_view date_label,
                                 bool translation) {
  if (blanks_mode == kBlanksOff || text::is_blank(prompt)) return std::string(prompt);
  std::string out(prompt);
  out.append(build_blanks_format_section(blanks_mode, corrections, date_label, translation));
  out.append(p::kBlanksTail);
  out.push_back('\n');
  return out;
}

std::string prompt_date_label(const core::Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  const int weekday = (tm.tm_wday + 6) % 7;  // Monday 0
  return fmt::format("{:04}-{:02}-{:02}（周{}）", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, p::kWeekdays[weekday]);
}

StructuredOutput blanks_structured_output(std::uint8_t blanks_mode) {
  return StructuredOutput{std::string(blanks::kBlankResponseSchemaName), blanks::build_blanks_json_schema(blanks_mode, true),
                          blanks::build_blanks_json_schema(blanks_mode, false)};
}

namespace {
std::string remove_all(std::string_view s, std::string_view needle) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const auto at = s.find(needle, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    i = at + needle.size();
  }
  out.append(s.substr(i));
  return out;
}
}  // namespace

std::string envelope(std::string_view tag, std::string_view content) {
  return fmt::format("<{}>\n{}\n</{}>", tag, content, tag);
}

std::optional<std::string> format_cursor_context_block(std::string_view cursor_text) {
  if (text::is_blank(remove_all(cursor_text, delivery::kCaretMarker))) return std::nullopt;
  std::string out = "\n\n";
  out.append(p::kCursorHeading).push_back('\n');
  out.append(p::kCursorLine2Before).append(delivery::kCaretMarker).append(p::kCursorLine2After).push_back('\n');
  out.append(p::kCursorLine3).push_back('\n');
  out.append(p::kCursorLine4).push_back('\n');
  out.append(envelope("cursor_context", escape_envelope_text(cursor_text, "cursor_context")));
  return out;
}

std::string format_screen_context_block(std::string_view screen_text) {
  std::string out = "\n\n";
  for (auto line : p::kScreenLines) out.append(line).push_back('\n');
  out.append(envelope("screen_context",
                      escape_envelope_text(escape_envelope_text(screen_text, "screen_context"), "cursor_context")));
  return out;
}

std::string build_guard_sections(const std::optional<std::string>& cursor_text,
                                 const std::optional<std::string>& screen_text, bool boundary) {
  std::string out;
  if (boundary) {
    out.append("\n\n");
    bool first = true;
    for (auto line : p::kBoundaryLines) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
  }
  out.append("\n\n");
  out.append(p::kSafetyHeading).push_back('\n');
  out.append(p::kSafetyLine);
  if (cursor_text) {
    if (auto block = format_cursor_context_block(*cursor_text)) out.append(*block);
  }
  if (screen_text && !text::is_blank(*screen_text)) out.append(format_screen_context_block(*screen_text));
  return out;
}

std::string escape_envelope_text(std::string_view input, std::string_view tag_in) {
  const std::u32string tag = text::to_u32(text::ascii_lower(tag_in));
  std::u32string s = text::to_u32(input);
  bool truncated = false;
  if (s.size() > kEnvelopeMaxChars) {
    s.resize(kEnvelopeMaxChars);
    truncated = true;
  }
  const auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != U'<') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && text::is_white_space(s[j])) ++j;
    if (j < s.size() && s[j] == U'/') ++j;
    while (j < s.size() && text::is_white_space(s[j])) ++j;
    bool ok = true;
    for (char32_t t : tag) {
      if (j >= s.size() || lower(s[j]) != t) {
        ok = false;
        break;
      }
      ++j;
    }
    if (ok) {
      while (j < s.size() && text::is_white_space(s[j])) ++j;
      ok = j < s.size() && s[j] == U'>';
    }
    if (!ok) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(U"&lt;");
    out.append(s, i + 1, j - i);  // through the ">"
    i = j + 1;
  }
  std::string result = text::from_u32(out);
  if (truncated) result.append(p::kTruncatedMark);
  return result;
}

}  // namespace pelzan::llm
