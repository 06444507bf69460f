#include "mcp_client/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "mcp_client/transport.hpp"
#include "url/url.hpp"

namespace pelzan::mcp {

namespace {

using njson = nlohmann::json;

// How long one poll waits before the cancel token and the idle limit are looked at again.
constexpr int kPollSliceMs = 50;

std::string system_error_text(int err) { return std::strerror(err); }

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) return;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void finish_connection(int fd, std::string_view answer) {
  if (!answer.empty()) send_all(fd, answer);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

enum class HeadOutcome { Read, Idle, Cancelled };

// Reads a request head: up to the limit, the end of the stream, a failed read, or CR LF CR LF.
HeadOutcome read_head(int fd, std::string& head, const core::Clock& clock, const core::CancelToken& cancel) {
  const core::SteadyTime idle_deadline = clock.now() + kIdleConnectionLimit;
  char buf[kCallbackHeadLimit];
  while (head.size() < kCallbackHeadLimit) {
    if (cancel.cancelled()) return HeadOutcome::Cancelled;
    if (clock.now() >= idle_deadline) return HeadOutcome::Idle;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollSliceMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return HeadOutcome::Read;
    const ssize_t n = ::recv(fd, buf, kCallbackHeadLimit - head.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return HeadOutcome::Read;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) return HeadOutcome::Read;
  }
  return HeadOutcome::Read;
}

// The second word of the first line.
std::string request_target(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int word = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (start == i) break;
    if (++word == 2) return std::string(line.substr(start, i - start));
  }
  return {};
}

std::string page(bool success) {
  const std::string title = success ? "已连接 Connected" : "未完成 Not connected";
  const std::string message = success ? "授权完成，可以关闭此页面回到 Pelzan。You can close this tab."
                                      : "授权未完成，请回到 Pelzan 重试。Please return to Pelzan and try again.";
  return "<!doctype html><meta charset=utf-8><title>" + title +
         "</title><body style=\"font-family:system-ui;padding:3em\"><h2>" + title + "</h2><p>" + message + "</p>";
}

}  // namespace

std::string not_found_answer() { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; }

