#include "connectors/items.hpp"

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace pelzan::connectors {

std::expected<std::string, std::string> required_value(const TextMap& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it != values.end()) {
    const std::string_view trimmed = text::trim(it->second);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected("缺少 " + std::string(key));
}

std::optional<std::string> json_text_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string compact_snippet(std::string_view input, std::size_t limit) {
  std::string joined;
  for (auto piece : text::split_white_space(input)) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  if (text::count_chars(joined) <= limit) return joined;
  if (limit == 0) return "…";
  return std::string(text::take_chars(joined, limit - 1)) + "…";
}

Item new_item(ItemKind kind, std::string_view title) {
  Item item;
  item.kind = kind;
  item.title = compact_snippet(title, kTitleLimit);
  return item;
}

Item with_detail(Item item, const std::optional<std::string>& text_value) {
  item.detail.reset();
  if (text_value) {
    std::string detail = compact_snippet(*text_value, kDetailLimit);
    if (!detail.empty()) item.detail = std::move(detail);
  }
  return item;
}

void dedup_items(std::vector<Item>& items) {
  std::vector<Item> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    if (!kept.empty() && kept.back().title == item.title && kept.back().start == item.start) continue;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

}  // namespace pelzan::connectors
