#include "connectors/service_http.hpp"

#include "connectors/items.hpp"
#include "core/base64.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {

namespace {

std::expected<config::HttpClient, std::string> build_client(std::chrono::seconds timeout) {
  config::HttpClientOptions options;
  options.user_agent = std::string(kConnectorUserAgent);
  options.redirects = config::RedirectPolicy::None;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  return config::HttpClient::build(std::move(options));
}

}  // namespace

std::expected<config::HttpClient, std::string> connector_rest_client() { return build_client(kConnectorRequestTimeout); }
std::expected<config::HttpClient, std::string> connector_mcp_client() { return build_client(kConnectorMcpTimeout); }

std::expected<url::Url, std::string> check_service_url(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  auto parsed = url::parse_address(trimmed);
  if (!parsed) return std::unexpected("地址无效: " + std::string(trimmed));
  if (parsed->scheme == "https" && !parsed->host.empty()) return parsed;
  if (parsed->scheme == "http" &&
      (parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]")) {
    return parsed;
  }
  return std::unexpected("只支持 https 地址");
}

std::string basic_credentials(std::string_view user, std::string_view password) {
  return "Basic " + core::base64_encode(std::string(user) + ":" + std::string(password));
}

std::string http_status_message(std::uint16_t status, std::string_view body) {
  switch (status) {
    case 401:
      return "凭据无效或已过期（HTTP 401）";
    case 403:
      return "没有读取权限，请检查凭据和权限范围（HTTP 403）";
    case 404:
      return "地址不存在（HTTP 404）";
    case 429:
      return "请求过于频繁，请稍后再试（HTTP 429）";
    default:
      return "HTTP " + std::to_string(status) + ": " + compact_snippet(body, 160);
  }
}

std::string request_error_message(const config::HttpError& error) {
  switch (error.kind) {
    case config::HttpErrorKind::Timeout:
      return "连接超时";
    case config::HttpErrorKind::Connect:
    case config::HttpErrorKind::Tls:
      return "无法连接到服务器";
    case config::HttpErrorKind::TooLarge:
      return std::string(kReplyTooLargeMessage);
    default:
      return "网络错误: " + error.description;
  }
}

}  // namespace pelzan::connectors
