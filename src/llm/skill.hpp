// Skill detection: whether one of the enabled specialised write-ups (vibe coding, project sync,
// work report, memo and to-do) fits a dictation, from its length, scene and keywords.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace pelzan::llm {

enum class Skill : std::uint8_t { VibeCoding = 0, ProjectSync = 1, WorkReport = 2, MemoTodo = 3, None = 4 };

// "vibe_coding", "project_sync", "work_report", "memo_todo"; "" for None.
std::string_view skill_word(Skill skill);
// The trimmed, ASCII-lower-cased word compared exactly with the four words.
Skill parse_skill(std::string_view word);
Skill detect_skill(const std::vector<std::string>& enabled, SceneCode scene, std::string_view raw_text);

}  // namespace pelzan::llm
