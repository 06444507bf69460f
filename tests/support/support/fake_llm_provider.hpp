// A language-model provider for tests that answers from a script (each result used once; an
// error when the script is empty) and records what every request carried. A hook may run
// inside a request, while the caller waits for the answer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"

namespace pelzan::testsupport {

struct SeenLlmRequest {
  std::string system_prompt;
  std::string input;
  float temperature = 0;
  bool wrap_raw_transcript = false;
  bool has_schema = false;
  std::uint64_t timeout_secs = 0;
  std::string model;
};

class FakeLlmProvider final : public llm::LlmProvider {
 public:
  llm::LlmResult complete(std::string_view text, const llm::LlmClient& client) const override {
    std::function<void()> hook;
    llm::LlmResult result = std::unexpected(std::string("no scripted answer"));
    {
      std::lock_guard g(mu_);
      seen_.push_back({client.system_prompt, std::string(text), client.temperature, client.wrap_raw_transcript,
                       client.structured_output != nullptr, client.config.timeout_secs, client.config.model});
      if (!script_.empty()) {
        result = script_.front();
        script_.pop_front();
      }
      hook = during_request;
    }
    if (hook) hook();
    return result;
  }
  void answer(std::string text) { push(llm::LlmOutcome{std::move(text), std::nullopt, std::nullopt, true}); }
  void push(llm::LlmResult r) {
    std::lock_guard g(mu_);
    script_.push_back(std::move(r));
  }
  std::vector<SeenLlmRequest> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }
  // Runs inside each request (set it before the request starts).
  std::function<void()> during_request;

 private:
  mutable std::mutex mu_;
  mutable std::deque<llm::LlmResult> script_;
  mutable std::vector<SeenLlmRequest> seen_;
};

}  // namespace pelzan::testsupport
