#include "dictionary/matcher.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "text/text.hpp"

namespace pelzan::dictionary {

namespace {

constexpr float kPhoneticWeight = 0.3f;

bool all_ascii_letters(std::u32string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::optional<std::array<char, 4>> code_of(std::u32string_view lowered) {
  if (!all_ascii_letters(lowered)) return std::nullopt;
  return soundex_code(lowered);
}

std::string code_key(const std::array<char, 4>& c) { return std::string(c.data(), 4); }

template <class Qualifies>
std::size_t tolerance(std::size_t m, float start, Qualifies&& qualifies) {
  std::size_t k = 0;
  if (std::isfinite(start) && start > 0) k = start >= static_cast<float>(m) ? m : static_cast<std::size_t>(std::floor(start));
  k = std::min(k, m);
  while (k < m && qualifies(k + 1)) ++k;
  while (k > 0 && !qualifies(k)) --k;
  return k;
}

struct Match {
  std::size_t entry;
  bool exact;
};

// The lookup of one span. `window_phonetic` confines the phonetic stage to the span's length
// window (runs of several tokens).
std::optional<Match> lookup(const DictionaryMatcher& m, std::string_view span, bool window_phonetic) {
  if (m.terms.empty() || m.threshold < 0) return std::nullopt;
  const std::string lowered = text::lower(span);
  if (auto it = m.exact_index.find(lowered); it != m.exact_index.end()) return Match{it->second, true};
  const float t = m.threshold;
  if (t == 0) return std::nullopt;
  const std::u32string chars = text::to_u32(lowered);
  const std::size_t n = chars.size();
  const auto code = code_of(chars);
  const std::uint64_t span_mask = character_mask(chars);
  // Every character of one text absent from the other needs an edit of its own, so the number
  // of such distinct characters bounds the distance from below.
  auto beyond = [&](const MatcherTerm& term, std::size_t k) {
    return static_cast<std::size_t>(std::popcount(span_mask & ~term.char_mask)) > k ||
           static_cast<std::size_t>(std::popcount(term.char_mask & ~span_mask)) > k;
  };

  std::size_t lower = m.min_length, upper = m.max_length;
  if (t < 1.0f) {
    const float keep = 1.0f - t;
    const long lo = static_cast<long>(std::floor(keep * static_cast<float>(n))) - 1;
    lower = std::max<std::size_t>(lo < 0 ? 0 : static_cast<std::size_t>(lo), m.min_length);
    const double up = std::ceil(static_cast<float>(n) / keep) + 1.0;
    upper = up >= static_cast<double>(m.max_length) ? m.max_length : static_cast<std::size_t>(up);
  }

  float best_score = std::numeric_limits<float>::infinity();
  std::size_t best_position = std::numeric_limits<std::size_t>::max();
  auto offer = [&](float score, const MatcherTerm& term) {
    if (score < best_score || (score == best_score && term.position < best_position)) {
      best_score = score;
      best_position = term.position;
    }
  };
  auto differ = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };

  if (lower <= upper) {
    for (std::size_t len = lower; len <= upper; ++len) {
      const std::size_t mm = std::max(len, n);
      if (mm == 0) continue;
      const std::size_t k = plain_tolerance(mm, t);
      if (k == 0 || differ(len, n) > k) continue;
      auto list = m.length_index.find(len);
      if (list == m.length_index.end()) continue;
      for (std::size_t pos : list->second) {
        const MatcherTerm& term = m.terms[pos];
        if (code && term.code && *code == *term.code) continue;  // judged by the phonetic stage
        if (beyond(term, k)) continue;
        auto d = bounded_edit_distance(chars, term.characters, k);
        if (!d) continue;
        const float score = static_cast<float>(*d) / static_cast<float>(mm);
        if (score <= t) offer(score, term);
      }
    }
  }
  if (code) {
    if (auto list = m.phonetic_index.find(code_key(*code)); list != m.phonetic_index.end()) {
      for (std::size_t pos : list->second) {
        const MatcherTerm& term = m.terms[pos];
        const std::size_t len = term.characters.size();
        if (window_phonetic && (len < lower || len > upper)) continue;
        const std::size_t mm = std::max(len, n);
        const std::size_t k = phonetic_tolerance(mm, t);
        if (k == 0 || differ(len, n) > k || beyond(term, k)) continue;
        auto d = bounded_edit_distance(chars, term.characters, k);
        if (!d) continue;
        const float score = (static_cast<float>(*d) / static_cast<float>(mm)) * kPhoneticWeight;
        if (score <= t) offer(score, term);
      }
    }
  }
  if (best_position == std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return Match{m.terms[best_position].entry_index, false};
}

}  // namespace

std::uint64_t character_mask(std::u32string_view chars) {
  std::uint64_t m = 0;
  for (char32_t c : chars) m |= std::uint64_t{1} << (c % 64);
  return m;
}

std::size_t plain_tolerance(std::size_t m, float threshold) {
  return tolerance(m, threshold * static_cast<float>(m), [&](std::size_t k) {
    return static_cast<float>(k) / static_cast<float>(m) <= threshold;
  });
}

std::size_t phonetic_tolerance(std::size_t m, float threshold) {
  return tolerance(m, (threshold / kPhoneticWeight) * static_cast<float>(m), [&](std::size_t k) {
    return (static_cast<float>(k) / static_cast<float>(m)) * kPhoneticWeight <= threshold;
  });
}

std::array<char, 4> soundex_code(std::u32string_view letters) {
  auto digit = [](char32_t c) -> char {
    switch (c) {
      case 'b': case 'f': case 'p': case 'v': return '1';
      case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
      case 'd': case 't': return '3';
      case 'l': return '4';
      case 'm': case 'n': return '5';
      case 'r': return '6';
      default: return 0;
    }
  };
  auto is_vowel = [](char32_t c) {
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
  };
  std::array<char, 4> code{'0', '0', '0', '0'};
  if (letters.empty()) return code;
  char32_t first = letters.front();
  if (first >= 'a' && first <= 'z') first = first - 'a' + 'A';
  code[0] = static_cast<char>(first);
  char previous = digit(letters.front() | 0x20);
  std::size_t at = 1;
  for (std::size_t i = 1; i < letters.size() && at < 4; ++i) {
    const char32_t c = letters[i] | 0x20;
    if (c == 'h' || c == 'w') continue;
    if (is_vowel(c)) {
      previous = 0;
      continue;
    }
    const char d = digit(c);
    if (d == 0 || d == previous) continue;
    code[at++] = d;
    previous = d;
  }
  return code;
}

std::optional<std::size_t> bounded_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t bound) {
  const std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (diff > bound) return std::nullopt;
  if (a.empty() || b.empty()) {
    const std::size_t d = std::max(a.size(), b.size());
    return d <= bound ? std::optional<std::size_t>(d) : std::nullopt;
  }
  const std::u32string_view rows = a.size() >= b.size() ? a : b;
  const std::u32string_view cols = a.size() >= b.size() ? b : a;
  const std::size_t width = cols.size() + 1;
  std::array<std::size_t, 33> fixed_prev, fixed_cur;  // filled below as far as used
  std::vector<std::size_t> heap_prev, heap_cur;
  std::size_t* prev = fixed_prev.data();
  std::size_t* cur = fixed_cur.data();
  if (width > fixed_prev.size()) {
    heap_prev.resize(width);
    heap_cur.resize(width);
    prev = heap_prev.data();
    cur = heap_cur.data();
  }
  // Only the band of cells within `bound` of the diagonal can hold a value of `bound` or less;
  // every other cell is held at bound + 1. Values up to the bound are exact.
  const std::size_t cap = bound + 1;
  for (std::size_t j = 0; j < width; ++j) prev[j] = std::min(j, cap);
  for (std::size_t r = 1; r <= rows.size(); ++r) {
    const std::size_t lo = r > bound ? r - bound : 1;
    const std::size_t hi = std::min(width - 1, r + bound);
    cur[0] = std::min(r, cap);
    if (lo > 1) cur[lo - 1] = cap;
    std::size_t least = cur[0];
    const char32_t rc = rows[r - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::size_t diag = prev[j - 1] + (rc == cols[j - 1] ? 0 : 1);
      const std::size_t v = std::min({diag, prev[j] + 1, cur[j - 1] + 1, cap});
      cur[j] = v;
      least = std::min(least, v);
    }
    if (hi + 1 < width) cur[hi + 1] = cap;
    if (least > bound) return std::nullopt;
    std::swap(prev, cur);
  }
  const std::size_t d = prev[width - 1];
  return d <= bound ? std::optional<std::size_t>(d) : std::nullopt;
}

void add_matcher_term(DictionaryMatcher& m, std::size_t entry_index, std::string_view text) {
  std::string lowered = text::lower(text);
  std::u32string chars = text::to_u32(lowered);
  m.exact_index.try_emplace(std::move(lowered), entry_index);
  const std::size_t len = chars.size();
  m.min_length = std::min(m.min_length, len);
  m.max_length = std::max(m.max_length, len);
  MatcherTerm term;
  term.code = code_of(chars);
  term.char_mask = character_mask(chars);
  term.characters = std::move(chars);
  term.entry_index = entry_index;
  term.position = m.terms.size();
  m.length_index[len].push_back(term.position);
  if (term.code) m.phonetic_index[code_key(*term.code)].push_back(term.position);
  m.terms.push_back(std::move(term));
}

DictionaryMatcher build_dictionary_matcher(const std::vector<DictionaryEntry>& entries, float threshold) {
  DictionaryMatcher m;
  m.entries = entries;
  m.exact_index.reserve(entries.size());
  m.terms.reserve(entries.size());
  m.min_length = std::numeric_limits<std::size_t>::max();
  m.max_length = 0;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    add_matcher_term(m, i, m.entries[i].word);
    for (const auto& alias : m.entries[i].aliases) add_matcher_term(m, i, alias);
  }
  if (m.terms.empty()) m.min_length = 0;
  m.threshold = threshold;
  return m;
}

