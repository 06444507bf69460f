// Two JSON conversions shared beyond the agent (the updater reads its mirror list with the
// first one).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelzan::agent {

// The string elements of a JSON array in order, each trimmed of Unicode white space (U+3000
// included), empty ones dropped; elements of any other type are skipped. A value that is not an
// array gives the empty list.
std::vector<std::string> json_string_items(const nlohmann::json& array);
std::vector<std::string> json_string_items(const nlohmann::ordered_json& array);

// Null for an absent text, else the text as a JSON string.
nlohmann::json optional_text_value(const std::optional<std::string>& text);

}  // namespace pelzan::agent
