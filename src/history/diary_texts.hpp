// The day diary's prompt text, kept as a data file in prompts/ and built into the program.
#pragma once

#include <string_view>

namespace pelzan::history::prompts {

// prompts/NAME.txt byte for byte ("diary_system": the system prompt with the places
// {language} and {limit}); empty for an unknown name.
std::string_view embedded_text(std::string_view name);

}  // namespace pelzan::history::prompts
