// The one error type of the MCP client library. Every operation that can fail (transport,
// session, connect flow, client registration, token requests) fails with an McpError; its
// kind and fields are for callers to act on, text() is what they log and show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelzan::mcp {

// The parameters of a Bearer challenge from a `www-authenticate` reply header. All three
// are absent when the reply carried no usable Bearer challenge.
struct BearerChallenge {
  std::optional<std::string> resource_metadata;
  std::optional<std::string> scope;
  std::optional<std::string> error;
  bool operator==(const BearerChallenge&) const = default;
};

// In declaration order; the numbers are the index of the alternative in McpError::value.
enum class McpErrorKind : std::uint8_t {
  Network = 0,
  Http = 1,
  AuthorizationRequired = 2,
  Forbidden = 3,
  SessionExpired = 4,
  Rpc = 5,
  Protocol = 6,
  OAuth = 7,
  LoginNotCompleted = 8,
  ClientNotConfigured = 9,
};

struct McpError {
  struct Network {
    std::string text;  // the failure without the URL
    bool operator==(const Network&) const = default;
  };
  struct Http {
    std::uint16_t status = 0;
    std::string body;  // already cut to its limit
    bool operator==(const Http&) const = default;
  };
  struct AuthorizationRequired {
    BearerChallenge challenge;
    bool operator==(const AuthorizationRequired&) const = default;
  };
  struct Forbidden {
    BearerChallenge challenge;
    bool operator==(const Forbidden&) const = default;
  };
  struct SessionExpired {
    bool operator==(const SessionExpired&) const = default;
  };
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
    bool operator==(const Rpc&) const = default;
  };
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  struct OAuth {
    std::string text;
    bool operator==(const OAuth&) const = default;
  };
  struct LoginNotCompleted {
    std::string text;
    bool operator==(const LoginNotCompleted&) const = default;
  };
  struct ClientNotConfigured {
    std::string text;
    bool operator==(const ClientNotConfigured&) const = default;
  };

  using Value = std::variant<Network, Http, AuthorizationRequired, Forbidden, SessionExpired, Rpc, Protocol, OAuth,
                             LoginNotCompleted, ClientNotConfigured>;
  Value value;

  // From any of the alternatives: McpError(McpError::Protocol{"response too large"}).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, McpError> && std::is_constructible_v<Value, T>)
  McpError(T&& alternative) : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  McpErrorKind kind() const { return static_cast<McpErrorKind>(value.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // "network error: …", "HTTP 500: …", "authorization required", "forbidden (…)",
  // "MCP session expired", "MCP error -32601: …", "protocol error: …", "OAuth error: …",
  // "login not completed: …", "client not configured: …".
  std::string text() const;

  bool operator==(const McpError&) const = default;
};

}  // namespace pelzan::mcp
