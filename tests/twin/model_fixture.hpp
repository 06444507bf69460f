// The twin's model-side tests: a real history.db and preferences under the private
// XDG_DATA_HOME, a configured global language model, and the scripted fake provider.
#pragma once

#include "config/app_config.hpp"
#include "config/services.hpp"
#include "fixture.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "llm/catalog.hpp"
#include "llm/provider.hpp"
#include "settings/settings.hpp"
#include "support/fake_llm_provider.hpp"
#include "twin/model.hpp"

namespace pelzan::twin::testing {

using FakeProvider = testsupport::FakeLlmProvider;

class TwinModelTest : public TwinDataTest {
 protected:
  std::shared_ptr<FakeProvider> model_ = std::make_shared<FakeProvider>();
  config::AppServices services_ = config::make_app_services(config::make_config_handle(configured(0.9f)));
  TwinModelEnv env_{[this](const llm::ResolvedLlm&) -> std::shared_ptr<const llm::LlmProvider> { return model_; },
                    [] { return std::int64_t{1700000000123}; }};

  static config::AppConfig configured(float temperature) {
    config::AppConfig c;
    c.global_model_config.llm.provider_id = "ollama";
    c.global_model_config.llm.model = "twin-model";
    c.global_model_config.llm.temperature = temperature;
    return c;
  }

  void SetUp() override {
    TwinDataTest::SetUp();
    settings::reset_settings_store_for_tests();
    config::install_app_data_resolver(config::default_app_data_location);
    history::install_services({});
  }
  void TearDown() override {
    settings::reset_settings_store_for_tests();
    history::install_services({});
    TwinDataTest::TearDown();
  }

  // A record `days_ago` days before now.
  void add(const std::string& content, int days_ago = 0, int offset_ms = 0) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto ts = static_cast<std::uint64_t>(now - std::int64_t{days_ago} * 86'400'000 - offset_ms);
    auto r = history::add_history_record({content, 1, 1, ts, std::nullopt});
    ASSERT_TRUE(r) << r.error();
  }
};

}  // namespace pelzan::twin::testing
