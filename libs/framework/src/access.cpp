#include "framework/access.hpp"

namespace pelzan::framework {

AccessCheck allow_all_local() {
  return [](const AccessRequest& request) -> std::expected<AccessGrants, std::string> {
    if (request.origin && !request.origin->is_local()) return std::unexpected(std::string("remote origin"));
    AccessGrants g;
    g.grants = 1;
    g.command_scope.allow.push_back({"url", "*"});
    g.command_scope.allow.push_back({"path", "*"});
    return g;
  };
}

AccessCheck deny_all() {
  return [](const AccessRequest&) -> std::expected<AccessGrants, std::string> {
    return std::unexpected(std::string("no access table installed"));
  };
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {
bool any_match(const std::vector<ScopeEntry>& entries, std::string_view key, std::string_view target) {
  for (const auto& e : entries)
    if (e.key == key && glob_match(e.value, target)) return true;
  return false;
}
}  // namespace

bool scope_admits(const AccessGrants& grants, std::string_view key, std::string_view target) {
  if (any_match(grants.command_scope.deny, key, target) || any_match(grants.plugin_scope.deny, key, target))
    return false;
  return any_match(grants.command_scope.allow, key, target) || any_match(grants.plugin_scope.allow, key, target);
}

}  // namespace pelzan::framework
