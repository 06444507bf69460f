// The post-check of a light polish: the finished answer must stay near the spoken length, add
// no stock phrases and keep every version number as spoken. The first broken promise is named;
// the caller then delivers the raw text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::llm {

enum class PostcheckIssue : std::uint8_t { Expanded = 0, Collapsed = 1, AiVoice = 2, VersionChanged = 3 };

// "expanded", "collapsed", "ai_voice", "version_changed".
std::string_view postcheck_issue_word(PostcheckIssue issue);

std::optional<PostcheckIssue> postcheck_polish(std::string_view raw, std::string_view answer, bool length_check);
bool has_self_correction(std::string_view raw);
std::string normalize_for_postcheck(std::string_view text);
std::vector<std::string> postcheck_tokens(std::string_view text);

}  // namespace pelzan::llm
