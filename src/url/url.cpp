#include "url/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "text/text.hpp"

namespace pelzan::url {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A host name in lower case, character by character and without regard to the letters around
// it, as the WHATWG URL rules map a domain's characters before they turn it into ASCII: "Ö" is
// "ö", every "Σ" is "σ" (no final form), "İ" is "i" with a dot above (U+0069 U+0307). Only
// valid UTF-8 comes here.
std::string host_lower(std::string_view host) {
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return text::ascii_lower(host);
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size();) {
    const char32_t c = text::next_char(host, i);
    if (c == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    text::append_char(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + "://";
  if (user) {
    out += *user;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

std::expected<Url, std::string> from_handle(CURLU* u) {
  Url out;
  out.scheme = text::ascii_lower(url_part(u, CURLUPART_SCHEME).value_or(""));
  if (out.scheme.empty()) return std::unexpected("Bad scheme");
  out.user = url_part(u, CURLUPART_USER);
  out.password = url_part(u, CURLUPART_PASSWORD);
  // libcurl gives the host with its percent escapes read and its bytes as they came: bytes that
  // are no UTF-8 text ("h%ff") name no host a resolver or a browser can read.
  const std::string host = url_part(u, CURLUPART_HOST).value_or("");
  if (!text::is_valid_utf8(host)) return std::unexpected("Bad hostname");
  out.host = host_lower(host);
  // libcurl reads the host's percent escapes once: a "%" left after them ("h%5%43" is "h%5c")
  // would be read again as an escape from the written form, and a browser refuses it.
  if (out.host.find('%') != std::string::npos) return std::unexpected("Bad hostname");
  if (auto port = url_part(u, CURLUPART_PORT)) {
    unsigned long value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return std::unexpected("Port number was not a decimal number between 0 and 65535");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return std::unexpected("Port number was not a decimal number between 0 and 65535");
    }
    if (default_port(out.scheme) != static_cast<std::uint16_t>(value)) out.port = static_cast<std::uint16_t>(value);
  }
  out.path = url_part(u, CURLUPART_PATH).value_or("");
  if (out.path.empty() && !out.host.empty()) out.path = "/";
  out.query = url_part(u, CURLUPART_QUERY);
  out.fragment = url_part(u, CURLUPART_FRAGMENT);
  return out;
}

}  // namespace

std::expected<Url, std::string> parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected("Bad URL");
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::unexpected("Out of memory");
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  // libcurl guesses a scheme only when asked to; without "scheme://" it refuses, which is
  // the rule here as well.
  return from_handle(u.get());
}

std::expected<Url, std::string> resolve(const Url& base, std::string_view reference) {
  if (reference.find('\0') != std::string_view::npos) return std::unexpected("Bad URL");
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::unexpected("Out of memory");
  const std::string base_text = base.serialize();
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  const std::string owned(reference);
  rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  return from_handle(u.get());
}

bool is_loopback_host(std::string_view raw) {
  const std::string host = text::ascii_lower(raw);
  if (host == "localhost" || host == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The host as a browser reads the authority's host text, or the reason it is refused. A name
// is lower-cased; a host a browser reads as a number (its last label is digits, or 0x and hex
// digits) is accepted only as four decimal numbers without leading zeros, the one form every
// reader takes for the same address.
std::expected<std::string, std::string> browser_host(std::string_view host) {
  if (host.empty()) return std::unexpected("the address names no host");
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::unexpected("the address has a malformed IPv6 host");
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::unexpected("the address has a malformed IPv6 host");
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  for (char c : host) {
    if (std::string_view("<>^|[]").find(c) != std::string_view::npos)
      return std::unexpected("the address's host holds a character a browser refuses");
  }
  std::string lowered = text::ascii_lower(host);
  std::string_view labels = lowered;
  if (labels.size() > 1 && labels.back() == '.') labels.remove_suffix(1);
  const std::string_view last = labels.substr(labels.rfind('.') == std::string_view::npos ? 0 : labels.rfind('.') + 1);
  const bool hex = last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
                   last.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
  const bool decimal = !last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit);
  if (!hex && !decimal) return lowered;
  // A number: only the dotted form with four decimal parts, as written.
  int parts = 0;
  std::size_t at = 0;
  while (at <= lowered.size()) {
    std::size_t end = lowered.find('.', at);
    if (end == std::string::npos) end = lowered.size();
    const std::string_view part = std::string_view(lowered).substr(at, end - at);
    const bool plain = !part.empty() && part.size() <= 3 && std::all_of(part.begin(), part.end(), is_ascii_digit) &&
                       (part.size() == 1 || part[0] != '0') && std::stoi(std::string(part)) <= 255;
    if (!plain) return std::unexpected("the address writes its IP address in a form browsers read differently");
    ++parts;
    at = end + 1;
  }
  if (parts != 4) return std::unexpected("the address writes its IP address in a form browsers read differently");
  return lowered;
}

}  // namespace

std::expected<Url, std::string> parse_address(std::string_view text) {
  // Browsers drop leading and trailing blanks and controls and remove tabs and line breaks
  // anywhere; libcurl does not. Such text is refused rather than read two ways.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::unexpected("the address holds white space or a control character");
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("Bad scheme");
  const std::string scheme = text::ascii_lower(text.substr(0, colon));
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z') ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) {
    return std::unexpected("Bad scheme");
  }
  std::string_view rest = text.substr(colon + 1);
  // A browser reads "http:host", "http:/host" and "http:\\host" as "http://host".
  if (!rest.starts_with("//")) return std::unexpected("the address must start with " + scheme + "://");
  rest.remove_prefix(2);
  // For http and https a browser takes a backslash for "/": the host would end there for it,
  // and not for libcurl.
  const std::string_view before_query = rest.substr(0, rest.find_first_of("?#"));
  if (before_query.find('\\') != std::string_view::npos) return std::unexpected("the address holds a backslash");
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::unexpected("the address holds user information");
  if (authority.find('%') != std::string_view::npos)
    return std::unexpected("the address's host holds percent-encoded characters");
  for (unsigned char c : authority) {
    if (c >= 0x80) return std::unexpected("the address's host holds characters other than ASCII");
  }
  // Host and port: the port follows the first ":" outside an IPv6 host's brackets.
  std::string_view host = authority;
  std::string_view port;
  const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (authority.starts_with('[') && host_end == std::string_view::npos)
    return std::unexpected("the address has a malformed IPv6 host");
  const std::size_t port_colon = authority.starts_with('[') ? host_end + 1 : host_end;
  if (port_colon != std::string_view::npos && port_colon < authority.size()) {
    if (authority[port_colon] != ':') return std::unexpected("the address has a malformed IPv6 host");
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), is_ascii_digit) || port.size() > 5 ||
      (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return std::unexpected("Port number was not a decimal number between 0 and 65535");
  }
  auto expected_host = browser_host(host);
  if (!expected_host) return std::unexpected(expected_host.error());

