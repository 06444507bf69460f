// URLs: one parser and one normalisation for every module that reads an address from a
// setting, a peer or a document. A parsed URL has its scheme and host in lower case, no port
// when the port is the scheme's default, "/" for an empty path of a URL with a host, and an
// IPv6 host in brackets. Serialising gives the normalised text.
//
// parse_address reads an address that decides where a secret, a login or the browser goes
// the way a browser reads it (the WHATWG URL rules), and refuses what a browser and libcurl
// would read as different places. is_secure_or_loopback is the rule for such an address
// (a token, a code, a password, a sign-in or billing page): https, or http on a loopback host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelzan::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;                  // UTF-8, lower case; IPv6 in brackets; empty for none
  std::optional<std::uint16_t> port;  // only when given and not the scheme's default
  std::string path;                  // percent-encoded as received, dot segments resolved
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The port in use: the explicit one, else the scheme's default.
  std::optional<std::uint16_t> effective_port() const;
  // The normalised text: scheme "://" [user [":" password] "@"] host [":" port] path
  // ["?" query] ["#" fragment].
  std::string serialize() const;
  // scheme "://" host [":" port], without user, path, query and fragment.
  std::string origin() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL; the error is the parser's own text ("Bad scheme", "Bad hostname",
// …). Any scheme is accepted; a URL without "scheme://" is refused, and so is a host that holds
// "%" or is not UTF-8 once its percent escapes are read. A host is lower-cased character by
// character, non-ASCII letters too ("HÖST" is "höst"); it is not turned into ASCII (no IDNA,
// no punycode). What it accepts it accepts again once serialised, as the same URL.
std::expected<Url, std::string> parse(std::string_view text);

// An address that decides where a secret, a login or the browser goes: "scheme://" and an
// authority without user information, backslash, "%", white space, control or non-ASCII
// characters; a host a browser reads as an IP address written as four decimal numbers (or an
// IPv6 address in brackets); and the scheme, host and port that libcurl reads are those a
// browser reads. The error says what was refused, or is the parser's own text.
std::expected<Url, std::string> parse_address(std::string_view text);

// `reference` (absolute, or relative: "/path", "sub/x", "?q", "//host/p") resolved against
// `base`, as RFC 3986 resolves it; the error is the parser's own text.
std::expected<Url, std::string> resolve(const Url& base, std::string_view reference);

// The default port of a scheme: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// "localhost" (with or without a final dot), an IPv4 address in 127.0.0.0/8, or [::1].
bool is_loopback_host(std::string_view host);

// https with a host, or http on a loopback host, of an address parse_address accepts. Check
// the text as it came: a parsed Url is judged on its normalised text, which may hide how a
// browser would have read the original.
bool is_secure_or_loopback(std::string_view url);
bool is_secure_or_loopback(const Url& url);

// The name and value pairs of a query ("a=1&b=x+y"), decoded as form data: "+" is a space
// and percent escapes are decoded (an invalid escape stays as it is). A pair without "="
// has an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);
// The value of the first pair named `name` exactly, or nothing.
std::optional<std::string> query_param(const Url& url, std::string_view name);

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a space as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);

}  // namespace pelzan::url
