// What the log says of a navigation off the application's own pages: the address by its scheme
// and host alone, since its path, query and fragment may carry a sign-in code or a token (the
// program's own pelzan:// links do), and what became of it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/gtk.hpp"

namespace pelzan::framework {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The scheme of `uri` in lower case (RFC 3986: a letter, then letters, digits, "+", "-", "."),
// and where the rest begins; nothing when the address has none.
std::optional<std::pair<std::string, std::size_t>> scheme_of(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(uri[0])) return std::nullopt;
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  return std::pair{std::move(scheme), colon + 1};
}

// The longest host a log line shows: a DNS name's.
constexpr std::size_t kHostShown = 253;

}  // namespace

std::string navigation_log_address(std::string_view uri) {
  auto scheme = scheme_of(uri);
  if (!scheme) return "an address without a scheme";
  std::string out = scheme->first + ":";
  std::string_view rest = uri.substr(scheme->second);
  if (!rest.starts_with("//")) return out;  // mailto:, javascript:, data:, … : what follows is the address itself
  out += "//";
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // No user name or password, no port.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    authority = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  std::string host;
  for (char c : authority.substr(0, kHostShown)) {
    // A host as a name or an address; anything else (a control character, an escape) is shown as "?".
    const bool plain = ascii_alpha(c) || ascii_digit(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' ||
                       (c == ':' && authority.starts_with('['));
    host += plain ? ascii_lower(c) : '?';
  }
  return out + host;
}

bool opens_in_system_browser(std::string_view uri) {
  auto scheme = scheme_of(uri);
  if (!scheme) return false;
  const std::string_view s = scheme->first;
  if (s == "mailto") return true;
  return (s == "http" || s == "https") && uri.substr(scheme->second).starts_with("//");
}

std::string refused_navigation_text(std::string_view uri, bool opened) {
  std::string text = "navigation to " + navigation_log_address(uri) + " refused";
  if (opened) text += "; opened in the system browser";
  return text;
}

}  // namespace pelzan::framework
