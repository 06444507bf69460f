// The debug forms of optional and list values in the recognition module's log lines:
// Some(true) / None, Some("text") / None, ["a", "b"].
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <vector>

namespace pelzan::asr {

inline std::string flag_text(const std::optional<bool>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
inline std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }
inline std::string list_text(const std::vector<std::string>& v) { return fmt::format("{}", v); }

}  // namespace pelzan::asr
