// The OAuth records of the MCP client and their JSON forms: the two metadata documents that
// discovery fetches (protected-resource metadata, RFC 9728; authorisation-server metadata,
// RFC 8414), the outcome of discovery, the OAuth client, the tokens and the credential kept
// per tool server, which bundles the last four; and the preset the caller knows in advance.
//
// Writing: compact JSON, members in declaration order, "always" members written as null when
// absent, "only when present" members left out. Reading is strict: one JSON object (no array
// form), member names exact, unknown members skipped, a repeated member, a wrong type or a
// null where none is allowed invalid, nothing but white space after the value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/object_only.hpp"

namespace pelzan::mcp {

struct ProtectedResourceMetadata {
  std::optional<std::string> resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
  bool operator==(const ProtectedResourceMetadata&) const = default;
};

struct AuthServerMetadata {
  std::string issuer;  // empty: the document named none
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  bool client_id_metadata_document_supported = false;
  bool operator==(const AuthServerMetadata&) const = default;
};

struct Discovery {
  std::string resource;  // the resource indicator (RFC 8707)
  std::optional<ProtectedResourceMetadata> prm;
  AuthServerMetadata auth_server;
  bool legacy_fallback = false;
  std::optional<std::string> scope;  // scopes separated by single spaces
  bool operator==(const Discovery&) const = default;
};

struct ClientRegistration {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::string method;  // "preconfigured", "cimd" or "dcr"
  bool operator==(const ClientRegistration&) const = default;
};

struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // Unix time in seconds; absent: never expires
  std::optional<std::string> scope;        // as granted
  bool operator==(const TokenSet&) const = default;
};

struct McpCredential {
  std::string server_url;
  Discovery discovery;
  ClientRegistration client;
  TokenSet tokens;
  bool operator==(const McpCredential&) const = default;
};

// What the caller knows in advance about the OAuth client of one tool server. It has no JSON
// form: it is handed to the connect flow, never stored.
struct OAuthClientPreset {
  std::optional<std::string> client_id;
  std::optional<std::string> client_metadata_url;
  std::optional<std::string> scope;  // replaces whatever discovery chose
  bool operator==(const OAuthClientPreset&) const = default;
};

// The compact JSON text of a record.
template <class T>
std::string write_record_json(const T& record) {
  return json::to_text(record);
}

// A record read from JSON text or from the raw bytes of an HTTP body (which must be UTF-8).
template <class T>
std::expected<T, std::string> read_record_json(std::string_view text) {
  auto read = json::from_text<T>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace pelzan::mcp

namespace pelzan::json {

template <>
struct Record<mcp::ProtectedResourceMetadata> {
  using T = mcp::ProtectedResourceMetadata;
  static constexpr std::string_view name = "ProtectedResourceMetadata";
  static constexpr auto fields = std::make_tuple(field("resource", &T::resource).optional(),
                                                 field("authorization_servers", &T::authorization_servers).defaulted(),
                                                 field("scopes_supported", &T::scopes_supported).defaulted());
};

template <>
struct Record<mcp::AuthServerMetadata> {
  using T = mcp::AuthServerMetadata;
  static constexpr std::string_view name = "AuthServerMetadata";
  static constexpr auto fields = std::make_tuple(
      field("issuer", &T::issuer).defaulted(), field("authorization_endpoint", &T::authorization_endpoint),
      field("token_endpoint", &T::token_endpoint), field("registration_endpoint", &T::registration_endpoint).optional(),
      field("scopes_supported", &T::scopes_supported).defaulted(),
      field("code_challenge_methods_supported", &T::code_challenge_methods_supported).defaulted(),
      field("token_endpoint_auth_methods_supported", &T::token_endpoint_auth_methods_supported).defaulted(),
      field("client_id_metadata_document_supported", &T::client_id_metadata_document_supported).defaulted());
};

template <>
struct Record<mcp::Discovery> {
  using T = mcp::Discovery;
  static constexpr std::string_view name = "Discovery";
  static constexpr auto fields =
      std::make_tuple(field("resource", &T::resource), field("prm", &T::prm).optional(),
                      field("auth_server", &T::auth_server), field("legacy_fallback", &T::legacy_fallback),
                      field("scope", &T::scope).optional());
};

template <>
struct Record<mcp::ClientRegistration> {
  using T = mcp::ClientRegistration;
  static constexpr std::string_view name = "ClientRegistration";
  static constexpr auto fields = std::make_tuple(
      field("client_id", &T::client_id), field("client_secret", &T::client_secret).optional().skip_if_none(),
      field("redirect_uri", &T::redirect_uri), field("method", &T::method));
};

template <>
struct Record<mcp::TokenSet> {
  using T = mcp::TokenSet;
  static constexpr std::string_view name = "TokenSet";
  static constexpr auto fields = std::make_tuple(field("access_token", &T::access_token),
                                                 field("refresh_token", &T::refresh_token).optional().skip_if_none(),
                                                 field("expires_at", &T::expires_at).optional().skip_if_none(),
                                                 field("scope", &T::scope).optional().skip_if_none());
};

template <>
struct Record<mcp::McpCredential> {
  using T = mcp::McpCredential;
  static constexpr std::string_view name = "McpCredential";
  static constexpr auto fields = std::make_tuple(field("server_url", &T::server_url), field("discovery", &T::discovery),
                                                 field("client", &T::client), field("tokens", &T::tokens));
};

template <>
struct Codec<mcp::ProtectedResourceMetadata> : ObjectOnlyCodec<mcp::ProtectedResourceMetadata> {};
template <>
struct Codec<mcp::AuthServerMetadata> : ObjectOnlyCodec<mcp::AuthServerMetadata> {};
template <>
struct Codec<mcp::Discovery> : ObjectOnlyCodec<mcp::Discovery> {};
template <>
struct Codec<mcp::ClientRegistration> : ObjectOnlyCodec<mcp::ClientRegistration> {};
template <>
struct Codec<mcp::TokenSet> : ObjectOnlyCodec<mcp::TokenSet> {};
template <>
struct Codec<mcp::McpCredential> : ObjectOnlyCodec<mcp::McpCredential> {};

}  // namespace pelzan::json
