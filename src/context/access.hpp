// Window access lists: which framework and plugin commands ("plugin:NAME|cmd") each window
// may call, and on which paths and addresses the file and opener plugins may act for it.
//
// The policy is data: one JSON document (window_access.json beside this header, compiled
// into the program) holds the permission manifests and one capability per window label.
// AccessTable::load resolves it into the table that every call is checked against:
//
//   {"manifests": {SOURCE: {"permissions": {ID: PERMISSION, ...}}, ...},
//    "capabilities": {WINDOW_LABEL: [GRANT, ...], ...}}
//
// SOURCE is "core" (only sets), "core:MODULE" (a framework module, wire name
// "plugin:MODULE|cmd") or a plugin name ("keyhook", wire name "plugin:keyhook|cmd").
// PERMISSION is either a set {"permissions": [REF, ...]} or
// {"allow": [cmd, ...], "deny": [cmd, ...], "scope": {"allow": [ENTRY], "deny": [ENTRY]}},
// every member optional. REF is "SOURCE:ID" ("core:window:allow-close"). A GRANT is a REF or
// {"identifier": REF, "allow": [ENTRY], "deny": [ENTRY]} (a scope for just that grant).
// ENTRY is {"path": "$APPDATA/**"} or {"url": "https://*"}.
//
// Resolution: an allow permission's commands get one grant per window of the capability, a
// deny permission's go to the denied map (checked first: deny wins). A scope that comes
// with commands (a permission's own, or a grant's) becomes a numbered command scope of those
// grants; a scope without commands joins its plugin's plugin-wide scope.
//
// The program's own commands (names without "plugin:") carry no permissions and pass from
// every window without consulting the table.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::context {

// The built-in policy document.
std::string_view window_access_document();

struct ScopeEntry {
  std::string key;    // "path" or "url"
  std::string value;  // the pattern
  bool operator==(const ScopeEntry&) const = default;
};

struct Scope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
  bool empty() const { return allow.empty() && deny.empty(); }
};

// One resolved grant: the embedded pages (local origin only) of one window, every webview of
// it, optionally with a command scope (index into AccessTable::command_scopes()).
struct Grant {
  std::string window;
  std::optional<std::size_t> scope;
  bool operator==(const Grant&) const = default;
};

// One permission of a manifest as the document states it.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;     // commands
  std::vector<std::string> deny;      // commands
  std::vector<std::string> includes;  // a set: the permissions it names (REF)
  Scope scope;
};

// The permissions a source publishes, in identifier order.
struct Manifest {
  std::string source;
  std::vector<Permission> permissions;
  const Permission* find(std::string_view identifier) const;
};

enum class CallOrigin { Local, Remote };

struct AccessRequest {
  std::string_view command;  // full wire name
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling webview (every grant admits every webview)
  CallOrigin origin = CallOrigin::Local;
};

// What an admitted call carries to its plugin.
struct Admission {
  bool own_command = false;  // not a plugin command: no table consulted
  std::size_t grants = 0;    // matching grants
  Scope command_scope;       // joined command scopes of the matching grants, in grant order
  Scope plugin_scope;        // the plugin-wide scope of the plugin that runs the call
};

// The folders the path variables stand for.
struct BaseDirs {
  std::filesystem::path app_data;        // $APPDATA
  std::filesystem::path app_local_data;  // $APPLOCALDATA
  std::filesystem::path resource;        // $RESOURCE
  std::filesystem::path temp;            // $TEMP
};

class AccessTable {
 public:
  // Resolves a policy document; any fault in it (syntax, duplicate key, unknown reference,
  // a reference loop, a misplaced member) is an error naming the place.
  static std::expected<AccessTable, std::string> load(std::string_view document);
  // The built-in policy.
  static std::expected<AccessTable, std::string> builtin();

  // Admits the call or refuses it with "Command {name} not allowed by ACL".
  std::expected<Admission, std::string> check(const AccessRequest& request) const;
  // check() with a local page and the window's own webview.
  std::expected<Admission, std::string> check(std::string_view command, std::string_view window) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& denied() const { return denied_; }
  const std::vector<Scope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, Scope, std::less<>>& plugin_scopes() const { return plugin_scopes_; }
  // The manifest of a source ("keyhook", "core:window"), or nullptr.
  const Manifest* manifest(std::string_view source) const;
  const std::vector<Manifest>& manifests() const { return manifests_; }
  // The plugin commands a window may call, sorted.
  std::vector<std::string> commands_of(std::string_view window) const;

 private:
  std::vector<Manifest> manifests_;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
  std::vector<Scope> command_scopes_;
  std::map<std::string, Scope, std::less<>> plugin_scopes_;
  friend struct AccessResolver;
};

// The file plugin's decision for a path: the path is made absolute and canonical (links of
// its existing part followed, "." and ".." removed) before it is compared, and so are the
// folders of the variables. "$VAR" admits the folder itself, "$VAR/**" everything below it;
// in other patterns "*" matches within one path component and "**" across components.
// Refused when a deny entry of either scope matches, admitted when an allow entry does:
// otherwise "forbidden path: " + the path as given.
std::expected<void, std::string> admit_path(const Admission& admission, std::string_view path,
                                            const BaseDirs& dirs);

// The opener's decision for an address: its scheme (compared without regard to case) must
// be the pattern's, and the rest must match the rest of the pattern, where "*" matches any
// remainder. Deny before allow as above; otherwise "Not allowed to open url " + the address.
std::expected<void, std::string> admit_url(const Admission& admission, std::string_view url);

}  // namespace pelzan::context
