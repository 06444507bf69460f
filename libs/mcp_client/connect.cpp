#include "mcp_client/connect.hpp"

#include <limits>
#include <optional>
#include <thread>

#include "mcp_client/discovery.hpp"
#include "mcp_client/login.hpp"
#include "mcp_client/token.hpp"
#include "url/url.hpp"

namespace pelzan::mcp {

namespace {

// Refreshes the credential's tokens; on success they replace the old ones and the credential
// is saved (the save's outcome does not matter: the new token is used either way).
bool refresh_credential(McpCredential& credential, const config::HttpClient& http, McpCredentialStore& store,
                        const std::string& key, const core::Clock& clock, const core::CancelToken& cancel) {
  auto fresh = refresh_access_token(http, credential.discovery, credential.client, credential.tokens, clock, cancel);
  if (!fresh) return false;
  credential.tokens = std::move(*fresh);
  (void)store.save(key, credential);
  return true;
}

// A client for this login: the stored one when it belongs to the same issuer and its
// redirect port can be bound again, else a new one.
std::expected<RegisteredClient, McpError> choose_client(const std::optional<McpCredential>& stored,
                                                        const config::HttpClient& http, const Discovery& discovery,
                                                        const OAuthClientPreset& preset,
                                                        const core::CancelToken& cancel) {
  if (stored && stored->discovery.auth_server.issuer == discovery.auth_server.issuer) {
    auto redirect = url::parse(stored->client.redirect_uri);
    if (redirect && redirect->port) {
      if (auto listener = wait_for_browser_redirect(*redirect->port)) {
        return RegisteredClient{std::move(*listener), stored->client};
      }
    }
  }
  return register_client(http, discovery, preset, cancel);
}

// Waits for the redirect under the login time-out; the listener is closed when it returns.
std::expected<std::string, McpError> await_redirect(LoopbackListener& listener, const std::string& state,
                                                    std::chrono::milliseconds timeout, const core::Clock& clock,
                                                    const core::CancelToken& cancel) {
  core::CancelSource stop;
  cancel.on_cancel([stop] { stop.cancel(); });
  const core::SteadyTime start = clock.now();
  const auto room = core::SteadyTime::max() - start;
  const bool limited = timeout >= std::chrono::milliseconds::zero() &&
                       std::chrono::duration_cast<core::SteadyTime::duration>(timeout) < room;
  std::expected<std::string, McpError> outcome = std::unexpected(McpError::LoginNotCompleted{"login abandoned"});
  bool in_time = true;
  if (limited) {
    core::DeadlineRace<bool> race;
    std::thread timer([&] {
      if (!race.wait(clock, start + timeout)) stop.cancel();
    });
    outcome = serve_login_callback(listener, state, clock, stop.token());
    in_time = race.complete(true);
    timer.join();
  } else {
    outcome = serve_login_callback(listener, state, clock, stop.token());
  }
  listener.close();
  if (!in_time && !cancel.cancelled()) {
    return std::unexpected(McpError::LoginNotCompleted{"timed out waiting for the browser login"});
  }
  return outcome;
}

}  // namespace

bool token_expired(const TokenSet& tokens, const core::Clock& clock) {
  if (!tokens.expires_at) return false;
  const std::int64_t now = unix_now_secs(clock);
  const std::int64_t at = *tokens.expires_at;
  const std::int64_t leeway = kExpiryLeeway.count();
  if (at < std::numeric_limits<std::int64_t>::min() + leeway) return true;
  return now >= at - leeway;
}

std::expected<std::string, McpError> build_authorize_url(const Discovery& discovery, const ClientRegistration& client,
                                                         const PkcePair& pkce, std::string_view state) {
  // The browser is sent there with the state and the PKCE challenge: read as it reads it.
  auto endpoint = url::parse_address(discovery.auth_server.authorization_endpoint);
  if (!endpoint) return std::unexpected(McpError::OAuth{"bad authorization endpoint: " + endpoint.error()});
  if (!url::is_secure_or_loopback(*endpoint)) {
    return std::unexpected(
        McpError::OAuth{"bad authorization endpoint: only https, or http on a loopback host, is accepted"});
  }
  std::string query = endpoint->query.value_or("");
  auto add = [&](std::string_view name, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    query += url::form_encode(name);
    query.push_back('=');
    query += url::form_encode(value);
  };
  add("response_type", "code");
  add("client_id", client.client_id);
  add("redirect_uri", client.redirect_uri);
  add("code_challenge", pkce.challenge);
  add("code_challenge_method", "S256");
  add("state", state);
  add("resource", discovery.resource);
  if (discovery.scope) add("scope", *discovery.scope);
  endpoint->query = std::move(query);
  return endpoint->serialize();
}

std::expected<std::unique_ptr<McpConnection>, McpError> mcp_connect(const std::string& server_url,
                                                                    const std::string& credential_key,
                                                                    const config::HttpClient& http,
                                                                    McpCredentialStore& store,
                                                                    const ConnectOptions& options,
                                                                    const core::Clock& clock,
                                                                    const core::CancelToken& cancel) {
  auto connection = std::make_unique<McpConnection>(server_url, http);
  connection->credential_key = credential_key;
  McpSession& session = connection->session;

  // A. The stored credential, when it is for exactly this URL.
  std::optional<McpCredential> credential = store.load(credential_key);
  if (credential && credential->server_url != server_url) credential.reset();
  if (credential) {
    if (token_expired(credential->tokens, clock) && credential->tokens.refresh_token) {
      refresh_credential(*credential, http, store, credential_key, clock, cancel);
    }
    session.bearer = credential->tokens.access_token;
  }

  auto finish = [&](InitializeResult result, bool fresh) {
    connection->initialize_result = std::move(result);
    connection->credential = credential;
    connection->fresh_login = fresh;
    return std::move(connection);
  };

  auto init = mcp_initialize(session, cancel);
  if (init) return finish(std::move(*init), false);
  const auto* required = init.error().as<McpError::AuthorizationRequired>();
  if (required == nullptr) return std::unexpected(std::move(init.error()));
  const BearerChallenge first_challenge = required->challenge;

  if (credential && credential->tokens.refresh_token &&
      refresh_credential(*credential, http, store, credential_key, clock, cancel)) {
    session.bearer = credential->tokens.access_token;
    auto again = mcp_initialize(session, cancel);
    if (again) return finish(std::move(*again), false);
    if (again.error().kind() != McpErrorKind::AuthorizationRequired) return std::unexpected(std::move(again.error()));
  }
  if (!options.allow_login) return std::unexpected(McpError::AuthorizationRequired{first_challenge});

  // B, C. Discovery and its checks.
  auto discovery = discover(http, server_url, first_challenge, cancel);
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  if (options.preset.scope) discovery->scope = options.preset.scope;
  if (options.require_s256 && !supports_s256(discovery->auth_server)) {
    return std::unexpected(McpError::OAuth{discovery->auth_server.issuer + " does not advertise PKCE S256"});
  }

  // D. Client and listener.
  auto registered = choose_client(credential, http, *discovery, options.preset, cancel);
  if (!registered) return std::unexpected(std::move(registered.error()));

  // E. Browser login.
  const PkcePair pkce = pkce_new();
  const std::string state = random_verifier_string(kStateLength);
  auto authorize = build_authorize_url(*discovery, registered->client, pkce, state);
  if (!authorize) return std::unexpected(std::move(authorize.error()));
  if (!options.opener) return std::unexpected(McpError::OAuth{"no browser opener"});
  if (auto opened = options.opener(*authorize); !opened) return std::unexpected(McpError::OAuth{opened.error()});
  auto code = await_redirect(registered->listener, state, options.login_timeout, clock, cancel);
  if (!code) return std::unexpected(std::move(code.error()));

  // F. Code exchange, save, initialise.
  auto tokens = parse_token_response(http, *discovery, registered->client,
                                     code_exchange_form(*code, registered->client.redirect_uri, pkce.verifier,
                                                        *discovery),
                                     std::nullopt, clock, cancel);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  McpCredential fresh{server_url, std::move(*discovery), std::move(registered->client), std::move(*tokens)};
  if (cancel.cancelled()) return std::unexpected(McpError::LoginNotCompleted{"login abandoned"});
  if (auto saved = store.save(credential_key, fresh); !saved) return std::unexpected(McpError::OAuth{saved.error()});
  credential = std::move(fresh);
  session.bearer = credential->tokens.access_token;
  auto last = mcp_initialize(session, cancel);
  if (!last) return std::unexpected(std::move(last.error()));
  return finish(std::move(*last), true);
}

}  // namespace pelzan::mcp
