// Blanks modes and the blanks output-format section of the polish system prompt: the fixed
// Chinese text that asks the model for a segments document, assembled by scenario (1 fix,
// 3 full, any other value the general rules), translation, today's date and the user's earlier
// corrections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelzan::llm {

inline constexpr std::uint8_t kBlanksOff = 0;
inline constexpr std::uint8_t kBlanksFix = 1;
inline constexpr std::uint8_t kBlanksCompact = 2;
inline constexpr std::uint8_t kBlanksFull = 3;
inline constexpr std::uint8_t kBlanksNoMode = 4;

// A wrong spelling and its correction.
using CorrectionPair = std::pair<std::string, std::string>;

// "off" 0, "fix" 1, "compact" 2, "full" 3 (trimmed, ASCII letters in any case); anything else 4.
std::uint8_t parse_blanks_mode(std::string_view word);
// "off", "fix", "compact", "full"; "" for any other number.
std::string_view blanks_mode_name(std::uint8_t mode);

// At most this many earlier corrections are listed.
inline constexpr std::size_t kMaxListedCorrections = 40;

std::string build_blanks_format_section(std::uint8_t scenario, const std::vector<CorrectionPair>& corrections,
                                        std::string_view today, bool translation);

}  // namespace pelzan::llm
