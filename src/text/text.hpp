// Shared text helpers: UTF-8 decoding and checks, the Unicode White_Space property (trimming,
// splitting, removal), counts and cuts by Unicode scalar value, ASCII and full Unicode case
// mapping (ICU, root locale), the Alphabetic and numeric properties, extended grapheme
// clusters and the CJK ideograph ranges. Every module that handles user or model text uses
// these rather than its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::text {

// ---- decoding ---------------------------------------------------------------------------------

// Decodes the character at byte `i` and advances `i` past it. An invalid or cut sequence counts
// as one byte and gives U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append_char(std::string& out, char32_t c);
// The scalar values of `s` (invalid bytes as U+FFFD).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// ---- white space ------------------------------------------------------------------------------

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (U+200B is not one).
bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty or only white space.
bool is_blank(std::string_view s);
// The maximal runs of characters that are not white space, in order.
std::vector<std::string_view> split_white_space(std::string_view s);
// `s` without any white-space character.
std::string remove_white_space(std::string_view s);
// The runs of split_white_space joined with one ASCII space (no white space at either end).
std::string collapse_white_space(std::string_view s);

// ---- counts and cuts ----------------------------------------------------------------------------

// Unicode scalar values in `s` (continuation bytes are not counted).
std::size_t count_chars(std::string_view s);
// The first `n` characters of `s` (all of it when shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
// The last `n` characters of `s` (all of it when shorter).
std::string_view last_chars(std::string_view s, std::size_t n);

// ---- case ---------------------------------------------------------------------------------------

// A-Z to a-z (and back); every other byte unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// trim() then ascii_lower().
std::string trim_lower(std::string_view s);
// Equal when ASCII letters are compared without regard to case (other bytes exactly).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Full Unicode case mapping of the whole text in the root locale: final sigma, "İ" to "i̇",
// "ß" to "SS". Invalid UTF-8 is mapped as U+FFFD.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// ---- character properties ----------------------------------------------------------------------

bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
// CJK ideographs: U+4E00..U+9FFF, U+3400..U+4DBF, U+F900..U+FAFF.
bool is_cjk_ideograph(char32_t c);
bool contains_cjk_ideograph(std::string_view s);
// Characters of the scripts written without spaces between words (Han, Hiragana, Katakana,
// Bopomofo, Yi, Thai, Lao, Khmer, Myanmar), and the CJK punctuation and full-width forms
// written among them.
bool is_written_without_spaces(char32_t c);
// General category P (punctuation) or S (symbols: "%", "€", "+").
bool is_punctuation_or_symbol(char32_t c);
// General categories Ps and Pi: an opening bracket or quotation mark.
bool is_opening_punctuation(char32_t c);

// ---- grapheme clusters ----------------------------------------------------------------------------

// The extended grapheme clusters of `s`, in order (a flag or a family emoji is one cluster).
std::vector<std::string_view> graphemes(std::string_view s);
std::size_t count_graphemes(std::string_view s);

}  // namespace pelzan::text
