// The cloud recognition endpoint: POST {cloud base}/v1/asr/transcriptions with a WAV body, the
// language in `X-Pelzan-Language` and the signed-in session's bearer token; the answer is
// {"text": "…"} (other keys ignored). Errors are `CLOUD_ASR_` codes. Nothing is retried.
//
// The session token is sent only to an https address or to an http address on a loopback
// host; any other address is refused before anything is sent.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/http_client.hpp"

namespace pelzan::dictation {

// The cloud account as recognition sees it. An environment without a session of its own uses
// account_session(), the signed-in user of the cloud account.
class CloudSession {
 public:
  virtual ~CloudSession() = default;
  // The session's bearer token; nothing when signed out.
  virtual std::optional<std::string> token() const = 0;
};
std::shared_ptr<const CloudSession> signed_out_session();
// The cloud account's session (cloud::load_cloud_session), read at every use.
std::shared_ptr<const CloudSession> account_session();

inline constexpr std::string_view kCloudAsrPath = "/v1/asr/transcriptions";
inline constexpr std::string_view kCloudAsrModelId = "pelzan-cloud-asr";

struct CloudUpload {
  std::string url;
  std::string token;
  std::string language;  // the X-Pelzan-Language value
  std::string body;      // a whole WAV file
  config::HttpClient client;
};

// The recognition client: built once per process on first use with a 20 s limit on the whole
// request and no other settings; a build failure is kept and answered to every later caller.
std::expected<config::HttpClient, std::string> cloud_asr_client();
// The options of that client.
config::HttpClientOptions cloud_asr_client_options();

// The text of an answer body, or "CLOUD_ASR_INVALID_JSON: {reader's message}".
std::expected<std::string, std::string> parse_cloud_asr_answer(std::string_view body);

// Sends the upload (blocking). Errors: "CLOUD_ASR_REQUEST_FAILED: {}" (not sent, transport
// failure, time-out, an address the token may not go to), "CLOUD_ASR_READ_FAILED: {}",
// "CLOUD_ASR_HTTP_{status}" for a status outside 200–299, "CLOUD_ASR_INVALID_JSON: {}".
std::expected<std::string, std::string> cloud_transcribe_upload(const CloudUpload& upload);

// The language header value: trimmed, "auto" when nothing is left.
std::string cloud_language_header(std::string_view language);

}  // namespace pelzan::dictation
