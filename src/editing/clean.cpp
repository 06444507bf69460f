// Cleaning a model's answer into the text that replaces the reference.
#include <array>
#include <utility>

#include "editing/edit.hpp"
#include "text/text.hpp"

namespace pelzan::editing {
namespace {

constexpr std::string_view kThinkOpen = "<think>", kThinkClose = "</think>";
constexpr std::string_view kFence = "```";

// Removes whole reasoning blocks while the first "<think>" comes at or before the first
// "</think>".
std::string drop_reasoning(std::string t) {
  while (true) {
    const auto open = t.find(kThinkOpen);
    const auto close = t.find(kThinkClose);
    if (open == std::string::npos || close == std::string::npos || open > close) return t;
    t.erase(open, close + kThinkClose.size() - open);
  }
}

// The text between a wrapper "<tag>…</tag>" around the whole text, or nothing.
std::optional<std::string_view> unwrap_tag(std::string_view t, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  if (t.size() < open.size() + close.size() || !t.starts_with(open) || !t.ends_with(close)) return std::nullopt;
  return t.substr(open.size(), t.size() - open.size() - close.size());
}

bool wrapped_in(std::string_view t, std::string_view open, std::string_view close, std::size_t min_chars) {
  return t.starts_with(open) && t.ends_with(close) && text::count_chars(t) >= min_chars &&
         t.size() >= open.size() + close.size();
}

}  // namespace

std::optional<std::string> clean_edit_answer(std::string_view answer, std::string_view reference) {
  // 1. reasoning blocks; 2. white space.
  std::string t(text::trim(drop_reasoning(std::string(answer))));

  // 3. wrapper tags, once each, in this order.
  for (std::string_view tag : {"result", "selection", "output"})
    if (auto inner = unwrap_tag(t, tag)) t = std::string(text::trim(*inner));

  // 4. a code fence, unless the reference is fenced itself.
  if (text::count_chars(t) >= 6 && t.starts_with(kFence) && t.ends_with(kFence) && t.size() >= 2 * kFence.size() &&
      !text::trim_start(reference).starts_with(kFence)) {
    std::string_view inner = std::string_view(t).substr(kFence.size(), t.size() - 2 * kFence.size());
    if (const auto nl = inner.find('\n'); nl != std::string_view::npos) {
      const std::string_view first = inner.substr(0, nl);
      if (first.empty() || first.find(' ') == std::string_view::npos) inner = inner.substr(nl + 1);
    }
    t = std::string(text::trim(inner));
  }

  // 5. a lead-in line ("好的，改写如下：") before the text.
  if (const auto nl = t.find('\n'); nl != std::string::npos) {
    const std::string_view first = text::trim(std::string_view(t).substr(0, nl));
    const std::string_view rest = std::string_view(t).substr(nl + 1);
    static constexpr std::array<std::string_view, 9> kLeads = {"好的", "当然", "以下是", "改写后", "修改后",
                                                               "Here is", "Here's", "Sure", "Okay"};
    bool lead = false;
    for (auto p : kLeads) lead = lead || first.starts_with(p);
    if (lead && (first.ends_with("\uff1a") || first.ends_with(":")) && !text::is_blank(rest))
      t = std::string(text::trim(rest));
  }

  // 6. wrapping quotes, unless the reference is wrapped in the same pair.
  const std::string_view ref = text::trim(reference);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kQuotes = {{
      {"\u201c", "\u201d"}, {"\"", "\""}, {"\u300c", "\u300d"}, {"\u2018", "\u2019"}}};
  for (const auto& [open, close] : kQuotes) {
    if (wrapped_in(t, open, close, 3) && !wrapped_in(ref, open, close, 2))
      t = std::string(text::trim(std::string_view(t).substr(open.size(), t.size() - open.size() - close.size())));
  }

  // 7. nothing left; 8. the reference's surrounding white space put back.
  if (t.empty()) return std::nullopt;
  const std::string_view head = reference.substr(0, reference.size() - text::trim_start(reference).size());
  const std::string_view tail =
      ref.empty() ? std::string_view{} : reference.substr(text::trim_end(reference).size());
  std::string out;
  out.reserve(head.size() + t.size() + tail.size());
  out.append(head).append(t).append(tail);
  return out;
}

std::optional<std::string> clean_card_answer(std::string_view answer, std::string_view reference) {
  std::string t(answer);
  for (auto at = t.find(kInsertionMarker); at != std::string::npos; at = t.find(kInsertionMarker, at))
    t.erase(at, kInsertionMarker.size());
  std::string_view v = text::trim(t);
  if (auto inner = unwrap_tag(v, "draft")) v = *inner;
  else if (auto target = unwrap_tag(v, "target")) v = *target;
  return clean_edit_answer(v, reference);
}

}  // namespace pelzan::editing
