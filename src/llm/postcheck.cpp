#include "llm/postcheck.hpp"

#include <algorithm>
#include <cmath>

#include "llm/answer.hpp"
#include "llm/prompts/answer_checks.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace p = prompts;

std::string_view postcheck_issue_word(PostcheckIssue issue) {
  switch (issue) {
    case PostcheckIssue::Expanded: return "expanded";
    case PostcheckIssue::Collapsed: return "collapsed";
    case PostcheckIssue::AiVoice: return "ai_voice";
    case PostcheckIssue::VersionChanged: return "version_changed";
  }
  return "";
}

bool has_self_correction(std::string_view raw) {
  const std::string l = text::lower(raw);
  for (auto phrase : p::kPostcheckSelfCorrections)
    if (l.find(phrase) != std::string::npos) return true;
  return false;
}

std::string normalize_for_postcheck(std::string_view t) { return text::lower(text::remove_white_space(t)); }

std::vector<std::string> postcheck_tokens(std::string_view t) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < t.size()) {
    // Only ASCII bytes take part, so stepping byte by byte keeps characters whole.
    if (!digit(t[i]) || (i > 0 && (digit(t[i - 1]) || t[i - 1] == '.'))) {
      ++i;
      continue;
    }
    std::size_t k = i;
    int stops = 0;
    while (k < t.size()) {
      if (digit(t[k])) {
        ++k;
      } else if (t[k] == '.' && k + 1 < t.size() && digit(t[k + 1])) {
        ++k;
        ++stops;
      } else {
        break;
      }
    }
    if (stops > 0) out.emplace_back(t.substr(i, k - i));
    i = k;
  }
  return out;
}

std::optional<PostcheckIssue> postcheck_polish(std::string_view raw, std::string_view answer, bool length_check) {
  const std::size_t r = answer_length(raw);
  const std::size_t pl = answer_length(answer);
  const bool corrected = has_self_correction(raw);
  if (length_check) {
    if (r > 5) {
      const double rd = static_cast<double>(r);
      const double limit = std::max(rd + 6.0, std::ceil(1.2 * rd));
      if (static_cast<double>(pl) > limit) return PostcheckIssue::Expanded;
      if (0.4 * rd > static_cast<double>(pl)) return PostcheckIssue::Collapsed;
    }
    if (!corrected) {
      std::string l = text::lower(raw);
      for (auto filler : p::kFillerWords) {
        std::string out;
        std::size_t from = 0;
        while (true) {
          const auto at = l.find(filler, from);
          if (at == std::string::npos) break;
          out.append(l, from, at - from);
          from = at + filler.size();
        }
        out.append(l, from, std::string::npos);
        l = std::move(out);
      }
      const std::size_t s = answer_length(l);
      if (s >= 3 && s <= 12 && pl + 2 <= s) return PostcheckIssue::Collapsed;
    }
  }
  const std::string nr = normalize_for_postcheck(raw);
  const std::string np = normalize_for_postcheck(answer);
  for (auto phrase : p::kAiVoicePhrases) {
    const std::string l = text::lower(phrase);
    if (np.find(l) != std::string::npos && nr.find(l) == std::string::npos) return PostcheckIssue::AiVoice;
  }
  if (corrected) return std::nullopt;
  const auto tr = postcheck_tokens(raw);
  const auto tp = postcheck_tokens(answer);
  for (const auto& token : tr)
    if (std::find(tp.begin(), tp.end(), token) == tp.end()) return PostcheckIssue::VersionChanged;
  return std::nullopt;
}

}  // namespace pelzan::llm
