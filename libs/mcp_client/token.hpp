// The token endpoint of an OAuth authorisation server: the code exchange that ends a browser
// login and the refresh of an access token. Both post an ordered form and turn the reply
// into a TokenSet; storing it is the caller's step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/http_client.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "mcp_client/error.hpp"
#include "mcp_client/oauth_records.hpp"

namespace pelzan::mcp {

// Name and value pairs in the order they are sent.
using TokenForm = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kTokenRequestTimeout{20'000};

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a space as "+",
// every other byte as %XX.
std::string encode_form(const TokenForm& form);

// The form of the authorization_code grant.
TokenForm code_exchange_form(const std::string& code, const std::string& redirect_uri,
                             const std::string& code_verifier, const Discovery& discovery);

// Appends the client's id (and secret, last, when it has one) to the form, posts it to the
// token endpoint and reads the reply. `fallback_refresh_token` is kept when the reply names
// no refresh token. `clock` gives the time that expires_in counts from.
std::expected<TokenSet, McpError> parse_token_response(const config::HttpClient& http, const Discovery& discovery,
                                                       const ClientRegistration& client, TokenForm form,
                                                       std::optional<std::string> fallback_refresh_token,
                                                       const core::Clock& clock,
                                                       const core::CancelToken& cancel = {});

// A refresh_token grant with the stored refresh token ("no refresh token" without a request
// when there is none).
std::expected<TokenSet, McpError> refresh_access_token(const config::HttpClient& http, const Discovery& discovery,
                                                       const ClientRegistration& client, const TokenSet& tokens,
                                                       const core::Clock& clock,
                                                       const core::CancelToken& cancel = {});

// Whole seconds of the wall clock since 1970-01-01T00:00:00Z; 0 before that.
std::int64_t unix_now_secs(const core::Clock& clock);

}  // namespace pelzan::mcp