std::optional<std::string> find_dictionary_match(const DictionaryMatcher& matcher, std::string_view span) {
  auto r = lookup(matcher, span, false);
  if (!r) return std::nullopt;
  return matcher.entries[r->entry].word;
}

std::string apply_heard_case(std::string_view heard, std::string_view replacement) {
  bool all_upper = true;
  for (std::size_t i = 0; i < heard.size() && all_upper;) all_upper = text::is_uppercase(text::next_char(heard, i));
  if (all_upper) return text::upper(replacement);
  std::size_t i = 0;
  if (text::is_uppercase(text::next_char(heard, i))) {
    if (replacement.empty()) return {};
    std::size_t j = 0;
    const char32_t first = text::next_char(replacement, j);
    std::string one;
    text::append_char(one, first);
    const std::string raised = text::upper(one);
    std::size_t k = 0;
    std::string out;
    if (!raised.empty()) text::append_char(out, text::next_char(raised, k));
    out.append(replacement.substr(j));
    return out;
  }
  return text::lower(replacement);
}

PunctuationSplit split_punctuation(std::string_view token) {
  auto alnum = [](char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); };
  std::size_t begin = 0;
  while (begin < token.size()) {
    std::size_t j = begin;
    if (alnum(text::next_char(token, j))) break;
    begin = j;
  }
  if (begin == token.size()) return {token, {}, {}};
  std::size_t end = begin, i = begin;
  while (i < token.size()) {
    if (alnum(text::next_char(token, i))) end = i;
  }
  return {token.substr(0, begin), token.substr(begin, end - begin), token.substr(end)};
}

