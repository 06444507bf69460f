// Access lists: every call of a plugin command ("plugin:NAME|cmd") is checked against the
// calling window's grants before it reaches the plugin. The table itself belongs to the
// application; the framework asks the AccessCheck the application installs. The program's
// own commands (names without "plugin:") are never checked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::framework {

// Where the calling page came from: the application's own embedded pages, or anything else.
struct Origin {
  enum class Kind : std::uint8_t { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // the page address as the back end knows it (may be empty for Local)
  static Origin local() { return {}; }
  static Origin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
  bool is_local() const { return kind == Kind::Local; }
};

struct AccessRequest {
  std::string_view command;        // the full name, "plugin:opener|open_url"
  std::string_view window_label;   // known by the back end from the sending webview
  std::string_view webview_label;
  const Origin* origin = nullptr;
};

// One scope entry: a JSON object with one key, kept as that key and its text value
// ({"url": "https://*"} is {"url", "https://*"}; {"path": "$APPDATA/**"} likewise).
struct ScopeEntry {
  std::string key;
  std::string value;
  bool operator==(const ScopeEntry&) const = default;
};

struct Scope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// What an admitted call carries to its plugin: the joined command scopes of its matching
// grants and the plugin-wide scope of the plugin that runs it.
struct AccessGrants {
  std::size_t grants = 0;
  Scope command_scope;
  Scope plugin_scope;
};

// Answers the grants, or a refusal whose text is for logs only (the page always gets
// "Command {name} not allowed by ACL").
using AccessCheck = std::function<std::expected<AccessGrants, std::string>(const AccessRequest&)>;

// Admits every plugin command from local pages (tests, tools). Remote pages are refused.
AccessCheck allow_all_local();
// Refuses every plugin command: what the framework uses when the application installs none.
AccessCheck deny_all();

// A glob of scope entries: '*' matches any run of characters (also none); everything else
// is compared byte for byte.
bool glob_match(std::string_view pattern, std::string_view text);

// The scope decision for a target under one key ("url", "path"): refused when a deny entry of
// either scope matches, admitted when an allow entry of either matches, refused otherwise.
bool scope_admits(const AccessGrants& grants, std::string_view key, std::string_view target);

}  // namespace pelzan::framework
