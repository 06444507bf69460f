// The reader of a model's blanks answer: finds the JSON object (fenced or surrounded by text),
// reads its segments tolerantly or turns a compact answer into person blanks, and resolves the
// result; a reason word ("bad_json", "no_segments", "unrecoverable_blank", "empty") when nothing
// usable is there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blanks/records.hpp"

namespace pelzan::blanks {

std::expected<std::vector<Segment>, std::string> parse_blanks_response(std::string_view answer, std::uint8_t mode);

// A control read exactly, or else member by member with defaults; nothing when it cannot stand.
std::optional<UiNode> read_ui_node_lenient(const json::Node& value);
// Each value read with read_ui_node_lenient; those that give nothing are skipped.
std::vector<UiNode> read_ui_node_list(const std::vector<json::Node>& values);
// The first `default` text found in a control object, its child or its children.
std::optional<std::string> find_ui_default_text(const json::Node& value);
// Trimmed, empty entries and repeats dropped, in order of first occurrence.
std::vector<std::string> clean_option_list(const std::vector<std::string>& list);

// The condition of a segment whose `showIf` could not be read: it never holds.
Cond invalid_condition();

}  // namespace pelzan::blanks
