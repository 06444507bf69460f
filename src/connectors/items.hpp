// The small routines every connector reader shares: reading form values and JSON members,
// shortening texts, building items and dropping neighbouring duplicates. Lengths count
// Unicode scalar values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/records.hpp"

namespace pelzan::connectors {

inline constexpr std::size_t kTitleLimit = 160;
inline constexpr std::size_t kDetailLimit = 200;

// The value with Unicode White_Space trimmed; "缺少 {key}" when missing or blank.
std::expected<std::string, std::string> required_value(const TextMap& values, std::string_view key);

// The member as a copy when `value` is an object and the member a non-empty string.
std::optional<std::string> json_text_field(const nlohmann::json& value, std::string_view key);

// White-space runs collapsed to one space, ends trimmed; longer than `limit` characters: the
// first limit − 1 and "…" (limit 0: "…" alone, unless the text is empty).
std::string compact_snippet(std::string_view text, std::size_t limit);

Item new_item(ItemKind kind, std::string_view title);
// The detail becomes compact_snippet(text, 200), absent when that is empty or no text is given.
Item with_detail(Item item, const std::optional<std::string>& text);

// Removes every item whose title and start equal those of the item kept just before it.
void dedup_items(std::vector<Item>& items);

}  // namespace pelzan::connectors
