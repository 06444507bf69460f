#include "framework/asset.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "log.hpp"

namespace pelzan::framework {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::optional<ResolvedAsset> resolve_asset_request(const AssetSource& assets, std::string_view request_path) {
  std::string_view p = request_path;
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                               std::string("/index.html")};
  for (const auto& c : candidates) {
    if (auto bytes = assets.get(c)) return ResolvedAsset{c, std::move(*bytes), mime_type_for(c)};
    detail::log().debug("[framework] asset {} not found", c);
  }
  return std::nullopt;
}

std::string mime_type_for(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},         {"htm", "text/html"},           {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"css", "text/css"},            {"json", "application/json"},
      {"map", "application/json"},   {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},           {"svg", "image/svg+xml"},
      {"webp", "image/webp"},        {"ico", "image/x-icon"},        {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},            {"otf", "font/otf"},
      {"wasm", "application/wasm"},  {"txt", "text/plain"},          {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  }};
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "application/octet-stream";
}

}  // namespace pelzan::framework
