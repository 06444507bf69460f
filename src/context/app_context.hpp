// The application context: the built-in, read-only description of Pelzan that the window
// framework needs before it creates anything (identity and version, the plugin settings of
// the deep-link and updater plugins, package information, the default window icon, the
// window access lists and the embedded front end). Everything in it is compiled into the
// program; nothing is read from disk. It is built once per process (launch.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/access.hpp"
#include "context/asset_store.hpp"

namespace pelzan::context {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, without the '-'
  std::string build;  // build metadata, without the '+'
  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros.
std::expected<SemanticVersion, std::string> parse_version(std::string_view text);

struct Url {
  std::string scheme;  // lower case
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the text has none
  std::string text;  // as given
};

// "scheme://host[:port][/path]" (an absolute URL with an authority).
std::expected<Url, std::string> parse_url(std::string_view text);

// Plugin name → settings as JSON text, in insertion order.
class PluginSettings {
 public:
  void set(std::string name, std::string json_text);
  // The settings of one plugin; nothing for a plugin without settings.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // The whole map as one JSON object text, {"deep-link":{…},"updater":{…}}.
  std::string to_json_text() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The `pubkey` member of the updater plugin's settings: "updater pubkey missing from config"
// when there are no settings, no updater entry, or no `pubkey` text in it.
std::expected<std::string, std::string> updater_pubkey(const PluginSettings& settings);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// width × height pixels, 8-bit RGBA, row by row.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The build settings the context is made of (set when the program is configured).
struct BuildSettings {
  std::string identifier;
  std::string update_endpoint;  // the update URL template
  std::string updater_pubkey;   // Base64 of a minisign public-key file; empty leaves it out
};
const BuildSettings& build_settings();

struct AppContext {
  std::string product_name;
  std::string executable_name;
  std::string identifier;
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PluginSettings plugins;
  SemanticVersion version;
  PackageInfo package;
  std::shared_ptr<const AccessTable> access;
  Icon default_window_icon;
  std::shared_ptr<const AssetStore> assets;
};

// The 16 × 16 default window icon: a rounded square with a soft edge.
Icon default_window_icon();

// Builds the context around the embedded store. An error here is a fault of the built-in
// data (a version or URL that does not parse, a broken access document).
std::expected<AppContext, std::string> build_app_context(AssetStore assets);
// The same with the given settings and access document (tests, and builds that override).
std::expected<AppContext, std::string> build_app_context(AssetStore assets, const BuildSettings& settings,
                                                         std::string_view access_document);

}  // namespace pelzan::context
