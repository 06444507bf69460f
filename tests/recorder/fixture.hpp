// A recorder test: a private XDG_DATA_HOME with a real recordings.db, a configuration handle
// whose global language model the test points at a loopback server, and, when asked for, an
// application on the headless back end with that configuration managed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/services.hpp"
#include "framework/testing/harness.hpp"
#include "history/db.hpp"
#include "recorder/store.hpp"
#include "support/env.hpp"

namespace pelzan::recorder::testing {

namespace fs = std::filesystem;
using testsupport::EnvVar;

inline constexpr const char* kA = "0b8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2c";
inline constexpr const char* kB = "1b8c7e2a-1f3d-4c5b-8a6e-7d8f9e0a1b2c";

inline Record make_record(std::string id, RecordStatus status, std::string transcript = "words") {
  Record r;
  r.id = std::move(id);
  r.started_at = 1000;
  r.duration_ms = 60000;
  r.transcript = std::move(transcript);
  r.status = status;
  return r;
}

class RecorderTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("recorder");
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  std::shared_ptr<config::AppServices> services_ =
      std::make_shared<config::AppServices>(config::make_app_services(config::make_config_handle(config::AppConfig{})));
  std::unique_ptr<framework::testing::Harness> harness_;

  void TearDown() override {
    harness_.reset();
    recorder_summary_lock().set_poisoned(false);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path recorder_dir() const { return root_ / "data" / "pelzan" / "User Data" / "recorder"; }

  // The global language model: provider `id` at `base` with `key`, model "m".
  void use_provider(const std::string& id, const std::string& base, std::optional<std::string> key = std::nullopt,
                    std::optional<std::uint32_t> context_limit = std::nullopt, float temperature = 0.7f,
                    std::string model = "m") {
    auto g = services_->config->lock();
    ASSERT_TRUE(g);
    auto& cfg = **g;
    cfg.global_model_config.llm.provider_id = id;
    cfg.global_model_config.llm.model = std::move(model);
    cfg.global_model_config.llm.temperature = temperature;
    config::LlmProviderInstance inst;
    inst.meta_id = id;
    inst.enabled = true;
    inst.base_url = base;
    inst.api_key = std::move(key);
    inst.context_limit = context_limit;
    cfg.llm_providers[id] = inst;
  }

  void start_app() {
    auto h = framework::testing::Harness::start([&](framework::Builder& b) { b.manage(services_); },
                                                framework::testing::HarnessOptions{.fake_clock = false});
    ASSERT_TRUE(h) << h.error();
    harness_ = std::move(*h);
  }
  framework::App app() { return harness_->app(); }

  history::Connection raw() {
    auto c = history::Connection::open(recorder_dir() / "recordings.db", 5000);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  void insert(const Record& r, std::int64_t revision = 1) {
    ASSERT_TRUE(open_recorder_store());
    auto c = raw();
    auto st = c.prepare("INSERT INTO recordings (id, body, revision) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind(1, std::string_view(r.id)));
    const std::string body = *recording_to_json(r);
    ASSERT_TRUE(st->bind(2, std::string_view(body)));
    ASSERT_TRUE(st->bind(3, revision));
    ASSERT_TRUE(st->run());
  }
  std::optional<Record> stored(const std::string& id) {
    auto r = load_recording(id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  std::int64_t count(const std::string& sql) {
    auto c = raw();
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->column_int(0);
  }
};

}  // namespace pelzan::recorder::testing
