#include "llm/answer.hpp"

#include "text/text.hpp"

namespace pelzan::llm {

std::size_t answer_length(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = text::next_char(s, i);
    if (text::is_alphabetic(c) || text::is_numeric(c)) ++n;
  }
  return n;
}

}  // namespace pelzan::llm