std::string correct_text_with_dictionary(const DictionaryMatcher& matcher, std::string_view text_in) {
  const auto tokens = text::split_white_space(text_in);
  std::vector<std::string> out;
  out.reserve(tokens.size());
  std::string joined;
  for (std::size_t j = 0; j < tokens.size();) {
    bool matched = false;
    for (std::size_t size = 4; size >= 2 && !matched; --size) {
      if (j + size > tokens.size()) continue;
      joined.clear();
      for (std::size_t k = j; k < j + size; ++k) joined.append(tokens[k]);
      // A run of several words is replaced on an exact match, or by a term whose length lies
      // within the run's length window, so that words heard correctly beside it stay.
      if (auto r = lookup(matcher, joined, true)) {
        out.push_back(apply_heard_case(tokens[j], matcher.entries[r->entry].word));
        j += size;
        matched = true;
      }
    }
    if (matched) continue;
    const std::string_view token = tokens[j];
    const PunctuationSplit parts = split_punctuation(token);
    if (auto r = lookup(matcher, token, false)) {
      // A close (not exact) match of the whole token keeps the token's punctuation: the core
      // decides below.
      if (r->exact || (parts.prefix.empty() && parts.suffix.empty())) {
        out.push_back(apply_heard_case(token, matcher.entries[r->entry].word));
        ++j;
        continue;
      }
    }
    std::optional<Match> core;
    if (!parts.core.empty()) core = lookup(matcher, parts.core, false);
    if (core) {
      std::string piece(parts.prefix);
      piece += apply_heard_case(parts.core, matcher.entries[core->entry].word);
      piece.append(parts.suffix);
      out.push_back(std::move(piece));
    } else {
      out.emplace_back(token);
    }
    ++j;
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += ' ';
    result += out[i];
  }
  return result;
}

}  // namespace pelzan::dictionary
