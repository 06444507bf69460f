#include "llm/diary.hpp"

#include <algorithm>
#include <vector>

#include "llm/prompts/answer_checks.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace p = prompts;

std::optional<std::string> clean_diary_line(std::string_view line) {
  std::string_view t = text::trim(line);
  while (!t.empty() && (t.front() == '#' || t.front() == '>')) t.remove_prefix(1);
  t = text::trim_start(t);
  for (std::string_view marker : {std::string_view("- "), std::string_view("* "), std::string_view("• ")}) {
    if (t.starts_with(marker)) {
      t.remove_prefix(marker.size());
      break;
    }
  }
  std::string out(t);
  for (std::string_view bold : {std::string_view("**"), std::string_view("__")}) {
    std::string next;
    std::size_t from = 0;
    while (true) {
      const auto at = out.find(bold, from);
      if (at == std::string::npos) break;
      next.append(out, from, at - from);
      from = at + bold.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  if (text::is_blank(out)) return std::nullopt;
  return out;
}

std::optional<std::string> clean_diary_text(std::string_view answer) {
  std::string t(text::trim(answer));

  if (t.starts_with("```")) {
    std::size_t n = 0;
    while (n < t.size() && t[n] == '`') ++n;
    t.erase(0, n);
    if (const auto lf = t.find('\n'); lf != std::string::npos) {
      if (text::trim(std::string_view(t).substr(0, lf)).find(' ') == std::string_view::npos) t.erase(0, lf + 1);
    }
    t = std::string(text::trim_end(t));
    while (!t.empty() && t.back() == '`') t.pop_back();
  }

  std::vector<std::string> kept;
  std::size_t from = 0;
  while (from < t.size()) {
    auto lf = t.find('\n', from);
    std::string_view line = std::string_view(t).substr(from, lf == std::string::npos ? std::string::npos : lf - from);
    if (lf != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto cleaned = clean_diary_line(line)) kept.push_back(std::move(*cleaned));
    if (lf == std::string::npos) break;
    from = lf + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += kept[i];
  }
  std::string para;
  for (auto word : text::split_white_space(joined)) {
    if (!para.empty()) para.push_back(' ');
    para.append(word);
  }

  for (auto label : p::kDiaryLabels) {
    if (para.starts_with(label)) para = std::string(text::trim_start(std::string_view(para).substr(label.size())));
  }
  for (auto [open, close] : p::kDiaryQuotePairs) {
    if (para.size() > open.size() + close.size() && para.starts_with(open) && para.ends_with(close))
      para = std::string(text::trim(std::string_view(para).substr(open.size(), para.size() - open.size() - close.size())));
  }
  para = std::string(text::trim(para));

  const auto clusters = text::graphemes(para);
  if (clusters.size() > kDiaryMaxClusters) {
    constexpr std::size_t kKeep = kDiaryMaxClusters - 1;
    std::size_t end_at = 0;  // 1-based index of the last sentence end among the first 139
    for (std::size_t i = 0; i < kKeep; ++i) {
      if (std::find(std::begin(p::kDiarySentenceEnds), std::end(p::kDiarySentenceEnds), clusters[i]) !=
          std::end(p::kDiarySentenceEnds))
        end_at = i + 1;
    }
    const auto prefix = [&](std::size_t n) {
      const char* begin = clusters[0].data();
      const char* end = clusters[n - 1].data() + clusters[n - 1].size();
      return std::string(text::trim_end(std::string_view(begin, static_cast<std::size_t>(end - begin))));
    };
    para = end_at >= 70 ? prefix(end_at) : prefix(kKeep) + "…";
  }
  if (text::is_blank(para)) return std::nullopt;
  return para;
}

}  // namespace pelzan::llm