std::string login_page_answer(bool success) {
  const std::string body = page(success);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), redirect_uri_(std::move(other.redirect_uri_)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    redirect_uri_ = std::move(other.redirect_uri_);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<LoopbackListener, std::string> wait_for_browser_redirect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  LoopbackListener listener;
  listener.fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(system_error_text(errno));
  if (::listen(fd, 16) != 0) return std::unexpected(system_error_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  listener.port_ = ntohs(addr.sin_port);
  listener.redirect_uri_ = "http://127.0.0.1:" + std::to_string(listener.port_) + "/callback";
  return listener;
}

std::string registration_body(std::string_view redirect_uri) {
  njson body = {{"application_type", "native"},
                {"client_name", "Pelzan"},
                {"grant_types", {"authorization_code", "refresh_token"}},
                {"redirect_uris", {std::string(redirect_uri)}},
                {"response_types", {"code"}},
                {"token_endpoint_auth_method", "none"}};
  return body.dump();  // nlohmann::json keeps members sorted by name
}

std::expected<RegisteredClient, McpError> register_client(const config::HttpClient& http, const Discovery& discovery,
                                                          const OAuthClientPreset& preset,
                                                          const core::CancelToken& cancel) {
  auto listener = wait_for_browser_redirect(0);
  if (!listener) return std::unexpected(McpError::OAuth{"cannot open loopback port: " + listener.error()});
  RegisteredClient out{std::move(*listener), {}};
  out.client.redirect_uri = out.listener.redirect_uri();
  const AuthServerMetadata& metadata = discovery.auth_server;

  if (preset.client_id) {
    out.client.client_id = *preset.client_id;
    out.client.method = "preconfigured";
    return out;
  }
  if (metadata.client_id_metadata_document_supported && preset.client_metadata_url) {
    out.client.client_id = *preset.client_metadata_url;
    out.client.method = "cimd";
    return out;
  }
  if (!metadata.registration_endpoint) {
    return std::unexpected(McpError::ClientNotConfigured{
        metadata.issuer +
        " does not support dynamic client registration; Pelzan needs a client id registered with this vendor"});
  }
  if (!url::is_secure_or_loopback(*metadata.registration_endpoint)) {
    return std::unexpected(McpError::OAuth{"registration endpoint must be https, or http on a loopback host"});
  }

  config::HttpRequest request;
  request.method = "POST";
  request.url = *metadata.registration_endpoint;
  request.timeout = kRegistrationTimeout;
  request.cancel = cancel;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = registration_body(out.client.redirect_uri);
  auto exchanged = send_for_json(http, std::move(request), cancel);
  if (!exchanged) return std::unexpected(exchanged.error());
  const long status = exchanged->status;
  njson& reply = exchanged->body;
  if (status < 200 || status > 299) {
    return std::unexpected(McpError::OAuth{"client registration failed (" + config::http_status_text(status) +
                                           "): " + truncate_with_ellipsis(reply.dump(), kOAuthTextLimit)});
  }
  auto id = reply.is_object() ? reply.find("client_id") : reply.end();
  if (!reply.is_object() || id == reply.end() || !id->is_string()) {
    return std::unexpected(McpError::OAuth{"registration returned no client_id"});
  }
  out.client.client_id = id->get<std::string>();
  if (auto secret = reply.find("client_secret"); secret != reply.end() && secret->is_string()) {
    out.client.client_secret = secret->get<std::string>();
  }
  out.client.method = "dcr";
  return out;
}

CallbackVerdict judge_callback_request(std::string_view head, std::string_view state) {
  CallbackVerdict verdict;
  auto target = url::parse("http://127.0.0.1" + request_target(decode_utf8_lossy(head)));
  if (!target) return verdict;
  if (target->path != "/callback") {
    verdict.action = CallbackVerdict::Action::NotFound;
    return verdict;
  }
  verdict.action = CallbackVerdict::Action::Page;
  verdict.ends_wait = true;
  const auto got_state = url::query_param(*target, "state");
  if (!got_state || *got_state != state) {
    verdict.ends_wait = false;
    verdict.outcome = std::unexpected(McpError::OAuth{"state mismatch — ignored a callback that this login did not start"});
  } else if (auto error = url::query_param(*target, "error")) {
    const std::string text = *error + " " + url::query_param(*target, "error_description").value_or("");
    verdict.outcome = std::unexpected(McpError::LoginNotCompleted{truncate_with_ellipsis(text, kOAuthTextLimit)});
  } else if (auto code = url::query_param(*target, "code")) {
    verdict.outcome = std::move(*code);
  } else {
    verdict.outcome = std::unexpected(McpError::OAuth{"callback without code"});
  }
  return verdict;
}

std::expected<std::string, McpError> serve_login_callback(LoopbackListener& listener, std::string_view state,
                                                          const core::Clock& clock, const core::CancelToken& cancel) {
  const auto abandoned = [] { return std::unexpected(McpError::LoginNotCompleted{"login abandoned"}); };
  while (true) {
    if (cancel.cancelled()) return abandoned();
    if (!listener.is_open()) return std::unexpected(McpError::OAuth{"the loopback listener is closed"});
    pollfd p{listener.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollSliceMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const int conn = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(McpError::OAuth{system_error_text(errno)});
    }
    std::string head;
    const HeadOutcome read = read_head(conn, head, clock, cancel);
    if (read == HeadOutcome::Cancelled) {
      ::close(conn);
      return abandoned();
    }
    if (read == HeadOutcome::Idle) {
      ::close(conn);
      continue;
    }
    CallbackVerdict verdict = judge_callback_request(head, state);
    if (verdict.action == CallbackVerdict::Action::Drop) {
      ::close(conn);
      continue;
    }
    if (verdict.action == CallbackVerdict::Action::NotFound) {
      finish_connection(conn, not_found_answer());
      continue;
    }
    finish_connection(conn, login_page_answer(verdict.outcome->has_value()));
    if (verdict.ends_wait) return std::move(*verdict.outcome);
  }
}

}  // namespace pelzan::mcp
