// A headless application in virtual time with a configuration that points the global model at
// a scripted server, and preferences handed to the pipeline directly.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "blanks/records.hpp"
#include "config/services.hpp"
#include "framework/testing/harness.hpp"
#include "history/performance.hpp"
#include "polish/pipeline.hpp"
#include "settings/settings.hpp"
#include "state/session.hpp"
#include "support/env.hpp"

namespace pelzan::polish::testing {

using framework::testing::Harness;
using nlohmann::json;
using namespace std::chrono_literals;

class PolishFixture : public ::testing::Test {
 protected:
  std::filesystem::path root = testsupport::make_temp_dir("polish");
  testsupport::EnvVar home{"HOME", (root / "home").string()};
  testsupport::EnvVar xdg{"XDG_DATA_HOME", (root / "data").string()};
  std::unique_ptr<Harness> harness;
  config::AppServices services = config::make_app_services(config::make_config_handle(config::AppConfig{}));
  history::LlmPerformanceState performance{history::init_llm_performance_tracker(root / "perf")};
  settings::PelzanSettings prefs;

  void SetUp() override {
    state::session::reset_session_values_for_tests();
    auto h = Harness::start();
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
    prefs.leave_blanks_enabled = true;
    prefs.cursor_context_enabled = false;
    install_hooks({});
  }
  void TearDown() override {
    set_pipeline_hooks({});
    state::session::reset_session_values_for_tests();
    delivery::clear_cursor_context();
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void install_hooks(PipelineHooks hooks) {
    hooks.load_settings = [this] { return prefs; };
    set_pipeline_hooks(std::move(hooks));
  }

  // A scene "s1" of `prompt_type` and the global model "m1" of `provider` at `base`.
  void configure(const std::string& base, const std::string& prompt_type = "lightPolish",
                 const std::string& provider = "openai", const std::string& model = "m1") {
    auto cfg = services.config->lock();
    config::Scene s;
    s.id = "s1";
    s.prompt_type = prompt_type;
    (*cfg)->scenes = {s};
    (*cfg)->global_model_config.llm.provider_id = provider;
    (*cfg)->global_model_config.llm.model = model;
    (*cfg)->global_model_config.llm.temperature = 0.7f;
    config::LlmProviderInstance inst;
    inst.base_url = base;
    inst.enabled = true;
    (*cfg)->llm_providers[provider] = inst;
  }
  template <class F>
  void edit(F f) {
    auto cfg = services.config->lock();
    f(**cfg);
  }

  std::expected<PolishOutput, std::string> polish(PolishRequest r, const core::CancelToken& cancel = {}) {
    return process_text_for_scene(harness->app(), services, performance, r, cancel);
  }
  std::future<std::expected<PolishOutput, std::string>> polish_async(PolishRequest r, core::CancelToken cancel = {}) {
    return std::async(std::launch::async, [this, r, cancel] { return polish(r, cancel); });
  }
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 200ms) {
    for (auto done = 0ms; done < total; done += step) {
      harness->clock().advance(std::min(step, total - done));
      std::this_thread::sleep_for(2ms);
    }
  }
  bool sampled(const std::string& model = "m1") {
    auto s = history::llm_stats_for(*performance.tracker, model);
    return s.has_value();
  }

  static PolishRequest request(std::string text, std::optional<std::string> prompt = std::string("Polish this."),
                               PolishKind kind = PlainKind{}) {
    PolishRequest r;
    r.scene_id = "s1";
    r.text = std::move(text);
    r.prompt = std::move(prompt);
    r.kind = std::move(kind);
    return r;
  }
};

// The system prompt and the user message of a recorded chat request.
inline std::pair<std::string, std::string> messages_of(const std::string& body) {
  auto j = json::parse(body);
  return {j["messages"][0]["content"].get<std::string>(), j["messages"][1]["content"].get<std::string>()};
}

// The segments of a segment list written as JSON text; a text that does not read fails the test.
inline std::vector<blanks::Segment> segs(const std::string& text) {
  auto node = pelzan::json::parse_text(text);
  EXPECT_TRUE(node) << text;
  auto r = blanks::read_segment_list(*node);
  EXPECT_TRUE(r) << text << " " << (r ? "" : r.error().text());
  return r ? *r : std::vector<blanks::Segment>{};
}

}  // namespace pelzan::polish::testing
