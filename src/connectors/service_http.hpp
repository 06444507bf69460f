// The HTTP side shared by the connectors that read a service directly: the client of a fetch,
// the rule for a service address the user typed, and the user texts of a failed request.
//
// The connector clients follow no redirect (a 3xx answer is a failure status with its text:
// libcurl would resend custom token headers to whatever host a redirect names) and keep
// certificate checks on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/http_client.hpp"
#include "url/url.hpp"

namespace pelzan::connectors {

inline constexpr std::string_view kConnectorUserAgent = "Pelzan/0.2.55";
inline constexpr std::chrono::seconds kConnectorRequestTimeout{20};
inline constexpr std::chrono::seconds kConnectorMcpTimeout{30};
inline constexpr std::string_view kReplyTooLargeMessage = "服务器的响应过大（超过 8 MiB），已停止读取";

// User agent "Pelzan/0.2.55", 20 s per request, no redirects.
std::expected<config::HttpClient, std::string> connector_rest_client();
// The same for the hosted MCP connectors, 30 s per request.
std::expected<config::HttpClient, std::string> connector_mcp_client();

// Trims Unicode White_Space and accepts https, or http to localhost, 127.0.0.1 or [::1]:
// "地址无效: {text}" for a text that is not an absolute URL, "只支持 https 地址" otherwise.
std::expected<url::Url, std::string> check_service_url(std::string_view text);

// The Authorization value of HTTP Basic authentication: "Basic " and the Base64 of "user:password".
std::string basic_credentials(std::string_view user, std::string_view password);

// The user text of an answer whose status lies outside 200 to 299.
std::string http_status_message(std::uint16_t status, std::string_view body);
// The user text of a request that produced no answer or whose answer could not be read whole:
// "连接超时", "无法连接到服务器", kReplyTooLargeMessage for a body past config::kMaxReplyBytes,
// or "网络错误: " and the client's description of the failure (never its message, which may
// name the host, port or URL).
std::string request_error_message(const config::HttpError& error);

}  // namespace pelzan::connectors
