// Small shared types of the language-model layer: the scene code of a polish and the request
// for a structured (JSON Schema) answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelzan::llm {

// chat 0, email 1, docs 2, code 3, ai 4, default 5, none 6.
enum class SceneCode : std::uint8_t { Chat = 0, Email = 1, Docs = 2, Code = 3, Ai = 4, Default = 5, None = 6 };

// "chat", "email", "docs", "code", "ai", "default"; "none" for None.
std::string_view scene_code_word(SceneCode code);

}  // namespace pelzan::llm
