#include "dictation/cloud_asr.hpp"

#include <fmt/format.h>

#include <chrono>

#include "cloud/account.hpp"
#include "core/json/codec.hpp"
#include "settings/settings.hpp"

namespace pelzan::dictation {
namespace {

struct CloudAsrResponse {
  std::string text;
};

class SignedOut final : public CloudSession {
 public:
  std::optional<std::string> token() const override { return std::nullopt; }
};

// The signed-in user of the cloud account, read at every use.
class AccountSession final : public CloudSession {
 public:
  std::optional<std::string> token() const override {
    auto session = cloud::load_cloud_session();
    if (!session) return std::nullopt;
    return session->token;
  }
};

}  // namespace
}  // namespace pelzan::dictation

namespace pelzan::json {
template <>
struct Record<dictation::CloudAsrResponse> {
  static constexpr std::string_view name = "CloudAsrResponse";
  static constexpr auto fields = std::make_tuple(field("text", &dictation::CloudAsrResponse::text));
};
}  // namespace pelzan::json

namespace pelzan::dictation {

std::shared_ptr<const CloudSession> signed_out_session() {
  static const auto s = std::make_shared<const SignedOut>();
  return s;
}

std::shared_ptr<const CloudSession> account_session() {
  static const auto s = std::make_shared<const AccountSession>();
  return s;
}

config::HttpClientOptions cloud_asr_client_options() {
  config::HttpClientOptions o;
  o.timeout = std::chrono::milliseconds(20'000);
  return o;
}

std::expected<config::HttpClient, std::string> cloud_asr_client() {
  static config::BuildOnce<std::expected<config::HttpClient, std::string>> once;
  return once.get([] { return config::HttpClient::build(cloud_asr_client_options()); });
}

std::expected<std::string, std::string> parse_cloud_asr_answer(std::string_view body) {
  auto parsed = json::from_text<CloudAsrResponse>(body);
  if (!parsed) return std::unexpected("CLOUD_ASR_INVALID_JSON: " + parsed.error().text());
  return std::move(parsed->text);
}

std::string cloud_language_header(std::string_view language) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!language.empty() && ws(language.front())) language.remove_prefix(1);
  while (!language.empty() && ws(language.back())) language.remove_suffix(1);
  return language.empty() ? std::string("auto") : std::string(language);
}

std::expected<std::string, std::string> cloud_transcribe_upload(const CloudUpload& upload) {
  // The bearer token must not travel in the clear to a host of the network.
  if (!settings::is_allowed_cloud_base(upload.url))
    return std::unexpected(std::string(
        "CLOUD_ASR_REQUEST_FAILED: the session token is sent only to an https address or to http on a loopback host"));
  config::HttpRequest request;
  request.method = "POST";
  request.url = upload.url;
  request.headers = {{"Authorization", "Bearer " + upload.token},
                     {"Content-Type", "audio/wav"},
                     {"X-Pelzan-Language", upload.language}};
  request.body = upload.body;
  auto response = upload.client.send(request);
  if (!response) return std::unexpected("CLOUD_ASR_REQUEST_FAILED: " + response.error().message);
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("CLOUD_ASR_HTTP_{}", response->status));
  return parse_cloud_asr_answer(response->body);
}

}  // namespace pelzan::dictation
