#include "llm/skill.hpp"

#include <algorithm>
#include <span>

#include "llm/answer.hpp"
#include "llm/prompts/skills.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

std::string_view skill_word(Skill skill) {
  switch (skill) {
    case Skill::VibeCoding: return "vibe_coding";
    case Skill::ProjectSync: return "project_sync";
    case Skill::WorkReport: return "work_report";
    case Skill::MemoTodo: return "memo_todo";
    case Skill::None: break;
  }
  return "";
}

Skill parse_skill(std::string_view word) {
  const auto w = text::trim_lower(word);
  for (Skill s : {Skill::VibeCoding, Skill::ProjectSync, Skill::WorkReport, Skill::MemoTodo})
    if (!w.empty() && w == skill_word(s)) return s;
  return Skill::None;
}

namespace {
bool contains_any(std::string_view t, std::span<const std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) { return t.find(k) != std::string_view::npos; });
}
}  // namespace

Skill detect_skill(const std::vector<std::string>& enabled, SceneCode scene, std::string_view raw_text) {
  if (enabled.empty()) return Skill::None;
  const auto on = [&](Skill s) {
    return std::any_of(enabled.begin(), enabled.end(), [&](const std::string& e) { return parse_skill(e) == s; });
  };
  const std::size_t n = answer_length(raw_text);
  const std::string t = text::lower(raw_text);
  const bool code_or_ai = scene == SceneCode::Code || scene == SceneCode::Ai;
  if (on(Skill::VibeCoding) && n >= 18 &&
      (scene == SceneCode::Ai || (scene == SceneCode::Code && contains_any(t, prompts::kVibeCodingKeywords))))
    return Skill::VibeCoding;
  if (on(Skill::MemoTodo) && n >= 15 && (scene == SceneCode::Docs || contains_any(t, prompts::kMemoTodoKeywords)))
    return Skill::MemoTodo;
  if (on(Skill::WorkReport) && n >= 22 && !code_or_ai && contains_any(t, prompts::kWorkReportKeywords))
    return Skill::WorkReport;
  if (on(Skill::ProjectSync) && n >= 22 && !code_or_ai && contains_any(t, prompts::kProjectSyncKeywords))
    return Skill::ProjectSync;
  return Skill::None;
}

}  // namespace pelzan::llm
