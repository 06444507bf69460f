#include "llm/provider.hpp"

namespace pelzan::llm {

LlmResult LlmProvider::complete_with_progress(std::string_view text, const LlmClient& client,
                                              ProgressSenderPtr progress) const {
  auto result = complete(text, client);
  progress.reset();
  return result;
}

LlmResult LlmProvider::complete_streaming(std::string_view text, const LlmClient& client, StreamSinkPtr sink,
                                          StreamTimeouts) const {
  sink.reset();
  return complete(text, client);
}

LlmOutcome pass_through_outcome(std::string_view text) { return LlmOutcome{std::string(text), std::nullopt, std::nullopt, true}; }

LlmResult llm_complete(const LlmClient& client, std::string_view text) {
  if (!client.provider_enabled) return pass_through_outcome(text);
  if (!client.provider) return std::unexpected(std::string("LLM provider not built"));
  return client.provider->complete(text, client);
}

LlmResult llm_complete_with_progress(const LlmClient& client, std::string_view text, ProgressSenderPtr progress) {
  if (!client.provider_enabled) {
    progress.reset();
    return pass_through_outcome(text);
  }
  if (!client.provider) return std::unexpected(std::string("LLM provider not built"));
  return client.provider->complete_with_progress(text, client, std::move(progress));
}

LlmResult llm_complete_streaming(const LlmClient& client, std::string_view text, StreamSinkPtr sink,
                                 StreamTimeouts timeouts) {
  if (!client.provider_enabled) {
    sink.reset();
    return pass_through_outcome(text);
  }
  if (!client.provider) return std::unexpected(std::string("LLM provider not built"));
  return client.provider->complete_streaming(text, client, std::move(sink), timeouts);
}

std::optional<LlmResult> llm_complete_within(core::Runtime& runtime, const core::Clock& clock, LlmClient client,
                                             std::string text, std::chrono::nanoseconds limit) {
  core::CancelSource abandon;
  client.cancel = abandon.token();
  const core::SteadyTime deadline = clock.now() + limit;
  core::DeadlineRace<LlmResult> race;
  runtime.spawn_blocking([race, client = std::move(client), text = std::move(text)] {
    if (client.cancel.cancelled()) return;
    try {
      race.complete(llm_complete(client, text));
    } catch (const std::exception& e) {
      race.complete(std::unexpected(std::string(e.what())));
    }
  });
  auto result = race.wait(clock, deadline);
  const bool failed = result && (!*result || !(*result)->success);
  if (!result || (failed && clock.now() >= deadline)) {
    abandon.cancel();
    return std::nullopt;
  }
  return result;
}

}  // namespace pelzan::llm
