// The two ends of a browser login: the client identity at the authorisation server (a
// preset id, a client ID metadata document URL or dynamic registration) and the loopback
// listener on 127.0.0.1 that receives the browser's redirect to "/callback".
//
// The listener is owned by the login that opened it: dropping it closes the port.
// serve_login_callback reads every open connection side by side and returns when the
// redirect of this login arrives or its cancel token fires; a connection that has not sent a
// whole request head within kIdleConnectionLimit is dropped, and at most
// kMaxCallbackConnections are held (a new one pushes out the oldest), so connections that send
// nothing never hold back the browser's redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/http_client.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "mcp_client/error.hpp"
#include "mcp_client/oauth_records.hpp"

namespace pelzan::mcp {

inline constexpr std::size_t kCallbackHeadLimit = 8192;
inline constexpr std::chrono::milliseconds kRegistrationTimeout{15'000};
inline constexpr std::chrono::milliseconds kIdleConnectionLimit{5'000};
inline constexpr std::size_t kMaxCallbackConnections = 32;
inline constexpr std::size_t kOAuthTextLimit = 200;

class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  bool is_open() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/callback" with the port actually bound.
  const std::string& redirect_uri() const { return redirect_uri_; }
  void close();
  int native_handle() const { return fd_; }

 private:
  friend std::expected<LoopbackListener, std::string> wait_for_browser_redirect(std::uint16_t port);
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string redirect_uri_;
};

// Binds 127.0.0.1:port (0: a port the system picks); the error is the system's text.
std::expected<LoopbackListener, std::string> wait_for_browser_redirect(std::uint16_t port);

struct RegisteredClient {
  LoopbackListener listener;
  ClientRegistration client;
};

// Opens a listener on a system-chosen port and obtains the client for its redirect URI.
std::expected<RegisteredClient, McpError> register_client(const config::HttpClient& http, const Discovery& discovery,
                                                          const OAuthClientPreset& preset,
                                                          const core::CancelToken& cancel = {});

// The exact body of a dynamic registration for one redirect URI (members sorted by name).
std::string registration_body(std::string_view redirect_uri);

// Answers the browser's requests until the redirect with `state` arrives: its code, or the
// error it carries. A fired cancel token ends the wait with LoginNotCompleted "login
// abandoned"; `clock` times idle connections.
std::expected<std::string, McpError> serve_login_callback(LoopbackListener& listener, std::string_view state,
                                                          const core::Clock& clock,
                                                          const core::CancelToken& cancel = {});

// What the listener does with one request head: close without an answer, answer 404, or
// answer the page; `outcome` is set for a page, and `ends_wait` when it ends the login.
struct CallbackVerdict {
  enum class Action { Drop, NotFound, Page } action = Action::Drop;
  std::optional<std::expected<std::string, McpError>> outcome;
  bool ends_wait = false;
};
CallbackVerdict judge_callback_request(std::string_view head, std::string_view state);

// The answers the listener sends, byte for byte.
std::string not_found_answer();
std::string login_page_answer(bool success);

}  // namespace pelzan::mcp
