// OAuth discovery for a protected MCP server: the protected-resource metadata (RFC 9728),
// then the authorisation-server metadata (RFC 8414, OpenID Connect Discovery), the resource
// indicator (RFC 8707) and the scope to ask for. Metadata requests go one after another; a
// candidate that fails in any way is passed over.
//
// Every endpoint that will receive a code, verifier, token or secret must be https, or http
// on a loopback host: a metadata URL or a metadata document naming any other token or
// registration endpoint is passed over like a failed candidate.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/http_client.hpp"
#include "core/cancel.hpp"
#include "mcp_client/error.hpp"
#include "mcp_client/oauth_records.hpp"
#include "url/url.hpp"

namespace pelzan::mcp {

inline constexpr std::chrono::milliseconds kMetadataTimeout{15'000};
inline constexpr std::string_view kMetadataProtocolVersion = "2025-11-25";

// The base URL with the path "/.well-known/{name}{path}" (with insertion and a non-empty
// path once its trailing slashes are gone) or "/.well-known/{name}"; query and fragment
// dropped.
std::string well_known_url(const url::Url& base, std::string_view name, bool insert_path);

// Whether the resource named by protected-resource metadata covers the server URL: same
// scheme, host and port (default ports filled in), and a resource path that is empty, equal
// to the server's or a whole-segment prefix of it (trailing slashes ignored).
bool resource_matches_server(std::string_view resource, const url::Url& server);

// The URL without query and fragment, normalised.
std::string canonical_resource_uri(const url::Url& u);

bool supports_s256(const AuthServerMetadata& metadata);

// The protected-resource candidates of a server URL: the challenge's resource_metadata (when
// it parses), the well-known URL with and without path insertion; adjacent equal URLs once.
std::vector<std::string> protected_resource_candidates(const url::Url& server, const BearerChallenge& challenge);

// The authorisation-server metadata candidates of one entry of the server list.
std::vector<std::string> auth_server_candidates(const url::Url& entry);

// True when the document's token and registration endpoints may receive secrets.
bool metadata_endpoints_allowed(const AuthServerMetadata& metadata);

// The whole discovery for `server_url` after its first 401 challenge.
std::expected<Discovery, McpError> discover(const config::HttpClient& http, std::string_view server_url,
                                            const BearerChallenge& challenge, const core::CancelToken& cancel = {});

}  // namespace pelzan::mcp
