// Requests to the cloud API: the one cloud client of the process, the authorised GET and POST
// (bearer token, JSON answers, the local sign-out on 401), the plain POST of the sign-in
// requests, the account request and the user messages of failed answers (quota included).
// Every function blocks its thread until the answer is read; callers run them as tasks.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/account.hpp"
#include "config/http_client.hpp"
#include "core/json/node.hpp"

namespace pelzan::cloud {

inline constexpr std::string_view kSignedOutMessage = "未登录";
inline constexpr std::string_view kNotDeliveredPrefix = "连接 pelzan Cloud 失败：";
inline constexpr std::string_view kGeneralQuotaMessage =
    "Pelzan Cloud 的 AI 额度已用完，本地识别和纠错照常可用。可以在「账户」里查看重置时间或升级 Pro。";

// The settings of the cloud client: the cloud user agent, keep-alive every 30 s, idle pooled
// connections closed after 90 s, the whole request bounded by cloud_request_timeout().
config::HttpClientOptions cloud_client_options();
// The cloud client, built on the first call; a failed build is answered to every later caller.
std::expected<config::HttpClient, std::string> cloud_http_client();

// The limit of one cloud request from sending to the end of the answer: 20 s. Tests shorten it.
std::chrono::milliseconds cloud_request_timeout();
void set_cloud_request_timeout(std::chrono::milliseconds timeout);

// A delivered answer.
struct CloudAnswer {
  long status = 0;
  std::string body;
};

// Sends one request to the API base followed by `path` (with the bearer `token` when given, a
// JSON body when given). Errors: the client's build error, "连接 pelzan Cloud 失败：" + the
// transport's text.
std::expected<CloudAnswer, std::string> cloud_send(CloudAccount& account, std::string_view method,
                                                   std::string_view path, const std::optional<std::string>& token,
                                                   const std::optional<std::string>& json_body);

// The authorised helpers: "未登录" without a session (nothing sent), the sign-out on 401, the
// message of cloud_error_message outside 2xx, the JSON reader's text for a body that is not JSON.
std::expected<json::Node, std::string> cloud_get(CloudAccount& account, std::string_view path);
std::expected<json::Node, std::string> cloud_post(CloudAccount& account, std::string_view path,
                                                  const json::Node& body);
std::expected<json::Node, std::string> cloud_get(std::string_view path);
std::expected<json::Node, std::string> cloud_post(std::string_view path, const json::Node& body);

// GET /v1/me; on success the answer becomes the cached account record.
std::expected<json::Node, std::string> fetch_cloud_me(CloudAccount& account);
std::expected<json::Node, std::string> fetch_cloud_me();

// The message of an answer outside 2xx.
std::string cloud_error_message(long status, std::string_view body);
// The message of an exhausted AI quota, from the answer's body (local time zone for the reset).
std::string cloud_quota_error(std::string_view body);

// A JSON body's text: the parsed value or the JSON reader's text.
std::expected<json::Node, std::string> read_json_body(std::string_view body);

}  // namespace pelzan::cloud
