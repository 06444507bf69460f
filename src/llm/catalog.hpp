// The built-in catalogue of language-model providers and the resolution of the configuration's
// global language-model choice into the options of one use.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "llm/provider.hpp"

namespace pelzan::config {
struct AppServices;
}

namespace pelzan::llm {

enum class AuthStyle : std::uint8_t { Bearer = 0, ApiKeyHeader = 1, NoAuth = 2 };

struct BuiltinProvider {
  std::string id;
  std::string name;
  std::string icon;
  std::string default_base_url;
  std::string description;
  bool is_local_endpoint = false;
  bool requires_api_key = false;
  bool supports_model_list = false;
  AuthStyle auth_style = AuthStyle::Bearer;
  bool operator==(const BuiltinProvider&) const = default;
};

// The 15 entries, freshly built.
std::vector<BuiltinProvider> builtin_llm_providers();

struct ResolvedLlm {
  LlmClient client;  // without its provider
  BuiltinProvider entry;
  config::LlmProviderInstance instance;
};

inline constexpr std::string_view kGlobalLlmNotConfigured = "全局 LLM 未配置";

// The global choice of the configuration, copied under its lock. A poisoned lock ends the
// program.
std::expected<ResolvedLlm, std::string> resolve_global_llm(config::AppServices& services);
// The same over a configuration already copied.
std::expected<ResolvedLlm, std::string> resolve_global_llm(const config::AppConfig& config);

}  // namespace pelzan::llm
