// The client of the provider tests that talk to a loopback model server: the built-in OpenAI
// entry pointed at `base`, model "m1", a 30 s time-out and a short system prompt.
#pragma once

#include <string>

#include "core/runtime.hpp"
#include "llm/providers/openai_compatible.hpp"

namespace pelzan::llm::testing {

inline BuiltinProvider builtin_openai() {
  for (auto& e : builtin_llm_providers())
    if (e.id == "openai") return e;
  return {};
}

inline LlmClient openai_client(core::Runtime& runtime, const std::string& base) {
  config::LlmProviderInstance inst;
  inst.base_url = base;
  inst.enabled = true;
  LlmClient c;
  c.config.model = "m1";
  c.config.timeout_secs = 30;
  c.system_prompt = "Fix.";
  c.provider = openai_compatible_provider_new(builtin_openai(), inst, ProviderEnv{&runtime, nullptr, {}});
  return c;
}

}  // namespace pelzan::llm::testing
