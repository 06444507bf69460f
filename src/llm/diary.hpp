// Cleaning of the day diary's model answer into one plain paragraph of at most 140 grapheme
// clusters: fence, Markdown, labels and wrapping quotes removed, a long text cut at a sentence
// end. Nothing when no text is left.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelzan::llm {

inline constexpr std::size_t kDiaryMaxClusters = 140;

std::optional<std::string> clean_diary_text(std::string_view answer);
std::optional<std::string> clean_diary_line(std::string_view line);

}  // namespace pelzan::llm
