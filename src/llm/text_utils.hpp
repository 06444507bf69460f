// Text utilities around a polish: the CJK test, the Simplified-to-Traditional conversion (the
// process-wide "s2t.json" converter shared with the recognition call), whether the foreground
// window belongs to another process, and removing excluded entries from a list of texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace pelzan::platform {
class Platform;
}

namespace pelzan::llm {

using text::contains_cjk_ideograph;

// Through the shared converter; an unchanged copy when it could not be built.
std::string to_traditional_chinese(std::string_view text);

// The pid of the foreground window when another process owns it; nothing for none, an unknown
// owner or this process. Without a platform: nothing.
std::optional<std::uint32_t> foreground_is_other_process(platform::Platform* platform);

// Removes the entries whose trimmed text has the byte length of an exclusion entry and equals it
// ignoring ASCII case. An empty exclusion list removes nothing.
void drop_excluded_entries(std::vector<std::string>& entries, const std::vector<std::string>& excluded);

}  // namespace pelzan::llm
