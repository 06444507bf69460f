#include "framework/accelerator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace pelzan::framework {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::uint8_t> modifier(const std::string& w) {
  if (w == "shift") return Accelerator::Shift;
  if (w == "ctrl" || w == "control" || w == "commandorcontrol" || w == "cmdorctrl" || w == "commandorctrl" ||
      w == "cmdorcontrol")
    return Accelerator::Control;
  if (w == "alt" || w == "option") return Accelerator::Alt;
  if (w == "super" || w == "meta" || w == "cmd" || w == "command") return Accelerator::Super;
  return std::nullopt;
}

std::optional<std::string> key_name(const std::string& raw) {
  const std::string w = lower(raw);
  if (w.size() == 1 && std::isalnum(static_cast<unsigned char>(w[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(w[0]))));
  if (w.size() == 4 && w.starts_with("key") && std::isalpha(static_cast<unsigned char>(w[3])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(w[3]))));
  if (w.size() == 6 && w.starts_with("digit") && std::isdigit(static_cast<unsigned char>(w[5])))
    return std::string(1, w[5]);
  if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(w[i]))) return std::nullopt;
      n = n * 10 + (w[i] - '0');
    }
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    return std::nullopt;
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 30> kNames{{
      {"escape", "Escape"},   {"esc", "Escape"},        {"space", "Space"},       {"enter", "Enter"},
      {"return", "Enter"},    {"tab", "Tab"},           {"backspace", "Backspace"}, {"delete", "Delete"},
      {"del", "Delete"},      {"insert", "Insert"},     {"home", "Home"},         {"end", "End"},
      {"pageup", "PageUp"},   {"pagedown", "PageDown"}, {"up", "Up"},             {"arrowup", "Up"},
      {"down", "Down"},       {"arrowdown", "Down"},    {"left", "Left"},         {"arrowleft", "Left"},
      {"right", "Right"},     {"arrowright", "Right"},  {"plus", "Plus"},         {"minus", "Minus"},
      {"comma", "Comma"},     {"period", "Period"},     {"slash", "Slash"},       {"backquote", "Backquote"},
      {"printscreen", "PrintScreen"}, {"capslock", "CapsLock"},
  }};
  for (const auto& [k, v] : kNames)
    if (k == w) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::string Accelerator::text() const {
  std::string out;
  if (modifiers & Control) out += "Ctrl+";
  if (modifiers & Alt) out += "Alt+";
  if (modifiers & Shift) out += "Shift+";
  if (modifiers & Super) out += "Super+";
  return out + key;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator acc;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.empty()) return std::unexpected(fmt::format("invalid shortcut \"{}\": empty part", text));
    if (i + 1 < parts.size()) {
      auto m = modifier(lower(part));
      if (!m) return std::unexpected(fmt::format("invalid shortcut \"{}\": unknown modifier {}", text, part));
      acc.modifiers |= *m;
    } else {
      if (modifier(lower(part)))
        return std::unexpected(fmt::format("invalid shortcut \"{}\": it has no key besides the modifiers", text));
      auto k = key_name(part);
      if (!k) return std::unexpected(fmt::format("invalid shortcut \"{}\": unknown key {}", text, part));
      acc.key = *k;
    }
  }
  return acc;
}

}  // namespace pelzan::framework
