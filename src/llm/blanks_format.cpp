#include "llm/blanks_format.hpp"

#include <span>

#include "llm/prompts/blanks_format.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace bf = prompts::blanks_format;

std::uint8_t parse_blanks_mode(std::string_view word) {
  const std::string w = text::trim_lower(word);
  if (w == "off") return kBlanksOff;
  if (w == "fix") return kBlanksFix;
  if (w == "compact") return kBlanksCompact;
  if (w == "full") return kBlanksFull;
  return kBlanksNoMode;
}

std::string_view blanks_mode_name(std::uint8_t mode) {
  switch (mode) {
    case kBlanksOff: return "off";
    case kBlanksFix: return "fix";
    case kBlanksCompact: return "compact";
    case kBlanksFull: return "full";
    default: return "";
  }
}

namespace {
void add_lines(std::string& out, std::span<const std::string_view> lines) {
  for (auto l : lines) {
    out.append(l);
    out.push_back('\n');
  }
}
}  // namespace

std::string build_blanks_format_section(std::uint8_t scenario, const std::vector<CorrectionPair>& corrections,
                                        std::string_view today, bool translation) {
  std::string out;
  add_lines(out, bf::kA);
  add_lines(out, scenario == 1 ? std::span<const std::string_view>(bf::kB1) : std::span<const std::string_view>(bf::kB2));
  add_lines(out, bf::kC);
  if (scenario == 3) {
    out.append(bf::kTDateBefore);
    out.append(today);
    out.append(bf::kTDateAfter);
    out.push_back('\n');
    add_lines(out, bf::kT);
  }
  add_lines(out, translation ? std::span<const std::string_view>(bf::kDt) : std::span<const std::string_view>(bf::kD));
  add_lines(out, scenario == 3 ? std::span<const std::string_view>(bf::kE3) : std::span<const std::string_view>(bf::kE));
  add_lines(out, scenario == 1 ? std::span<const std::string_view>(bf::kF1) : std::span<const std::string_view>(bf::kF));
  if (!corrections.empty()) {
    out.append(bf::kCorrectionsLead);
    const std::size_t n = std::min(corrections.size(), kMaxListedCorrections);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.append(bf::kCorrectionJoin);
      out.append(corrections[i].first);
      out.append(bf::kCorrectionArrow);
      out.append(corrections[i].second);
    }
    out.push_back('\n');
  }
  if (translation) add_lines(out, bf::kG);
  return out;
}

}  // namespace pelzan::llm
