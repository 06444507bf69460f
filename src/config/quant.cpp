#include "config/quant.hpp"

#include <utf8proc.h>

#include <array>

namespace pelzan::config {

namespace {

constexpr std::array<std::string_view, 15> kTags = {
    "f32",    "f16",    "bf16",   "q8_0",   "q6_k",   "q5_0",   "q4_0",   "q2_k",
    "q5_k_m", "q5_k_s", "q4_k_m", "q4_k_s", "q3_k_m", "q3_k_l", "q3_k_s",
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view model_stem(std::string_view name) {
  for (std::string_view ext : {std::string_view(".gguf"), std::string_view(".bin"), std::string_view(".onnx")}) {
    if (ends_with(name, ext)) return name.substr(0, name.size() - ext.size());
  }
  return name;
}

// The position of the separator nearest to the end of `stem` whose following text (up to
// the end of the stem) is a tag.
std::optional<std::size_t> tag_separator(std::string_view stem) {
  for (std::size_t i = stem.size(); i-- > 0;) {
    if ((stem[i] == '-' || stem[i] == '_') && is_quant_tag(stem.substr(i + 1))) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // ASCII fast path
      char c = static_cast<char>(*p);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: keep the byte
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    if (cp == 0x130) {
      // Capital I with dot above has a two-character lower case: i and the combining dot.
      out += "i\xCC\x87";
    } else {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    p += n;
    left -= n;
  }
  return out;
}

bool is_quant_tag(std::string_view text) {
  if (text.size() > 12) return false;  // no lower-casing makes a longer text a tag
  const std::string lower = unicode_lower(text);
  for (std::string_view tag : kTags) {
    if (lower == tag) return true;
  }
  return false;
}

std::string model_base_id(std::string_view file_name) {
  const std::string_view stem = model_stem(file_name);
  if (auto sep = tag_separator(stem)) return unicode_lower(stem.substr(0, *sep));
  return unicode_lower(stem);
}

std::optional<std::string> quant_from_filename(std::string_view file_name) {
  const std::string_view stem = model_stem(file_name);
  if (auto sep = tag_separator(stem)) return unicode_lower(stem.substr(*sep + 1));
  return std::nullopt;
}

std::optional<std::string> gguf_quant_suffix(std::string_view file_name) {
  std::string_view stem;
  if (ends_with(file_name, ".gguf")) {
    stem = file_name.substr(0, file_name.size() - 5);
  } else if (ends_with(file_name, ".bin")) {
    stem = file_name.substr(0, file_name.size() - 4);
  } else {
    return std::nullopt;
  }
  const auto dash = stem.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view tail = stem.substr(dash + 1);
  if (!is_quant_tag(tail)) return std::nullopt;
  return std::string(tail);
}

}  // namespace pelzan::config
