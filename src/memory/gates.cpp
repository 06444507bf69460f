#include "memory/gates.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "text/text.hpp"

namespace pelzan::memory {

extern const std::string_view kTermGateTables;

namespace {

struct Tables {
  std::map<std::string, std::vector<std::string>, std::less<>> by_name;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    std::string_view rest = kTermGateTables;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty() || line.front() == '#') continue;
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      auto& members = out.by_name[std::string(line.substr(0, tab))];
      std::string_view body = line.substr(tab + 1);
      while (!body.empty()) {
        const auto sp = body.find(' ');
        if (sp != 0) members.emplace_back(body.substr(0, sp));
        if (sp == std::string_view::npos) break;
        body = body.substr(sp + 1);
      }
    }
    return out;
  }();
  return t;
}

// A table of single characters as scalar values.
std::u32string char_table(std::string_view name) {
  std::u32string out;
  for (const auto& m : gate_table(name)) out += text::to_u32(m);
  return out;
}

const std::u32string& sentence_punctuation() {
  static const std::u32string t = char_table("SENTENCE_PUNCTUATION");
  return t;
}
const std::u32string& chinese_numerals() {
  static const std::u32string t = char_table("CHINESE_NUMERAL_CHARS");
  return t;
}
const std::u32string& amount_units() {
  static const std::u32string t = char_table("AMOUNT_UNIT_CHARS");
  return t;
}
const std::u32string& negation_chars() {
  static const std::u32string t = char_table("NEGATION_CHARS");
  return t;
}

bool in(const std::u32string& set, char32_t c) { return set.find(c) != std::u32string::npos; }

bool in_words(std::string_view table, std::string_view word) {
  const auto& words = gate_table(table);
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The pieces of `s` between single ASCII spaces (empty pieces kept).
std::vector<std::string_view> space_words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s = s.substr(sp + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

const std::vector<std::string>& gate_table(std::string_view name) {
  const auto& t = tables().by_name;
  auto it = t.find(name);
  if (it == t.end()) throw std::logic_error("unknown term gate table");
  return it->second;
}

bool is_short_phrase(std::string_view s) {
  const std::size_t n = text::count_chars(s);
  if (n < 2 || n > 16) return false;
  for (char32_t c : text::to_u32(s))
    if (c == U'\n' || in(sentence_punctuation(), c)) return false;
  return true;
}

bool contains_number(std::string_view s) {
  for (char32_t c : text::to_u32(s))
    if (text::is_numeric(c) || in(chinese_numerals(), c)) return true;
  return false;
}

bool contains_negation(std::string_view s) {
  for (char32_t c : text::to_u32(s))
    if (in(negation_chars(), c)) return true;
  const std::string lower = text::lower(s);
  if (lower.find("n't") != std::string::npos || lower.find("n\u2019t") != std::string::npos) return true;
  std::string word;
  auto word_ends = [&] {
    const bool hit = !word.empty() && in_words("NEGATION_WORDS", word);
    word.clear();
    return hit;
  };
  for (char ch : lower) {
    if (ch >= 'a' && ch <= 'z') {
      word.push_back(ch);
    } else if (word_ends()) {
      return true;
    }
  }
  return word_ends();
}

bool text_looks_sensitive(std::string_view s) {
  const std::string lower = text::lower(s);
  if (lower.find('@') != std::string::npos || lower.find("://") != std::string::npos ||
      lower.find("www.") != std::string::npos)
    return true;
  for (const auto& w : gate_table("SENSITIVE_WORDS"))
    if (lower.find(w) != std::string::npos) return true;
  std::size_t run = 0;
  bool digit = false, letter = false;
  auto run_ends = [&] {
    const bool hit = run >= 12 && digit && letter;
    run = 0;
    digit = letter = false;
    return hit;
  };
  for (char ch : lower) {
    const bool is_digit = ch >= '0' && ch <= '9';
    const bool is_letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (is_digit || is_letter) {
      ++run;
      digit |= is_digit;
      letter |= is_letter;
    } else if (run_ends()) {
      return true;
    }
  }
  return run_ends();
}

bool is_learnable_correction(std::string_view heard, std::string_view corrected) {
  const std::string_view a = text::trim(heard);
  const std::string_view b = text::trim(corrected);
  if (a.empty() || b.empty()) return false;
  if (a == b) return false;
  if (!is_short_phrase(a) || !is_short_phrase(b)) return false;
  if (contains_number(a) || contains_number(b)) return false;
  if (contains_negation(a) || contains_negation(b)) return false;
  if (text_looks_sensitive(a) || text_looks_sensitive(b)) return false;
  return true;
}

bool is_term_candidate(std::string_view s) {
  const std::size_t n = text::count_chars(s);
  if (n < 2 || n > 16) return false;
  if (text_looks_sensitive(s)) return false;
  const std::u32string chars = text::to_u32(s);
  for (char32_t c : chars)
    if (text::is_numeric(c)) return false;
  const auto words = space_words(s);
  if (in_words("ENGLISH_NUMBER_WORDS", text::ascii_lower(words.front()))) return false;
  for (std::string_view c : {"或", "还是", "以及", " 和 "})
    if (s.find(c) != std::string_view::npos) return false;
  for (auto w : words) {
    const std::string lw = text::ascii_lower(w);
    if (lw == "or" || lw == "and" || lw == "versus") return false;
  }
  // An amount such as 三块五 or 大约两万元.
  std::string_view rest = s;
  for (const auto& p : gate_table("APPROXIMATION_PREFIXES")) {
    if (starts_with(rest, p)) {
      rest = rest.substr(p.size());
      break;
    }
  }
  const std::u32string r = text::to_u32(rest);
  const bool has_numeral = std::any_of(r.begin(), r.end(), [](char32_t c) { return in(chinese_numerals(), c); });
  if (has_numeral && std::all_of(r.begin(), r.end(), [](char32_t c) {
        return c == U' ' || in(chinese_numerals(), c) || in(amount_units(), c);
      }))
    return false;
  // Letters with single separators between them.
  auto is_separator = [](char32_t c) {
    return c == U' ' || c == U'\'' || c == U'-' || c == U'\u00B7' || c == U'\u2019' || c == U'\u30FB';
  };
  auto is_letter = [](char32_t c) { return is_ascii_letter(c) || text::is_alphabetic(c); };
  bool previous_separator = true;  // the text must begin with a letter
  for (char32_t c : chars) {
    if (is_letter(c)) {
      previous_separator = false;
    } else if (is_separator(c)) {
      if (previous_separator) return false;
      previous_separator = true;
    } else {
      return false;
    }
  }
  return !previous_separator;
}

}  // namespace pelzan::memory
