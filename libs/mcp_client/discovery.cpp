#include "mcp_client/discovery.hpp"

#include <optional>

#include "mcp_client/transport.hpp"

namespace pelzan::mcp {

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// One metadata GET: the document when the status is 2xx and the whole body reads as T.
template <class T>
std::optional<T> fetch_metadata(const config::HttpClient& http, const std::string& target,
                                const core::CancelToken& cancel) {
  if (!url::is_secure_or_loopback(target)) return std::nullopt;
  config::HttpRequest request;
  request.method = "GET";
  request.url = target;
  request.timeout = kMetadataTimeout;
  request.cancel = cancel;
  request.max_body_bytes = kMaxResponseBytes;
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"MCP-Protocol-Version", std::string(kMetadataProtocolVersion)});
  auto reply = http.send(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto read = read_record_json<T>(reply->body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

std::string well_known_url(const url::Url& base, std::string_view name, bool insert_path) {
  url::Url out = base;
  const std::string_view rest = strip_trailing_slashes(base.path);
  out.path = "/.well-known/" + std::string(name);
  if (insert_path && !rest.empty()) out.path += rest;
  out.query.reset();
  out.fragment.reset();
  return out.serialize();
}

bool resource_matches_server(std::string_view resource, const url::Url& server) {
  auto parsed = url::parse(resource);
  if (!parsed) return false;
  if (parsed->scheme != server.scheme || parsed->host != server.host) return false;
  if (parsed->effective_port() != server.effective_port()) return false;
  const std::string_view rp = strip_trailing_slashes(parsed->path);
  const std::string_view sp = strip_trailing_slashes(server.path);
  if (rp.empty() || rp == sp) return true;
  return sp.size() > rp.size() && sp.substr(0, rp.size()) == rp && sp[rp.size()] == '/';
}

std::string canonical_resource_uri(const url::Url& u) {
  url::Url out = u;
  out.query.reset();
  out.fragment.reset();
  if (out.path.empty()) out.path = "/";
  return out.serialize();
}

bool supports_s256(const AuthServerMetadata& metadata) {
  for (const auto& method : metadata.code_challenge_methods_supported) {
    if (method == "S256") return true;
  }
  return false;
}

std::vector<std::string> protected_resource_candidates(const url::Url& server, const BearerChallenge& challenge) {
  std::vector<std::string> out;
  auto add = [&](std::string candidate) {
    if (out.empty() || out.back() != candidate) out.push_back(std::move(candidate));
  };
  if (challenge.resource_metadata) {
    if (auto parsed = url::parse(*challenge.resource_metadata)) add(parsed->serialize());
  }
  add(well_known_url(server, "oauth-protected-resource", true));
  add(well_known_url(server, "oauth-protected-resource", false));
  return out;
}

std::vector<std::string> auth_server_candidates(const url::Url& entry) {
  std::vector<std::string> out{well_known_url(entry, "oauth-authorization-server", true),
                               well_known_url(entry, "openid-configuration", true)};
  const std::string_view rest = strip_trailing_slashes(entry.path);
  if (!rest.empty()) {
    url::Url third = entry;
    third.path = std::string(rest) + "/.well-known/openid-configuration";
    out.push_back(third.serialize());
  }
  return out;
}

bool metadata_endpoints_allowed(const AuthServerMetadata& metadata) {
  if (!url::is_secure_or_loopback(metadata.token_endpoint)) return false;
  return !metadata.registration_endpoint || url::is_secure_or_loopback(*metadata.registration_endpoint);
}

std::expected<Discovery, McpError> discover(const config::HttpClient& http, std::string_view server_url,
                                            const BearerChallenge& challenge, const core::CancelToken& cancel) {
  auto server = url::parse(server_url);
  if (!server) return std::unexpected(McpError::OAuth{"bad MCP URL: " + server.error()});

  std::optional<ProtectedResourceMetadata> prm;
  for (const auto& candidate : protected_resource_candidates(*server, challenge)) {
    if (cancel.cancelled()) return std::unexpected(McpError::Network{"request cancelled"});
    prm = fetch_metadata<ProtectedResourceMetadata>(http, candidate, cancel);
    if (prm) break;
  }
  if (prm && prm->resource && !resource_matches_server(*prm->resource, *server)) {
    return std::unexpected(McpError::OAuth{"protected resource metadata is for " + *prm->resource + ", not " +
                                           canonical_resource_uri(*server)});
  }

  std::vector<std::string> entries;
  bool legacy_fallback = false;
  if (prm) {
    if (prm->authorization_servers.empty()) {
      return std::unexpected(McpError::OAuth{"protected resource metadata lists no authorization server"});
    }
    entries = prm->authorization_servers;
  } else {
    url::Url root = *server;
    root.path = "/";
    entries.push_back(root.serialize());
    legacy_fallback = true;
  }

  std::optional<AuthServerMetadata> metadata;
  for (const auto& entry_text : entries) {
    auto entry = url::parse(entry_text);
    if (!entry) continue;
    for (const auto& candidate : auth_server_candidates(*entry)) {
      if (cancel.cancelled()) return std::unexpected(McpError::Network{"request cancelled"});
      auto found = fetch_metadata<AuthServerMetadata>(http, candidate, cancel);
      if (!found || !metadata_endpoints_allowed(*found)) continue;
      if (!found->issuer.empty() && strip_trailing_slashes(found->issuer) != strip_trailing_slashes(entry_text)) {
        return std::unexpected(
            McpError::OAuth{"issuer mismatch: metadata says " + found->issuer + ", expected " + entry_text});
      }
      metadata = std::move(*found);
      break;
    }
    if (metadata) break;
  }
  if (!metadata) {
    if (!legacy_fallback) return std::unexpected(McpError::OAuth{"authorization server metadata not found"});
    const std::string base(strip_trailing_slashes(entries.front()));
    AuthServerMetadata defaults;
    defaults.issuer = base;
    defaults.authorization_endpoint = base + "/authorize";
    defaults.token_endpoint = base + "/token";
    defaults.registration_endpoint = base + "/register";
    // A server reached over plain http on another host gets no secret sent to it.
    if (!metadata_endpoints_allowed(defaults)) {
      return std::unexpected(McpError::OAuth{"authorization server metadata not found"});
    }
    metadata = std::move(defaults);
  }

  Discovery out;
  out.resource = prm && prm->resource ? *prm->resource : canonical_resource_uri(*server);
  out.prm = std::move(prm);
  out.auth_server = std::move(*metadata);
  out.legacy_fallback = legacy_fallback;
  if (challenge.scope) {
    out.scope = challenge.scope;
  } else if (out.prm && !out.prm->scopes_supported.empty()) {
    std::string joined;
    for (const auto& s : out.prm->scopes_supported) {
      if (!joined.empty()) joined.push_back(' ');
      joined += s;
    }
    out.scope = std::move(joined);
  }
  return out;
}

}  // namespace pelzan::mcp
