// Term suggestion: from one small edit (the text before and after it) the changed words as a
// (wrong, right) pair, widened to whole ASCII words and to at least two characters a side, when
// the memory's term gate accepts the pair. Pure: no state, no locks.
#pragma once

#include <string>

#include "records/shared.hpp"

namespace pelzan::dictionary {

records::TermSuggestion pelzan_term_suggestion(const std::string& before, const std::string& after);

}  // namespace pelzan::dictionary
