// The debug form of an optional count in the capture loop's log lines: Some(7) / None.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelzan::audio {

inline std::string opt_text(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace pelzan::audio
