#include "llm/feedforward.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "llm/prompts/feedforward.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace p = prompts;

std::vector<Pinned> confirmed_pairs(const Feedforward& ff) {
  std::vector<Pinned> out;
  if (!ff.pinned) return out;
  for (const auto& pair : *ff.pinned) {
    auto wrong = text::trim(pair.wrong);
    auto right = text::trim(pair.right);
    if (!wrong.empty() && !right.empty()) out.push_back({std::string(wrong), std::string(right)});
  }
  return out;
}

std::optional<std::string> feedforward_tone_text(const std::optional<std::array<double, 2>>& tone) {
  if (!tone) return std::nullopt;
  const auto [x, y] = *tone;
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  std::string out;
  if (x < 0.4) out.append(p::kToneXLow);
  if (x > 0.6) out.append(p::kToneXHigh);
  const std::string_view yp = y < 0.4 ? p::kToneYLow : y > 0.6 ? p::kToneYHigh : std::string_view{};
  if (!yp.empty()) {
    if (!out.empty()) out.append(p::kToneJoin);
    out.append(yp);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string_view> feedforward_format_text(const std::optional<std::string>& format) {
  if (!format) return std::nullopt;
  const auto f = text::trim(*format);
  if (f == "paragraph") return p::kFormatParagraph;
  if (f == "list") return p::kFormatList;
  if (f == "bullets") return p::kFormatBullets;
  return std::nullopt;
}

namespace {
std::vector<std::string> kept_forms_of(const Feedforward& ff, const std::vector<Pinned>& pairs) {
  std::vector<std::string> out;
  for (const auto& entry : ff.preserve) {
    const auto t = text::trim(entry);
    if (t.empty()) continue;
    const bool pinned = std::any_of(pairs.begin(), pairs.end(),
                                    [&](const Pinned& pr) { return text::equals_ignore_ascii_case(t, pr.right); });
    if (!pinned) out.emplace_back(t);
  }
  return out;
}
}  // namespace

std::vector<std::string> kept_forms(const Feedforward& ff) { return kept_forms_of(ff, confirmed_pairs(ff)); }

std::optional<std::string> feedforward_prompt_block(const Feedforward& ff) {
  const auto tone = feedforward_tone_text(ff.tone);
  const auto format = feedforward_format_text(ff.format);
  const auto pairs = confirmed_pairs(ff);
  const auto kept = kept_forms_of(ff, pairs);
  if (!tone && !format && pairs.empty() && kept.empty()) return std::nullopt;

  std::string out = "\n\n";
  out.append(p::kIntentHeading);
  out.push_back('\n');
  if (tone) {
    out.append(p::kIntentTone).append(*tone).push_back('\n');
  }
  if (format) {
    out.append(p::kIntentFormat).append(*format).push_back('\n');
  }
  if (!pairs.empty()) {
    out.append(p::kIntentTerms);
    const std::string* last = nullptr;
    for (const auto& pr : pairs) {
      if (last && *last == pr.right) continue;
      if (last) out.append(p::kIntentTermsJoin);
      out.append(pr.right);
      last = &pr.right;
    }
    out.push_back('\n');
  }
  if (!kept.empty()) {
    out.append(p::kIntentPreserve);
    out.append(nlohmann::json(kept).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.push_back('\n');
  }
  return out;
}

namespace {

bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool matches_at(std::string_view hay, std::size_t at, std::string_view needle) {
  if (at + needle.size() > hay.size()) return false;
  return text::equals_ignore_ascii_case(hay.substr(at, needle.size()), needle);
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Non-overlapping occurrences from left to right; with `bounded`, a Latin side of the needle
// must not touch a Latin byte of the text.
std::vector<Span> occurrences(std::string_view hay, std::string_view needle, bool bounded) {
  std::vector<Span> out;
  if (needle.empty()) return out;
  const bool left = bounded && is_word_byte(needle.front());
  const bool right = bounded && is_word_byte(needle.back());
  std::size_t i = 0;
  while (i + needle.size() <= hay.size()) {
    if (matches_at(hay, i, needle)) {
      const std::size_t end = i + needle.size();
      const bool ok = (!left || i == 0 || !is_word_byte(hay[i - 1])) && (!right || end == hay.size() || !is_word_byte(hay[end]));
      if (ok) {
        out.push_back({i, end});
        i = end;
        continue;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string apply_feedforward(std::string_view input, const std::vector<Pinned>& pairs) {
  std::vector<const Pinned*> candidates;
  for (const auto& pr : pairs)
    if (!pr.wrong.empty() && pr.wrong != pr.right) candidates.push_back(&pr);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Pinned* a, const Pinned* b) {
    return text::count_chars(a->wrong) > text::count_chars(b->wrong);
  });

  std::string current(input);
  for (const Pinned* pr : candidates) {
    const auto rights = occurrences(current, pr->right, false);
    const auto wrongs = occurrences(current, pr->wrong, true);
    std::string out;
    std::size_t copied = 0;
    for (const auto& w : wrongs) {
      const bool inside = std::any_of(rights.begin(), rights.end(),
                                      [&](const Span& r) { return w.begin >= r.begin && w.end <= r.end; });
      if (inside) continue;
      out.append(current, copied, w.begin - copied);
      out.append(pr->right);
      copied = w.end;
    }
    out.append(current, copied, std::string::npos);
    current = std::move(out);
  }
  return current;
}

}  // namespace pelzan::llm
