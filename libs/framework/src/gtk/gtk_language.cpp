// The pages' language from the process's locale. WebKitGTK derives navigator.language from the
// locale itself and hands a page "C" for C.UTF-8, which is no language tag; the web context is
// given this tag instead.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "framework/gtk.hpp"

namespace pelzan::framework {

namespace {

constexpr const char* kCLocaleLanguage = "en-US";

bool ascii_letters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A locale modifier as the part of a language tag it stands for: a script or a variant.
struct Modifier {
  std::string_view script;
  std::string_view variant;
};

Modifier modifier_of(std::string_view modifier) {
  const std::string m = lower(modifier);
  if (m == "latin") return {"Latn", {}};
  if (m == "cyrillic") return {"Cyrl", {}};
  if (m == "devanagari") return {"Deva", {}};
  if (m == "arabic") return {"Arab", {}};
  if (m == "valencia") return {{}, "valencia"};
  return {};  // euro, saaho, iqtelif, …: nothing a tag carries
}

// language[_territory][.codeset][@modifier] as a tag; nothing for C, POSIX and non-names.
std::optional<std::string> tag_of(std::string_view locale) {
  std::string_view modifier;
  if (auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view territory;
  if (auto us = locale.find('_'); us != std::string_view::npos) {
    territory = locale.substr(us + 1);
    locale = locale.substr(0, us);
  }
  const std::string language = lower(locale);
  if (language == "c" || language == "posix") return std::nullopt;
  if (language.size() < 2 || language.size() > 3 || !ascii_letters(language)) return std::nullopt;
  const bool region_ok = territory.empty() || (territory.size() == 2 && ascii_letters(territory)) ||
                         (territory.size() == 3 && ascii_digits(territory));
  if (!region_ok) return std::nullopt;
  const Modifier m = modifier_of(modifier);
  std::string tag = language;
  if (!m.script.empty()) tag += "-" + std::string(m.script);
  if (!territory.empty()) tag += "-" + upper(territory);
  if (!m.variant.empty()) tag += "-" + std::string(m.variant);
  return tag;
}

}  // namespace

std::string page_language(const char* lc_all, const char* lc_messages, const char* lang) {
  for (const char* value : {lc_all, lc_messages, lang}) {
    if (!value || !*value) continue;
    return tag_of(value).value_or(kCLocaleLanguage);
  }
  return kCLocaleLanguage;
}

std::string page_language_of_environment() {
  return page_language(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace pelzan::framework
