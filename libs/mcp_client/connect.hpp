// mcp_connect: from the URL of a remote tool server to a connected, initialised session. It
// reuses the stored credential (refreshing its token when it is about to expire or the server
// refuses it) and otherwise, when allowed, signs the user in through the browser: discovery,
// a client, PKCE with a loopback redirect, the code exchange, and the new credential saved.
//
// The call blocks its task; dropping it (firing `cancel`) stops any request or wait in
// flight, closes the loopback listener and saves nothing further.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/http_client.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "mcp_client/credential_store.hpp"
#include "mcp_client/error.hpp"
#include "mcp_client/oauth_records.hpp"
#include "mcp_client/pkce.hpp"
#include "mcp_client/session.hpp"

namespace pelzan::mcp {

inline constexpr std::chrono::seconds kExpiryLeeway{60};

// Shows the authorisation page: success, or the error text that ends the connect.
using LoginOpener = std::function<std::expected<void, std::string>(const std::string& authorize_url)>;

struct ConnectOptions {
  OAuthClientPreset preset;
  LoginOpener opener;
  bool allow_login = false;
  bool require_s256 = true;
  std::chrono::milliseconds login_timeout{300'000};
};

// McpConnection holds its session in place, so the connection is handed over by pointer.
std::expected<std::unique_ptr<McpConnection>, McpError> mcp_connect(const std::string& server_url,
                                                                    const std::string& credential_key,
                                                                    const config::HttpClient& http,
                                                                    McpCredentialStore& store,
                                                                    const ConnectOptions& options,
                                                                    const core::Clock& clock,
                                                                    const core::CancelToken& cancel = {});

// The authorisation endpoint (https, or http on a loopback host) with response_type,
// client_id, redirect_uri, code_challenge, code_challenge_method, state, resource and scope
// (when present) appended after its own query pairs.
std::expected<std::string, McpError> build_authorize_url(const Discovery& discovery, const ClientRegistration& client,
                                                         const PkcePair& pkce, std::string_view state);

// True when the tokens carry an expiry and now is at most 60 s before it.
bool token_expired(const TokenSet& tokens, const core::Clock& clock);

}  // namespace pelzan::mcp
