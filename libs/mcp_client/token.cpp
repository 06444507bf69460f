#include "mcp_client/token.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "mcp_client/transport.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace pelzan::mcp {

namespace {

using njson = nlohmann::json;

// a + b, held at the limits of the type instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::optional<std::int64_t> as_int64(const njson& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> string_member(const njson& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string encode_form(const TokenForm& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out.push_back('&');
    out += url::form_encode(name);
    out.push_back('=');
    out += url::form_encode(value);
  }
  return out;
}

TokenForm code_exchange_form(const std::string& code, const std::string& redirect_uri,
                             const std::string& code_verifier, const Discovery& discovery) {
  return TokenForm{{"grant_type", "authorization_code"},
                   {"code", code},
                   {"redirect_uri", redirect_uri},
                   {"code_verifier", code_verifier},
                   {"resource", discovery.resource}};
}

std::int64_t unix_now_secs(const core::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

std::expected<TokenSet, McpError> parse_token_response(const config::HttpClient& http, const Discovery& discovery,
                                                       const ClientRegistration& client, TokenForm form,
                                                       std::optional<std::string> fallback_refresh_token,
                                                       const core::Clock& clock, const core::CancelToken& cancel) {
  form.emplace_back("client_id", client.client_id);
  if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);

  config::HttpRequest request;
  request.method = "POST";
  request.url = discovery.auth_server.token_endpoint;
  request.timeout = kTokenRequestTimeout;
  request.cancel = cancel;
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = encode_form(form);

  auto exchanged = send_for_json(http, std::move(request), cancel);
  if (!exchanged) return std::unexpected(exchanged.error());
  const long status = exchanged->status;
  njson& reply = exchanged->body;

  if (status < 200 || status > 299) {
    const std::string error = string_member(reply, "error").value_or("unknown_error");
    return std::unexpected(McpError::OAuth{"token endpoint " + config::http_status_text(status) + ": " + error});
  }
  auto access_token = string_member(reply, "access_token");
  if (!access_token) return std::unexpected(McpError::OAuth{"no access_token"});
  const std::string token_type = string_member(reply, "token_type").value_or("Bearer");
  if (!text::equals_ignore_ascii_case(token_type, "bearer")) {
    return std::unexpected(McpError::OAuth{"unsupported token_type " + token_type});
  }

  TokenSet tokens;
  tokens.access_token = std::move(*access_token);
  tokens.refresh_token = string_member(reply, "refresh_token");
  if (!tokens.refresh_token) tokens.refresh_token = std::move(fallback_refresh_token);
  if (auto it = reply.find("expires_in"); it != reply.end()) {
    if (auto secs = as_int64(*it)) tokens.expires_at = saturating_add(unix_now_secs(clock), *secs);
  }
  tokens.scope = string_member(reply, "scope");
  return tokens;
}

std::expected<TokenSet, McpError> refresh_access_token(const config::HttpClient& http, const Discovery& discovery,
                                                       const ClientRegistration& client, const TokenSet& tokens,
                                                       const core::Clock& clock, const core::CancelToken& cancel) {
  if (!tokens.refresh_token) return std::unexpected(McpError::OAuth{"no refresh token"});
  TokenForm form{{"grant_type", "refresh_token"},
                 {"refresh_token", *tokens.refresh_token},
                 {"resource", discovery.resource}};
  return parse_token_response(http, discovery, client, std::move(form), tokens.refresh_token, clock, cancel);
}

}  // namespace pelzan::mcp
