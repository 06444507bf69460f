// The language-model façade and provider interface. Every language-model request goes through
// an `LlmProvider` (one implementation: the OpenAI-compatible provider) held by an `LlmClient`,
// the options of one use; callers call the façade, which passes disabled clients through
// without a request. Calls block the calling thread until the answer is in, so they run on a
// blocking worker, never on the task pool; a caller that bounds the total time runs the call
// under its own timer and cancel token, and fires the token when it stops waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "core/cancel.hpp"
#include "core/runtime.hpp"

namespace pelzan::llm {

struct StructuredOutput;

struct LlmOutcome {
  std::string text;
  std::optional<std::string> error;
  std::optional<std::uint32_t> total_tokens;
  bool success = true;
  bool operator==(const LlmOutcome&) const = default;
};

enum class LlmStage : std::uint8_t { Loading, Tokenizing, Decoding, Generating, Complete };

struct LlmProgress {
  LlmStage stage = LlmStage::Loading;
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  std::uint8_t percentage = 0;
  std::optional<double> tokens_per_sec;
  std::optional<double> estimated_remaining_secs;
  std::optional<double> elapsed_secs;
};

// The sending end of a progress channel. The receiver sees the channel end once every copy of
// the sender is released.
class ProgressSender {
 public:
  virtual ~ProgressSender() = default;
  virtual bool send(const LlmProgress& progress) = 0;
};
using ProgressSenderPtr = std::shared_ptr<ProgressSender>;

// The receiver of a streamed answer. `on_text` gets the whole answer text so far after every
// content delta that is not empty and must not block; `is_cancelled` is polled often and must
// be cheap. Shared with the caller, which does its own locking.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void on_text(std::string_view text) = 0;
  virtual bool is_cancelled() const = 0;
};
using StreamSinkPtr = std::shared_ptr<StreamSink>;

// `first_token` bounds the wait for the answer's head and again for its first event; `idle`
// the wait for more data after an event. Messages print whole seconds.
struct StreamTimeouts {
  std::chrono::nanoseconds first_token{0};
  std::chrono::nanoseconds idle{0};
};

class LlmProvider;

struct LlmClient {
  config::LlmProviderConfig config;
  std::string system_prompt;
  std::shared_ptr<const StructuredOutput> structured_output;
  std::uint32_t max_tokens = 1024;
  float temperature = 0.7f;
  bool provider_enabled = true;
  bool wrap_raw_transcript = false;
  std::shared_ptr<const LlmProvider> provider;
  // Fired by a caller that abandons the call (its own timer ran out): the transfer stops.
  core::CancelToken cancel;
};

using LlmResult = std::expected<LlmOutcome, std::string>;

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  virtual LlmResult complete(std::string_view text, const LlmClient& client) const = 0;
  // Default: complete(), then the sender is released without sending anything.
  virtual LlmResult complete_with_progress(std::string_view text, const LlmClient& client,
                                           ProgressSenderPtr progress) const;
  // Default: complete(), the sink never called.
  virtual LlmResult complete_streaming(std::string_view text, const LlmClient& client, StreamSinkPtr sink,
                                       StreamTimeouts timeouts) const;
};

// The outcome of a disabled client: the input unchanged, success, no request.
LlmOutcome pass_through_outcome(std::string_view text);

LlmResult llm_complete(const LlmClient& client, std::string_view text);
LlmResult llm_complete_with_progress(const LlmClient& client, std::string_view text, ProgressSenderPtr progress);
LlmResult llm_complete_streaming(const LlmClient& client, std::string_view text, StreamSinkPtr sink,
                                 StreamTimeouts timeouts);

// A plain completion on a blocking worker, raced against `limit` on `clock`. Answers nullopt when
// the limit passes first, and also when the call fails once it has passed: a request time-out set
// to the same limit starts a moment after it, so that failure is the limit's. An abandoned call is
// cancelled (its transfer stops); a call that throws answers the exception's text as its error.
std::optional<LlmResult> llm_complete_within(core::Runtime& runtime, const core::Clock& clock, LlmClient client,
                                             std::string text, std::chrono::nanoseconds limit);

}  // namespace pelzan::llm
