#include "context/app_context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelzan::context {

namespace {

constexpr std::string_view kProductName = "Pelzan";
constexpr std::string_view kExecutableName = "pelzan";
constexpr std::string_view kVersion = "0.2.55";
constexpr std::string_view kDevUrl = "http://localhost:1421";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kUrlScheme = "pelzan";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view whole) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit) || (part.size() > 1 && part[0] == '0'))
    return std::unexpected(fmt::format("invalid version `{}`", whole));
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || ptr != part.data() + part.size())
    return std::unexpected(fmt::format("invalid version `{}`", whole));
  return v;
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::expected<SemanticVersion, std::string> parse_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::unexpected(fmt::format("invalid version `{}`", text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::unexpected(fmt::format("invalid version `{}`", text));
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected(fmt::format("invalid version `{}`", text));
  auto major = parse_number(core.substr(0, d1), text);
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = parse_number(core.substr(d2 + 1), text);
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto bad = [&](std::string_view why) { return std::unexpected(fmt::format("invalid URL `{}`: {}", text, why)); };
  Url url;
  url.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_alpha(text[0])) return bad("no scheme");
  for (char c : text.substr(0, sep)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return bad("no scheme");
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return bad("user information is not accepted");
  auto colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return bad("bad port");
    url.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return bad("no host");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '%') return bad("bad host");
  url.host = std::string(host);
  return url;
}

void PluginSettings::set(std::string name, std::string json_text) {
  for (auto& [n, v] : entries_)
    if (n == name) {
      v = std::move(json_text);
      return;
    }
  entries_.emplace_back(std::move(name), std::move(json_text));
}

std::optional<std::string_view> PluginSettings::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::string PluginSettings::to_json_text() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ",";
    out += nlohmann::json(entries_[i].first).dump() + ":" + entries_[i].second;
  }
  return out + "}";
}

std::expected<std::string, std::string> updater_pubkey(const PluginSettings& settings) {
  const std::string missing = "updater pubkey missing from config";
  auto text = settings.get("updater");
  if (!text) return std::unexpected(missing);
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(missing);
  auto it = value.find("pubkey");
  if (it == value.end() || !it->is_string()) return std::unexpected(missing);
  return it->get<std::string>();
}

Icon default_window_icon() {
  constexpr std::uint32_t n = 16;
  constexpr double half = 7.0;    // the square covers pixels 1..14 …
  constexpr double radius = 4.0;  // … with rounded corners
  constexpr double soft = 1.5;    // width of the fading edge in pixels
  Icon icon{n, n, std::vector<std::uint8_t>(n * n * 4)};
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      double px = std::abs(x + 0.5 - n / 2.0) - (half - radius);
      double py = std::abs(y + 0.5 - n / 2.0) - (half - radius);
      double outside = std::hypot(std::max(px, 0.0), std::max(py, 0.0)) + std::min(std::max(px, py), 0.0) - radius;
      double alpha = std::clamp(0.5 - outside / soft, 0.0, 1.0);
      std::uint8_t* p = &icon.rgba[(y * n + x) * 4];
      // A violet that lightens towards the top.
      p[0] = static_cast<std::uint8_t>(0x6d + (n - y) * 2);
      p[1] = static_cast<std::uint8_t>(0x5b + (n - y) * 2);
      p[2] = 0xf2;
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255.0));
    }
  }
  return icon;
}

std::expected<AppContext, std::string> build_app_context(AssetStore assets, const BuildSettings& settings,
                                                         std::string_view access_document) {
  AppContext ctx;
  // 1. Identity.
  ctx.product_name = std::string(kProductName);
  ctx.executable_name = std::string(kExecutableName);
  ctx.identifier = settings.identifier;
  // 2. The development server.
  auto dev = parse_url(kDevUrl);
  if (!dev) return std::unexpected("development URL: " + dev.error());
  ctx.dev_url = std::move(*dev);
  // 3. Front-end folder and bundle icons.
  ctx.frontend_dist = std::string(kFrontendDist);
  ctx.bundle_icons = {"icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  // 4. Plugin settings: the deep-link scheme, then the updater's endpoint and key.
  {
    nlohmann::ordered_json deep_link;
    deep_link["desktop"]["schemes"] = nlohmann::ordered_json::array({kUrlScheme});
    ctx.plugins.set("deep-link", deep_link.dump());
    nlohmann::ordered_json updater;
    updater["endpoints"] = nlohmann::ordered_json::array({settings.update_endpoint});
    if (!settings.updater_pubkey.empty()) updater["pubkey"] = settings.updater_pubkey;
    ctx.plugins.set("updater", updater.dump());
  }
  // 5. Version.
  auto version = parse_version(kVersion);
  if (!version) return std::unexpected(version.error());
  ctx.version = *version;
  // 6. Package information.
  ctx.package = PackageInfo{std::string(kProductName), *version, "pelzan",
                            "Pelzan - voice input with keyboard-free correction", "pelzan"};
  // 7. Access lists.
  auto access = AccessTable::load(access_document);
  if (!access) return std::unexpected(access.error());
  ctx.access = std::make_shared<const AccessTable>(std::move(*access));
  // 8. Icon and front end.
  ctx.default_window_icon = default_window_icon();
  ctx.assets = std::make_shared<const AssetStore>(std::move(assets));
  return ctx;
}

std::expected<AppContext, std::string> build_app_context(AssetStore assets) {
  return build_app_context(std::move(assets), build_settings(), window_access_document());
}

}  // namespace pelzan::context