  // libcurl, which sends the requests, must read the same scheme, host and port.
  auto parsed = parse(text);
  if (!parsed) return parsed;
  std::optional<std::uint16_t> expected_port = default_port(scheme);
  if (!port.empty()) expected_port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
  if (parsed->scheme != scheme || parsed->user || parsed->password || parsed->effective_port() != expected_port) {
    return std::unexpected("the address reads differently to a browser");
  }
  std::string curl_host = parsed->host;
  if (curl_host.starts_with('[')) {
    auto normal = browser_host(curl_host);
    if (!normal) return std::unexpected("the address reads differently to a browser");
    curl_host = *normal;
  }
  if (curl_host != *expected_host) return std::unexpected("the address reads differently to a browser");
  return parsed;
}

bool is_secure_or_loopback(const Url& u) {
  // The normalised text goes through the same reading, so user information or a host that
  // reads two ways is refused here as well.
  if (u.user || u.password || u.host.empty()) return false;
  if (!parse_address(u.serialize())) return false;
  if (u.scheme == "https") return true;
  return u.scheme == "http" && is_loopback_host(u.host);
}

bool is_secure_or_loopback(std::string_view text) {
  auto parsed = parse_address(text);
  return parsed && is_secure_or_loopback(*parsed);
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(pair), std::string());
      } else {
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      }
    }
    at = end + 1;
  }
  return out;
}

std::optional<std::string> query_param(const Url& u, std::string_view name) {
  if (!u.query) return std::nullopt;
  for (auto& [key, value] : query_pairs(*u.query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::string form_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace pelzan::url
