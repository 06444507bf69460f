#include "llm/text_utils.hpp"

#include <unistd.h>

#include <algorithm>

#include "dictation/script_convert.hpp"
#include "platform/foreground.hpp"
#include "platform/platform.hpp"

namespace pelzan::llm {

std::string to_traditional_chinese(std::string_view text) {
  if (auto converted = dictation::run_converter(dictation::ScriptDirection::SimplifiedToTraditional, text))
    return std::move(*converted);
  return std::string(text);
}

std::optional<std::uint32_t> foreground_is_other_process(platform::Platform* p) {
  if (!p) return std::nullopt;
  return platform::foreground_other_pid(p->foreground(), static_cast<std::uint32_t>(::getpid()));
}

void drop_excluded_entries(std::vector<std::string>& entries, const std::vector<std::string>& excluded) {
  if (excluded.empty()) return;
  std::erase_if(entries, [&](const std::string& e) {
    const auto t = text::trim(e);
    return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) {
      return x.size() == t.size() && text::equals_ignore_ascii_case(t, x);
    });
  });
}

}  // namespace pelzan::llm
