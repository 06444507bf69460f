#include "context/access.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/json/node.hpp"
#include "framework/access.hpp"

namespace pelzan::context {

namespace {

using json::Node;

std::string at(const Node& n) {
  if (!n.end.known()) return {};
  return fmt::format(" at line {} column {}", n.end.line, n.end.column);
}

std::string refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

// Members of an object, refusing repeated keys and keys outside `accepted`.
std::expected<void, std::string> check_members(const Node& obj, std::string_view what,
                                               std::initializer_list<std::string_view> accepted) {
  if (!obj.is_object()) return std::unexpected(fmt::format("{}: expected an object{}", what, at(obj)));
  std::set<std::string_view> seen;
  for (const auto& [key, value] : obj.members) {
    if (!seen.insert(key).second) return std::unexpected(fmt::format("{}: duplicate key `{}`{}", what, key, at(value)));
    if (accepted.size() != 0 && std::find(accepted.begin(), accepted.end(), key) == accepted.end())
      return std::unexpected(fmt::format("{}: unknown key `{}`{}", what, key, at(value)));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> read_strings(const Node& n, std::string_view what) {
  if (!n.is_array()) return std::unexpected(fmt::format("{}: expected an array of strings{}", what, at(n)));
  std::vector<std::string> out;
  for (const auto& item : n.items) {
    if (!item.is_string() || item.text.empty())
      return std::unexpected(fmt::format("{}: expected a non-empty string{}", what, at(item)));
    out.push_back(item.text);
  }
  return out;
}

std::expected<std::vector<ScopeEntry>, std::string> read_entries(const Node& n, std::string_view what) {
  if (!n.is_array()) return std::unexpected(fmt::format("{}: expected an array of scope entries{}", what, at(n)));
  std::vector<ScopeEntry> out;
  for (const auto& item : n.items) {
    if (!item.is_object() || item.members.size() != 1 || !item.members[0].second.is_string() ||
        (item.members[0].first != "path" && item.members[0].first != "url"))
      return std::unexpected(fmt::format("{}: a scope entry is {{\"path\": text}} or {{\"url\": text}}{}", what, at(item)));
    out.push_back({item.members[0].first, item.members[0].second.text});
  }
  return out;
}

std::expected<Scope, std::string> read_scope_lists(const Node& holder, std::string_view what) {
  Scope scope;
  if (const Node* a = holder.find("allow")) {
    auto e = read_entries(*a, what);
    if (!e) return std::unexpected(e.error());
    scope.allow = std::move(*e);
  }
  if (const Node* d = holder.find("deny")) {
    auto e = read_entries(*d, what);
    if (!e) return std::unexpected(e.error());
    scope.deny = std::move(*e);
  }
  return scope;
}

std::expected<Permission, std::string> read_permission(const std::string& source, const std::string& id,
                                                       const Node& n) {
  const std::string what = fmt::format("permission {}:{}", source, id);
  if (auto ok = check_members(n, what, {"permissions", "allow", "deny", "scope"}); !ok) return std::unexpected(ok.error());
  Permission p;
  p.identifier = id;
  if (const Node* inc = n.find("permissions")) {
    if (n.members.size() != 1) return std::unexpected(fmt::format("{}: a set holds only `permissions`{}", what, at(n)));
    auto refs = read_strings(*inc, what);
    if (!refs) return std::unexpected(refs.error());
    p.includes = std::move(*refs);
    return p;
  }
  if (const Node* a = n.find("allow")) {
    auto c = read_strings(*a, what);
    if (!c) return std::unexpected(c.error());
    p.allow = std::move(*c);
  }
  if (const Node* d = n.find("deny")) {
    auto c = read_strings(*d, what);
    if (!c) return std::unexpected(c.error());
    p.deny = std::move(*c);
  }
  if (const Node* s = n.find("scope")) {
    if (auto ok = check_members(*s, what + " scope", {"allow", "deny"}); !ok) return std::unexpected(ok.error());
    auto scope = read_scope_lists(*s, what);
    if (!scope) return std::unexpected(scope.error());
    p.scope = std::move(*scope);
  }
  if (source == "core" && (!p.allow.empty() || !p.deny.empty() || !p.scope.empty()))
    return std::unexpected(fmt::format("{}: the core source holds only sets{}", what, at(n)));
  return p;
}

void append_unique(std::vector<ScopeEntry>& into, const std::vector<ScopeEntry>& from) {
  for (const auto& e : from)
    if (std::find(into.begin(), into.end(), e) == into.end()) into.push_back(e);
}

// "plugin:NAME|cmd" → NAME; empty when the text is not of that form.
std::string_view plugin_of(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return {};
  command.remove_prefix(prefix.size());
  auto bar = command.find('|');
  if (bar == std::string_view::npos) return {};
  return command.substr(0, bar);
}

}  // namespace

const Permission* Manifest::find(std::string_view identifier) const {
  for (const auto& p : permissions)
    if (p.identifier == identifier) return &p;
  return nullptr;
}

struct AccessResolver {
  AccessTable& table;

  // "core:window:allow-close" → the manifest "core:window" and its permission "allow-close".
  std::expected<std::pair<const Manifest*, const Permission*>, std::string> lookup(std::string_view ref) const {
    auto colon = ref.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size())
      return std::unexpected(fmt::format("permission reference `{}` is not of the form SOURCE:IDENTIFIER", ref));
    const Manifest* m = table.manifest(ref.substr(0, colon));
    if (!m) return std::unexpected(fmt::format("permission reference `{}`: no manifest `{}`", ref, ref.substr(0, colon)));
    const Permission* p = m->find(ref.substr(colon + 1));
    if (!p) return std::unexpected(fmt::format("permission reference `{}`: no such permission", ref));
    return std::pair{m, p};
  }

  std::expected<void, std::string> grant(std::string_view ref, const std::string& window, const Scope& extra,
                                         std::vector<std::string>& stack) {
    if (std::find(stack.begin(), stack.end(), ref) != stack.end())
      return std::unexpected(fmt::format("permission reference `{}` includes itself", ref));
    auto found = lookup(ref);
    if (!found) return std::unexpected(found.error());
    auto [manifest, permission] = *found;
    stack.emplace_back(ref);
    for (const auto& inner : permission->includes)
      if (auto ok = grant(inner, window, extra, stack); !ok) return ok;
    stack.pop_back();
    if (!permission->includes.empty()) return {};

    const std::string_view source = manifest->source;
    const std::string plugin{source.starts_with("core:") ? source.substr(5) : source};
    Scope scope = permission->scope;
    append_unique(scope.allow, extra.allow);
    append_unique(scope.deny, extra.deny);

    if (permission->allow.empty() && permission->deny.empty()) {
      Scope& wide = table.plugin_scopes_[plugin];
      append_unique(wide.allow, scope.allow);
      append_unique(wide.deny, scope.deny);
      return {};
    }
    std::optional<std::size_t> scope_ref;
    if (!scope.empty()) {
      table.command_scopes_.push_back(std::move(scope));
      scope_ref = table.command_scopes_.size() - 1;
    }
    for (const auto& cmd : permission->allow)
      table.allowed_[fmt::format("plugin:{}|{}", plugin, cmd)].push_back({window, scope_ref});
    for (const auto& cmd : permission->deny)
      table.denied_[fmt::format("plugin:{}|{}", plugin, cmd)].push_back({window, std::nullopt});
    return {};
  }
};

std::expected<AccessTable, std::string> AccessTable::load(std::string_view document) {
  auto parsed = json::parse_text(document);
  if (!parsed) return std::unexpected("access document: " + parsed.error().text());
  const Node& root = *parsed;
  if (auto ok = check_members(root, "access document", {"manifests", "capabilities"}); !ok)
    return std::unexpected(ok.error());
  const Node* manifests = root.find("manifests");
  const Node* capabilities = root.find("capabilities");
  if (!manifests || !capabilities) return std::unexpected(std::string("access document: `manifests` and `capabilities` are required"));

  AccessTable table;
  if (auto ok = check_members(*manifests, "manifests", {}); !ok) return std::unexpected(ok.error());
  for (const auto& [source, body] : manifests->members) {
    const std::string what = "manifest " + source;
    if (auto ok = check_members(body, what, {"permissions"}); !ok) return std::unexpected(ok.error());
    const Node* perms = body.find("permissions");
    if (!perms) return std::unexpected(what + ": `permissions` is required" + at(body));
    if (auto ok = check_members(*perms, what, {}); !ok) return std::unexpected(ok.error());
    Manifest m;
    m.source = source;
    for (const auto& [id, pnode] : perms->members) {
      auto p = read_permission(source, id, pnode);
      if (!p) return std::unexpected(p.error());
      m.permissions.push_back(std::move(*p));
    }
    std::sort(m.permissions.begin(), m.permissions.end(),
              [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
    table.manifests_.push_back(std::move(m));
  }

  if (auto ok = check_members(*capabilities, "capabilities", {}); !ok) return std::unexpected(ok.error());
  AccessResolver resolver{table};
  for (const auto& [window, grants] : capabilities->members) {
    const std::string what = "capability " + window;
    if (!grants.is_array()) return std::unexpected(what + ": expected an array of grants" + at(grants));
    for (const auto& g : grants.items) {
      std::string ref;
      Scope extra;
      if (g.is_string()) {
        ref = g.text;
      } else {
        if (auto ok = check_members(g, what, {"identifier", "allow", "deny"}); !ok) return std::unexpected(ok.error());
        const Node* id = g.find("identifier");
        if (!id || !id->is_string()) return std::unexpected(what + ": a grant object needs an `identifier`" + at(g));
        ref = id->text;
        auto scope = read_scope_lists(g, what);
        if (!scope) return std::unexpected(scope.error());
        extra = std::move(*scope);
      }
      std::vector<std::string> stack;
      if (auto ok = resolver.grant(ref, window, extra, stack); !ok) return std::unexpected(what + ": " + ok.error());
    }
  }
  return table;
}

std::expected<AccessTable, std::string> AccessTable::builtin() { return load(window_access_document()); }

const Manifest* AccessTable::manifest(std::string_view source) const {
  for (const auto& m : manifests_)
    if (m.source == source) return &m;
  return nullptr;
}

std::expected<Admission, std::string> AccessTable::check(const AccessRequest& request) const {
  Admission admission;
  if (!request.command.starts_with("plugin:")) {
    admission.own_command = true;
    return admission;
  }
  // No grant admits a page from anywhere but the program's own embedded pages.
  if (request.origin != CallOrigin::Local) return std::unexpected(refusal(request.command));
  auto matches = [&](const Grant& g) { return g.window == request.window; };
  if (auto d = denied_.find(request.command); d != denied_.end())
    if (std::any_of(d->second.begin(), d->second.end(), matches)) return std::unexpected(refusal(request.command));
  auto a = allowed_.find(request.command);
  if (a == allowed_.end()) return std::unexpected(refusal(request.command));
  for (const auto& g : a->second) {
    if (!matches(g)) continue;
    ++admission.grants;
    if (g.scope) {
      const Scope& s = command_scopes_[*g.scope];
      admission.command_scope.allow.insert(admission.command_scope.allow.end(), s.allow.begin(), s.allow.end());
      admission.command_scope.deny.insert(admission.command_scope.deny.end(), s.deny.begin(), s.deny.end());
    }
  }
  if (admission.grants == 0) return std::unexpected(refusal(request.command));
  if (auto w = plugin_scopes_.find(plugin_of(request.command)); w != plugin_scopes_.end()) admission.plugin_scope = w->second;
  return admission;
}

std::expected<Admission, std::string> AccessTable::check(std::string_view command, std::string_view window) const {
  return check(AccessRequest{command, window, window, CallOrigin::Local});
}

std::vector<std::string> AccessTable::commands_of(std::string_view window) const {
  std::vector<std::string> out;
  for (const auto& [name, grants] : allowed_) {
    if (check(name, window)) out.push_back(name);
  }
  return out;
}

// ---- scope decisions ----

namespace {

// '*' matches a run of characters without '/', "**" any run; everything else byte for byte.
bool path_glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (path_glob(rest, text.substr(i))) return true;
    return false;
  }
  if (pattern[0] == '*') {
    std::string_view rest = pattern.substr(1);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (path_glob(rest, text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') break;
    }
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && path_glob(pattern.substr(1), text.substr(1));
}

// '*' matches any run of characters.
bool text_glob(std::string_view pattern, std::string_view text) { return framework::glob_match(pattern, text); }

std::optional<std::string> canonical_text(const std::filesystem::path& p) {
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  c = c.lexically_normal();
  std::string s = c.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The pattern with its leading variable replaced by the canonical folder; nothing when the
// variable is unknown or its folder cannot be told.
std::optional<std::string> expand_path_pattern(std::string_view pattern, const BaseDirs& dirs) {
  if (!pattern.starts_with('$')) return std::string(pattern);
  static constexpr std::pair<std::string_view, std::filesystem::path BaseDirs::*> vars[] = {
      {"$APPLOCALDATA", &BaseDirs::app_local_data},
      {"$APPDATA", &BaseDirs::app_data},
      {"$RESOURCE", &BaseDirs::resource},
      {"$TEMP", &BaseDirs::temp},
  };
  for (const auto& [name, member] : vars) {
    if (!pattern.starts_with(name)) continue;
    std::string_view rest = pattern.substr(name.size());
    if (!rest.empty() && rest[0] != '/') continue;  // "$APPDATAX" is not "$APPDATA"
    auto base = canonical_text(dirs.*member);
    if (!base) return std::nullopt;
    if (*base == "/" && !rest.empty()) return std::string(rest);
    return *base + std::string(rest);
  }
  return std::nullopt;
}

bool any_path(const std::vector<ScopeEntry>& entries, std::string_view target, const BaseDirs& dirs) {
  for (const auto& e : entries) {
    if (e.key != "path") continue;
    auto pattern = expand_path_pattern(e.value, dirs);
    if (pattern && path_glob(*pattern, target)) return true;
  }
  return false;
}

// The scheme of an address ("HTTPS" of "HTTPS://x"), lower-cased, and what follows its ':'.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view address) {
  auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(address[0])) return std::nullopt;
  std::string scheme;
  for (char c : address.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return std::pair{std::move(scheme), address.substr(colon + 1)};
}

bool url_matches(std::string_view pattern, std::string_view address) {
  auto p = split_scheme(pattern);
  if (!p) return text_glob(pattern, address);
  auto a = split_scheme(address);
  return a && a->first == p->first && text_glob(p->second, a->second);
}

bool any_url(const std::vector<ScopeEntry>& entries, std::string_view address) {
  for (const auto& e : entries)
    if (e.key == "url" && url_matches(e.value, address)) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> admit_path(const Admission& admission, std::string_view path, const BaseDirs& dirs) {
  auto forbidden = [&] { return std::unexpected(fmt::format("forbidden path: {}", path)); };
  if (path.find('\0') != std::string_view::npos) return forbidden();
  auto target = canonical_text(std::filesystem::path(std::string(path)));
  if (!target) return forbidden();
  if (any_path(admission.command_scope.deny, *target, dirs) || any_path(admission.plugin_scope.deny, *target, dirs))
    return forbidden();
  if (any_path(admission.command_scope.allow, *target, dirs) || any_path(admission.plugin_scope.allow, *target, dirs))
    return {};
  return forbidden();
}

std::expected<void, std::string> admit_url(const Admission& admission, std::string_view url) {
  auto refused = [&] { return std::unexpected(fmt::format("Not allowed to open url {}", url)); };
  if (any_url(admission.command_scope.deny, url) || any_url(admission.plugin_scope.deny, url)) return refused();
  if (any_url(admission.command_scope.allow, url) || any_url(admission.plugin_scope.allow, url)) return {};
  return refused();
}

}  // namespace pelzan::context
