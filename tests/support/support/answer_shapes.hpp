// Answers of the shapes the program's commands give, for the tests and benchmarks of the bridge
// between the pages and the native side.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

namespace pelzan::testsupport {

// The model list's shape: a few entries of a dozen keys each, non-ASCII text among them.
inline nlohmann::ordered_json model_list() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const char* names[] = {"PocketSphinx English (US)", "Whisper 中文 (简体)", "Modèle français — grand", "Ελληνικά 🎙"};
  for (int i = 0; i < 4; ++i) {
    list.push_back({{"id", fmt::format("model-{}", i)},
                    {"name", names[i]},
                    {"description", fmt::format("第{}个模型 — a model for “dictation” with a long description", i)},
                    {"sizeBytes", 123456789LL * (i + 1)},
                    {"downloaded", i % 2 == 0},
                    {"active", i == 0},
                    {"languages", {"en", "zh", "fr"}},
                    {"accuracy", 0.5 + i / 10.0},
                    {"speed", nullptr},
                    {"capabilities", {{"streaming", true}, {"punctuation", i > 1}, {"hotwords", nlohmann::ordered_json::array()}}},
                    {"files", {{{"path", "a/b.gguf"}, {"sha256", std::string(64, 'f')}}}},
                    {"url", "https://example.invalid/model?名=1"}});
  }
  return list;
}

}  // namespace pelzan::testsupport
