#include "llm/catalog.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "config/log_settings.hpp"
#include "config/services.hpp"
#include "settings/settings.hpp"

namespace pelzan::llm {

std::vector<BuiltinProvider> builtin_llm_providers() {
  using A = AuthStyle;
  const std::string cloud = std::string(settings::builtin_cloud_api_base()) + "/v1/llm";
  return {
      {"pelzan", "Pelzan Cloud", "\u2601\uFE0F", cloud, "Sign in to Pelzan to use the built-in cloud model (no API key needed)", false, false, true, A::Bearer},
      {"ollama", "Ollama", "\U0001F999", "http://localhost:11434/v1", "Local LLM, no API key required, supports many open-source models", true, false, true, A::NoAuth},
      {"openai", "OpenAI", "\U0001F7E2", "https://api.openai.com/v1", "GPT-4, GPT-3.5 and other cloud models", false, true, true, A::Bearer},
      {"deepseek", "DeepSeek", "\U0001F52E", "https://api.deepseek.com/v1", "High-performance model with excellent Chinese support", false, true, true, A::Bearer},
      {"gemini", "Gemini", "\U0001F48E", "https://generativelanguage.googleapis.com/v1beta", "Google multimodal models", false, true, true, A::Bearer},
      {"glm", "GLM", "\U0001F9E0", "https://open.bigmodel.cn/api/paas/v4", "Zhipu AI GLM series models", false, true, true, A::Bearer},
      {"minimax", "Minimax", "\U0001F680", "https://api.minimax.chat/v1", "Hailuo AI large language models", false, true, true, A::Bearer},
      {"kimi", "Kimi", "\U0001F319", "https://api.moonshot.cn/v1", "Moonshot AI with long context window", false, true, true, A::Bearer},
      {"qwen", "Qwen", "\U0001F916", "https://dashscope.aliyuncs.com/compatible-mode/v1", "Alibaba Cloud Qwen series models", false, true, true, A::Bearer},
      {"claude", "Claude", "\U0001F7E3", "https://api.anthropic.com/v1", "Anthropic Claude models", false, true, true, A::ApiKeyHeader},
      {"groq", "Groq", "\u26A1", "https://api.groq.com/openai/v1", "High-speed inference platform", false, true, true, A::Bearer},
      {"openrouter", "OpenRouter", "\U0001F500", "https://openrouter.ai/api/v1", "Multi-model aggregation platform", false, true, false, A::Bearer},
      {"cerebras", "Cerebras", "\U0001F3AF", "https://api.cerebras.ai/v1", "Ultra-fast inference", false, true, false, A::Bearer},
      {"yi", "Yi", "\U0001F31F", "https://api.lingyiwanwu.com/v1", "01.AI Yi series models", false, true, false, A::Bearer},
      {"custom", "Custom", "\u2699\uFE0F", "", "Custom API endpoint", true, false, false, A::Bearer},
  };
}

std::expected<ResolvedLlm, std::string> resolve_global_llm(const config::AppConfig& cfg) {
  const auto& global = cfg.global_model_config.llm;
  if (global.provider_id.empty() || global.model.empty()) return std::unexpected(std::string(kGlobalLlmNotConfigured));
  std::optional<BuiltinProvider> entry;
  for (auto& e : builtin_llm_providers()) {
    if (e.id == global.provider_id) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) return std::unexpected(fmt::format("未找到 Provider 元数据: {}", global.provider_id));

  config::LlmProviderInstance instance;
  if (auto it = cfg.llm_providers.find(global.provider_id); it != cfg.llm_providers.end()) {
    instance = it->second;
  } else {
    instance.meta_id = global.provider_id;
    instance.enabled = true;
    instance.base_url = entry->default_base_url;
  }

  records::LlmProviderType type = records::LlmProviderType::Custom;
  if (entry->id == "ollama") type = records::LlmProviderType::Ollama;
  if (entry->id == "openai") type = records::LlmProviderType::OpenAi;
  if (entry->id == "deepseek") type = records::LlmProviderType::DeepSeek;
  if (entry->id == "gemini") type = records::LlmProviderType::Gemini;

  ResolvedLlm out;
  out.client.config.provider_type = type;
  out.client.config.enabled = true;
  out.client.config.base_url = instance.base_url;
  out.client.config.api_key = instance.api_key;
  out.client.config.model = global.model;
  out.client.config.timeout_secs = 3600;
  out.client.max_tokens = global.max_tokens;
  out.client.temperature = global.temperature;
  out.client.provider_enabled = true;
  out.client.wrap_raw_transcript = false;
  out.entry = std::move(*entry);
  out.instance = std::move(instance);
  return out;
}

std::expected<ResolvedLlm, std::string> resolve_global_llm(config::AppServices& services) {
  auto guard = services.config->lock();
  if (!guard) {
    config::log_target("pelzan::llm")->critical("configuration lock: {}", guard.error());
    std::abort();
  }
  return resolve_global_llm(**guard);
}

}  // namespace pelzan::llm
