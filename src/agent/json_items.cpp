#include "agent/json_items.hpp"

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace pelzan::agent {

namespace {
template <class J>
std::vector<std::string> string_items(const J& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (!v.is_string()) continue;
    auto t = text::trim(v.template get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}
}  // namespace

std::vector<std::string> json_string_items(const nlohmann::json& array) { return string_items(array); }
std::vector<std::string> json_string_items(const nlohmann::ordered_json& array) { return string_items(array); }

nlohmann::json optional_text_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace pelzan::agent
