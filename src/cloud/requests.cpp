// The cloud client, the request helpers and the messages of failed answers.
#include "cloud/requests.hpp"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <limits>

#include "text/text.hpp"

namespace pelzan::cloud {

namespace {

std::atomic<std::int64_t> g_timeout_ms{20'000};

std::optional<std::string> bearer(CloudAccount& account) {
  auto session = account.load_session();
  if (!session) return std::nullopt;
  return session->token;
}

std::expected<json::Node, std::string> authorised(CloudAccount& account, std::string_view method,
                                                  std::string_view path, const std::optional<std::string>& body) {
  auto token = bearer(account);
  if (!token) return std::unexpected(std::string(kSignedOutMessage));
  auto answer = cloud_send(account, method, path, token, body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 401) account.sign_out_rejected_session();
  if (answer->status < 200 || answer->status > 299) return std::unexpected(cloud_error_message(answer->status, answer->body));
  return read_json_body(answer->body);
}

// A quota member read as a signed 64-bit integer; anything else is 0.
std::int64_t quota_int(const json::Node* n) {
  if (n == nullptr) return 0;
  if (n->kind == json::Node::Kind::Int) return n->integer;
  if (n->kind == json::Node::Kind::UInt && n->uinteger <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(n->uinteger);
  return 0;
}

// The local calendar time of `ms` after the epoch; nothing when it is no real date.
std::optional<std::tm> local_moment(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) secs -= 1;
  // Beyond about ±262,000 years no calendar answers.
  constexpr std::int64_t kLimit = 8'210'266'876'799LL;
  if (secs > kLimit || secs < -kLimit - 62'167'219'200LL) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::chrono::milliseconds cloud_request_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_cloud_request_timeout(std::chrono::milliseconds timeout) { g_timeout_ms.store(timeout.count()); }

config::HttpClientOptions cloud_client_options() {
  config::HttpClientOptions o = config::shared_client_options();
  o.user_agent = std::string(config::kCloudUserAgent);
  o.tcp_keepalive = std::chrono::seconds{30};
  o.pool_idle_timeout = std::chrono::seconds{90};
  o.timeout = std::chrono::milliseconds{20'000};
  return o;
}

std::expected<config::HttpClient, std::string> cloud_http_client() {
  static config::BuildOnce<std::expected<config::HttpClient, std::string>> once;
  return once.get([] { return config::HttpClient::build(cloud_client_options()); });
}

std::expected<CloudAnswer, std::string> cloud_send(CloudAccount& account, std::string_view method,
                                                   std::string_view path, const std::optional<std::string>& token,
                                                   const std::optional<std::string>& json_body) {
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  config::HttpRequest request;
  request.method = std::string(method);
  request.url = account.api_base() + std::string(path);
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *json_body;
  }
  request.timeout = cloud_request_timeout();
  auto response = client->send(request);
  if (!response) return std::unexpected(std::string(kNotDeliveredPrefix) + response.error().message);
  return CloudAnswer{response->status, std::move(response->body)};
}

std::expected<json::Node, std::string> read_json_body(std::string_view body) {
  auto parsed = json::parse_text(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

std::expected<json::Node, std::string> cloud_get(CloudAccount& account, std::string_view path) {
  return authorised(account, "GET", path, std::nullopt);
}

std::expected<json::Node, std::string> cloud_post(CloudAccount& account, std::string_view path, const json::Node& body) {
  json::Writer w(json::Style::Compact);
  json::write_any(w, body);
  return authorised(account, "POST", path, w.take());
}

std::expected<json::Node, std::string> cloud_get(std::string_view path) { return cloud_get(cloud_account(), path); }
std::expected<json::Node, std::string> cloud_post(std::string_view path, const json::Node& body) {
  return cloud_post(cloud_account(), path, body);
}

std::expected<json::Node, std::string> fetch_cloud_me(CloudAccount& account) {
  auto me = cloud_get(account, "/v1/me");
  if (me) account.set_account_record(*me);
  return me;
}
std::expected<json::Node, std::string> fetch_cloud_me() { return fetch_cloud_me(cloud_account()); }

std::string cloud_error_message(long status, std::string_view body) {
  std::string detail;
  auto parsed = json::parse_text(body);
  const json::Node* error = parsed && parsed->is_object() ? parsed->find("error") : nullptr;
  if (error != nullptr && error->is_string())
    detail = error->text;
  else
    detail = std::string(text::take_chars(body, 200));
  if (status == 401) return "登录已失效，请重新登录";
  if (status == 402 || detail == "quota_exceeded") return cloud_quota_error(body);
  if (status == 429) return "请求太频繁，请稍后再试";
  return fmt::format("服务器返回 {}：{}", status, detail);
}

std::string cloud_quota_error(std::string_view body) {
  auto parsed = json::parse_text(body);
  if (!parsed || !parsed->is_object()) return std::string(kGeneralQuotaMessage);
  const json::Node* quota = parsed->find("quota");
  if (quota == nullptr || !quota->is_object()) return std::string(kGeneralQuotaMessage);
  const std::int64_t limit = quota_int(quota->find("limit"));
  const std::int64_t remaining = quota_int(quota->find("remaining"));
  const std::int64_t resets_at = quota_int(quota->find("resetsAt"));
  const std::int64_t required = quota_int(parsed->find("required"));
  const json::Node* period = quota->find("period");
  const std::string p = period != nullptr && period->is_string() ? period->text : std::string();
  const auto moment = local_moment(resets_at);
  if (p == "month") {
    const std::string reset = moment ? format_tm(*moment, "%Y-%m-%d") + " " : std::string();
    return "本月 Pelzan Cloud AI 额度已用完，" + reset + "恢复。本地识别和纠错照常可用。";
  }
  if (p == "day") {
    const std::string reset = moment ? "本地时间 " + format_tm(*moment, "%H:%M") : std::string("每天 00:00 UTC");
    if (remaining > 0 && required > remaining)
      return fmt::format(
          "这段内容约 {} 字/词，超过今天剩余的 {} 字/词（免费版每天 {}，{}重置）。本地识别和纠错照常可用，可以分段处理或在「账户」里升级 Pro。",
          required, remaining, limit, reset);
    return fmt::format("今天的免费云端 AI 额度（{} 字/词）已用完，{}恢复。本地识别和纠错照常可用，也可以在「账户」里升级 Pro。",
                       limit, reset);
  }
  return std::string(kGeneralQuotaMessage);
}

}  // namespace pelzan::cloud
