#include <spdlog/spdlog.h>
#include <algorithm>
#include <utf8proc.h>

#include "config/log_settings.hpp"
#include "history/internal.hpp"

namespace pelzan::history::detail {

spdlog::logger& history_log() {
  static const auto logger = config::log_target("pelzan::history");
  return *logger;
}

spdlog::logger& history_audio_log() {
  static const auto logger = config::log_target("pelzan::history_audio");
  return *logger;
}

std::int64_t unix_millis(core::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

namespace {

// Decodes one code point at `i`; answers its length, or 0 for a byte that starts no valid
// sequence.
std::size_t decode(std::string_view s, std::size_t i, utf8proc_int32_t& cp) {
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_unicode_space(utf8proc_int32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    utf8proc_int32_t cp = 0;
    const std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = begin;  // one past the last code point that is not white space
  for (std::size_t i = begin; i < text.size();) {
    utf8proc_int32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      n = 1;
      end = i + 1;
    } else if (!is_unicode_space(cp)) {
      end = i + n;
    }
    i += n;
  }
  return text.substr(begin, end - begin);
}

void fold_case(std::string_view text, std::string& out) {
  out.resize(text.size() + 8);
  std::size_t w = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out[w++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    // CJK ideographs, kana and Hangul (U+3000..U+9FFF, U+AC00..U+DFFF) have no case: their
    // three bytes are copied without decoding.
    if (i + 2 < n && ((c >= 0xE3 && c <= 0xE9) || (c == 0xEA && p[i + 1] >= 0xB0) || (c >= 0xEB && c <= 0xED))) {
      if (w + 3 > out.size()) out.resize(out.size() * 2 + 8);
      out[w++] = static_cast<char>(p[i]);
      out[w++] = static_cast<char>(p[i + 1]);
      out[w++] = static_cast<char>(p[i + 2]);
      i += 3;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      if (w + 1 > out.size()) out.resize(out.size() * 2 + 8);
      out[w++] = static_cast<char>(c);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto enc = static_cast<std::size_t>(utf8proc_encode_char(utf8proc_tolower(cp), buf));
    if (w + enc > out.size()) out.resize(out.size() * 2 + 8);
    for (std::size_t k = 0; k < enc; ++k) out[w++] = static_cast<char>(buf[k]);
    i += len;
  }
  out.resize(w);
}

namespace {

// True when no character of `s` has a case: lower-casing changes none of them, and none is
// the lower-case form of another character.
bool caseless(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    const auto category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
        utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp)
      return false;
    i += n;
  }
  return true;
}

std::string folded(std::string_view query) {
  std::string out;
  fold_case(trim_unicode_space(query), out);
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::size_t FoldedNeedle::AsciiFoldHash::operator()(char c) const { return static_cast<unsigned char>(ascii_lower(c)); }
bool FoldedNeedle::AsciiFoldEqual::operator()(char a, char b) const { return ascii_lower(a) == ascii_lower(b); }

FoldedNeedle::FoldedNeedle(std::string_view query)
    : needle_(folded(query)),
      caseless_(caseless(needle_)),
      ascii_(all_ascii(needle_)),
      searcher_(needle_.cbegin(), needle_.cend()),
      ascii_searcher_(needle_.cbegin(), needle_.cend()) {}

bool FoldedNeedle::found_in(std::string_view haystack) {
  if (needle_.empty()) return true;
  if (caseless_) return std::search(haystack.begin(), haystack.end(), searcher_) != haystack.end();
  if (ascii_) {
    if (std::search(haystack.begin(), haystack.end(), ascii_searcher_) != haystack.end()) return true;
    // Only U+0130 (C4 B0) and U+212A (E2 84 AA) lower-case into ASCII.
    if (haystack.find("\xC4\xB0") == std::string_view::npos && haystack.find("\xE2\x84\xAA") == std::string_view::npos)
      return false;
  }
  fold_case(haystack, folded_);
  return std::search(folded_.cbegin(), folded_.cend(), searcher_) != folded_.cend();
}

}  // namespace pelzan::history::detail
