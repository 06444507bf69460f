// URLs as libcurl's URL API reads and writes them: one parser for every module that checks or
// compares addresses. The normalised text has the scheme and host in lower case, no default
// port and "/" for an empty path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelzan::config {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string text;  // the normalised URL
};

// An absolute URL with a scheme; nothing when libcurl refuses it (or it holds a NUL byte).
std::optional<ParsedUrl> parse_url(std::string_view text);

// "localhost", an IPv4 address whose first byte is 127, or the IPv6 address ::1 in brackets.
bool is_loopback_host(std::string_view host);

}  // namespace pelzan::config
