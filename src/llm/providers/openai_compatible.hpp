// The OpenAI-compatible provider, the one implementation of LlmProvider: it speaks the
// chat-completions protocol to a local Ollama server, the vendors' hosted APIs, custom
// endpoints and the cloud service's own model. Building the provider object, turning one text
// and one LlmClient into a chat request, sending it with its retries and reading the answer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/http_client.hpp"
#include "llm/catalog.hpp"
#include "llm/provider.hpp"

namespace pelzan::core {
class Runtime;
}

namespace pelzan::llm {

// ---- the cloud model's endpoint -----------------------------------------------------------

struct CloudLlmTarget {
  std::string base_url;              // the cloud API base followed by "/v1/llm"
  std::optional<std::string> token;  // the signed-in session's token; none when signed out
};

// A function registered once (by the start-up code) that yields the cloud model's endpoint.
// Readers see it only after the registration has completed.
class CloudEndpointCell {
 public:
  // False when a function was registered before (the first one stays).
  bool register_once(std::function<CloudLlmTarget()> fn);
  // The registered function's answer; nothing before the registration.
  std::optional<CloudLlmTarget> read() const;

 private:
  mutable std::mutex mutex_;
  std::function<CloudLlmTarget()> fn_;
};

// The process-wide cell read by the cloud provider.
CloudEndpointCell& cloud_llm_target_hook();

// The user-facing text for an exhausted cloud quota, from the error body. Registered by the
// cloud account module; without it the text is "API 错误: " and the body.
void set_cloud_quota_error_hook(std::function<std::string(std::string_view body)> fn);

// ---- transport ------------------------------------------------------------------------------

// The HTTP client of every provider but the cloud model: no user agent, no redirects, idle
// connections kept 90 s, TCP no-delay and keep-alive probes every 30 s, no time-outs. Built once.
std::expected<config::HttpClient, std::string> shared_llm_http_client();

// ---- the provider -----------------------------------------------------------------------------

enum class ResponseFormatMode : std::uint8_t { JsonSchemaStrict, JsonSchema, JsonObject };
enum class ThinkingProtocol : std::uint8_t { ReasoningEffort, ThinkingObject, EnableThinking };
std::string_view response_format_mode_name(ResponseFormatMode mode);
std::string_view thinking_protocol_name(ThinkingProtocol protocol);

// What the provider needs of its surroundings; tests hand in their own.
struct ProviderEnv {
  core::Runtime* runtime = nullptr;                // the global runtime when null
  const CloudEndpointCell* cloud = nullptr;        // cloud_llm_target_hook() when null
  std::optional<config::HttpClient> transport;     // the process-wide client of the entry when absent
};

class OpenAiCompatibleProvider final : public LlmProvider {
 public:
  OpenAiCompatibleProvider(BuiltinProvider entry, config::LlmProviderInstance instance, config::HttpClient transport,
                           core::Runtime& runtime);

  LlmResult complete(std::string_view text, const LlmClient& client) const override;
  LlmResult complete_streaming(std::string_view text, const LlmClient& client, StreamSinkPtr sink,
                               StreamTimeouts timeouts) const override;

  const BuiltinProvider& entry() const { return entry_; }
  const config::LlmProviderInstance& instance() const { return instance_; }
  const config::HttpClient& transport() const { return transport_; }
  core::Runtime& runtime() const { return runtime_; }

 private:
  BuiltinProvider entry_;
  config::LlmProviderInstance instance_;
  config::HttpClient transport_;
  core::Runtime& runtime_;
};

// Builds the provider object; the cloud model takes its address and token from the cell. A
// failure to build the HTTP client ends the program.
std::shared_ptr<const OpenAiCompatibleProvider> openai_compatible_provider_new(BuiltinProvider entry,
                                                                             config::LlmProviderInstance instance,
                                                                             ProviderEnv env = {});

struct ChatRequest {
  std::string url;
  std::vector<std::string> structured_keys;
  std::shared_ptr<nlohmann::json> body;  // a JSON object
};

// A request to send, or the outcome to return at once without one.
std::variant<ChatRequest, LlmOutcome> build_chat_request(const OpenAiCompatibleProvider& provider, std::string_view text,
                                                         const LlmClient& client);

std::optional<ThinkingProtocol> thinking_protocol_for(std::string_view id);
nlohmann::json disable_reasoning_params(ThinkingProtocol protocol);
nlohmann::json apply_response_format(ResponseFormatMode mode, const StructuredOutput& output);

struct ChatResponse {
  long status = 0;
  std::string body;
};

// Sends the request with the provider's credentials and retries a rejection in the narrower
// forms (without "stream", with "json_object", without structured output). `body` is changed
// in place by the retries. The time-out bounds each whole exchange.
std::expected<ChatResponse, std::string> send_chat_request(const OpenAiCompatibleProvider& provider, std::string_view url,
                                                           nlohmann::json& body,
                                                           const std::vector<std::string>& structured_keys,
                                                           std::optional<std::chrono::milliseconds> timeout,
                                                           const core::CancelToken& cancel = {});

LlmResult parse_chat_response(const OpenAiCompatibleProvider& provider, const nlohmann::json& answer);

}  // namespace pelzan::llm
