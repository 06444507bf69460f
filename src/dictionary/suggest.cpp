#include "dictionary/suggest.hpp"

#include "memory/gates.hpp"
#include "text/text.hpp"

namespace pelzan::dictionary {

namespace {

bool ascii_word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool growth(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c) || c == '-' || c == '.' || c == '_'; }

}  // namespace

records::TermSuggestion pelzan_term_suggestion(const std::string& before, const std::string& after) {
  if (before == after) return std::nullopt;
  const std::u32string b = text::to_u32(before);
  const std::u32string a = text::to_u32(after);
  const std::size_t B = b.size(), A = a.size();
  std::size_t p = 0;
  while (p < B && p < A && b[p] == a[p]) ++p;
  std::size_t s = 0;
  while (s < B - p && s < A - p && b[B - 1 - s] == a[A - 1 - s]) ++s;
  while (p > 0 && ascii_word(b[p - 1]) && ((p < B && ascii_word(b[p])) || (p < A && ascii_word(a[p])))) --p;
  while (s > 0 && ascii_word(b[B - s]) &&
         ((B - s > p && ascii_word(b[B - s - 1])) || (A - s > p && ascii_word(a[A - s - 1]))))
    --s;
  std::string wrong, right;
  while (true) {
    wrong = text::from_u32(b.substr(p, B - s - p));
    right = text::from_u32(a.substr(p, A - s - p));
    if (text::count_chars(text::trim(wrong)) >= 2 && text::count_chars(text::trim(right)) >= 2) break;
    if (p > 0 && growth(b[p - 1])) {
      --p;
    } else if (s > 0 && growth(b[B - s])) {
      --s;
    } else {
      break;
    }
  }
  const std::string w(text::trim(wrong));
  const std::string r(text::trim(right));
  if (w.empty() || r.empty() || w == r) return std::nullopt;
  if (!memory::is_learnable_correction(w, r)) return std::nullopt;
  return records::TermSuggestionPair{w, r};
}

}  // namespace pelzan::dictionary
