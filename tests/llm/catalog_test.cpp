#include "llm/catalog.hpp"

#include <gtest/gtest.h>

#include "config/services.hpp"

namespace pelzan::llm {
namespace {

TEST(Catalogue, FifteenEntriesInOrder) {
  const auto all = builtin_llm_providers();
  ASSERT_EQ(all.size(), 15u);
  const char* ids[] = {"pelzan", "ollama", "openai", "deepseek", "gemini", "glm", "minimax", "kimi",
                       "qwen", "claude", "groq", "openrouter", "cerebras", "yi", "custom"};
  const char* paths[] = {"/v1/llm", "/v1", "/v1", "/v1", "/v1beta", "/api/paas/v4", "/v1", "/v1",
                         "/compatible-mode/v1", "/v1", "/openai/v1", "/api/v1", "/v1", "/v1", ""};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, ids[i]);
    EXPECT_TRUE(all[i].default_base_url.ends_with(paths[i])) << all[i].id;
    const bool https = all[i].default_base_url.starts_with("https://");
    EXPECT_EQ(https, all[i].id != "ollama" && all[i].id != "custom") << all[i].id;
    EXPECT_EQ(all[i].requires_api_key, all[i].id != "pelzan" && all[i].id != "ollama" && all[i].id != "custom");
    EXPECT_EQ(all[i].is_local_endpoint, all[i].id == "ollama" || all[i].id == "custom");
    EXPECT_EQ(all[i].supports_model_list, i < 11);
    EXPECT_EQ(all[i].auth_style, all[i].id == "ollama"   ? AuthStyle::NoAuth
                                 : all[i].id == "claude" ? AuthStyle::ApiKeyHeader
                                                         : AuthStyle::Bearer);
  }
  EXPECT_EQ(all[1].default_base_url, "http://localhost:11434/v1");
  EXPECT_EQ(all[0].name, "Pelzan Cloud");
  EXPECT_EQ(all[0].icon, "\u2601\uFE0F");
}

config::AppConfig global(std::string id, std::string model) {
  config::AppConfig c;
  c.global_model_config.llm.provider_id = std::move(id);
  c.global_model_config.llm.model = std::move(model);
  c.global_model_config.llm.max_tokens = 333;
  c.global_model_config.llm.temperature = 0.25f;
  return c;
}

TEST(Catalogue, ResolvesTheGlobalChoice) {
  auto services = config::make_app_services(config::make_config_handle(global("claude", "c-model")));
  auto r = resolve_global_llm(services);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entry.id, "claude");
  EXPECT_EQ(r->instance.base_url, r->entry.default_base_url);
  EXPECT_EQ(r->instance.meta_id, "claude");
  EXPECT_TRUE(r->instance.enabled);
  EXPECT_FALSE(r->instance.api_key);
  EXPECT_EQ(r->instance.keep_alive, "5m");
  EXPECT_EQ(r->client.config.provider_type, records::LlmProviderType::Custom);
  EXPECT_EQ(r->client.config.timeout_secs, 3600u);
  EXPECT_EQ(r->client.config.model, "c-model");
  EXPECT_EQ(r->client.max_tokens, 333u);
  EXPECT_EQ(r->client.temperature, 0.25f);
  EXPECT_TRUE(r->client.provider_enabled);
  EXPECT_FALSE(r->client.wrap_raw_transcript);
  EXPECT_FALSE(r->client.provider);

  auto c = global("ollama", "qwen");
  config::LlmProviderInstance inst;
  inst.meta_id = "ollama";
  inst.enabled = false;
  inst.base_url = "";
  inst.default_model = "other";
  inst.api_key = "k";
  c.llm_providers["ollama"] = inst;
  r = resolve_global_llm(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->instance, inst);  // disabled and empty, still used
  EXPECT_EQ(r->client.config.base_url, "");
  EXPECT_EQ(r->client.config.api_key, "k");
  EXPECT_EQ(r->client.config.model, "qwen");
  EXPECT_EQ(r->client.config.provider_type, records::LlmProviderType::Ollama);

  EXPECT_EQ(resolve_global_llm(global("OpenAI", "m")).error(), "未找到 Provider 元数据: OpenAI");
  EXPECT_EQ(resolve_global_llm(global("openai", "")).error(), "全局 LLM 未配置");
  EXPECT_EQ(resolve_global_llm(global("", "m")).error(), "全局 LLM 未配置");
  EXPECT_EQ(resolve_global_llm(global("gemini", "m"))->client.config.provider_type, records::LlmProviderType::Gemini);
}

}  // namespace
}  // namespace pelzan::llm
