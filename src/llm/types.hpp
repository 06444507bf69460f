// Small shared types of the language-model layer: the scene code of a polish and the request
// for a structured (JSON Schema) answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelzan::llm {

// chat 0, email 1, docs 2, code 3, ai 4, default 5, none 6.
enum class SceneCode : std::uint8_t { Chat = 0, Email = 1, Docs = 2, Code = 3, Ai = 4, Default = 5, None = 6 };

// "chat", "email", "docs", "code", "ai", "default"; "none" for None. Inline so that readers of
// the scene (voice editing's detection among them) need nothing else of this layer.
constexpr std::string_view scene_code_word(SceneCode code) {
  switch (code) {
    case SceneCode::Chat: return "chat";
    case SceneCode::Email: return "email";
    case SceneCode::Docs: return "docs";
    case SceneCode::Code: return "code";
    case SceneCode::Ai: return "ai";
    case SceneCode::Default: return "default";
    case SceneCode::None: break;
  }
  return "none";
}

}  // namespace pelzan::llm
