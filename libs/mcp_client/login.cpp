#include "mcp_client/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_client/transport.hpp"
#include "url/url.hpp"

namespace pelzan::mcp {

namespace {

using njson = nlohmann::json;

// How long one poll waits before the cancel token and the deadlines are looked at again.
constexpr int kPollSliceMs = 50;

std::string system_error_text(int err) { return std::strerror(err); }

// How long one answer may take to leave; the answers are small enough for the socket buffer,
// so only a peer that stopped reading meets the bound.
constexpr std::chrono::milliseconds kAnswerSendLimit{1'000};

void send_all(int fd, std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerSendLimit;
  while (!bytes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends the whole answer (write errors are not reported) and ends the sending side.
void answer_connection(int fd, std::string_view answer) {
  send_all(fd, answer);
  ::shutdown(fd, SHUT_WR);
}

// One browser connection whose request head is being read: it has until `deadline` to send
// it, and the head is judged on at most kCallbackHeadLimit bytes.
struct PendingConnection {
  int fd = -1;
  core::SteadyTime deadline;
  std::string head;
};

// Every connection the wait still holds; closed when the wait ends, however it ends.
class PendingConnections {
 public:
  PendingConnections() = default;
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;
  ~PendingConnections() {
    for (auto& c : items) ::close(c.fd);
  }
  void drop(std::size_t i) {
    ::close(items[i].fd);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
  }
  std::vector<PendingConnection> items;
};

enum class ReadStep { More, Done };

// Reads what has arrived on a connection. The head is done when the buffer is full, the peer
// ends the stream, a read fails (the bytes read so far are used), or CR LF CR LF has arrived.
ReadStep read_available(PendingConnection& c) {
  char buf[kCallbackHeadLimit];
  while (c.head.size() < kCallbackHeadLimit) {
    const ssize_t n = ::recv(c.fd, buf, kCallbackHeadLimit - c.head.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStep::More;
    if (n <= 0) return ReadStep::Done;
    c.head.append(buf, static_cast<std::size_t>(n));
    if (c.head.size() >= 4 && c.head.find("\r\n\r\n") != std::string::npos) return ReadStep::Done;
  }
  return ReadStep::Done;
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
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(system_error_text(errno));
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
  // Connections are read side by side, each under its own deadline, so that connections which
  // send nothing (another local account may open them) never hold back the browser's redirect.
  const auto abandoned = [] { return std::unexpected(McpError::LoginNotCompleted{"login abandoned"}); };
  PendingConnections pending;
  std::vector<pollfd> polled;
  while (true) {
    if (cancel.cancelled()) return abandoned();
    if (!listener.is_open()) return std::unexpected(McpError::OAuth{"the loopback listener is closed"});
    polled.assign(1, pollfd{listener.native_handle(), POLLIN, 0});
    for (const auto& c : pending.items) polled.push_back(pollfd{c.fd, POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), kPollSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(McpError::OAuth{system_error_text(errno)});

    // Heads that arrived (from the back, so that dropping keeps the earlier indices valid).
    const core::SteadyTime now = clock.now();
    for (std::size_t i = pending.items.size(); i-- > 0;) {
      PendingConnection& c = pending.items[i];
      const bool readable = polled[i + 1].revents != 0;
      if (!readable) {
        if (now >= c.deadline) pending.drop(i);  // gave up without a whole head
        continue;
      }
      if (read_available(c) == ReadStep::More) {
        if (now >= c.deadline) pending.drop(i);
        continue;
      }
      CallbackVerdict verdict = judge_callback_request(c.head, state);
      if (verdict.action == CallbackVerdict::Action::NotFound) {
        answer_connection(c.fd, not_found_answer());
      } else if (verdict.action == CallbackVerdict::Action::Page) {
        answer_connection(c.fd, login_page_answer(verdict.outcome->has_value()));
        if (verdict.ends_wait) return std::move(*verdict.outcome);
      }
      pending.drop(i);
    }

    // New connections: every one waiting in the backlog. At the cap the oldest is given up.
    if (polled[0].revents == 0) continue;
    while (true) {
      const int conn = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
        return std::unexpected(McpError::OAuth{system_error_text(errno)});
      }
      if (pending.items.size() >= kMaxCallbackConnections) pending.drop(0);
      pending.items.push_back(PendingConnection{conn, now + kIdleConnectionLimit, {}});
    }
  }
}

}  // namespace pelzan::mcp
