// Measures and checks of model answers.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelzan::llm {

// The number of letters and digits (Alphabetic, or general category Nd, Nl or No) of a text:
// the one length measure of every answer check.
std::size_t answer_length(std::string_view text);

}  // namespace pelzan::llm
