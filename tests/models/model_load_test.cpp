// Loading, unloading and switching real speech models through AppServices.
#include <gtest/gtest.h>

#include "../asr/support.hpp"
#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"
#include "models/model_list.hpp"
#include "models/model_load.hpp"

namespace pelzan::models {
namespace {

namespace fs = std::filesystem;

class LoadTest : public asr::testing::TempProfile {
 protected:
  static void SetUpTestSuite() { asr::init_native_backends(); }
  void SetUp() override {
    TempProfile::SetUp();
    write_config(R"({"configVersion":3,"scenes":[]})");
    asr::testing::write_speech_model(models() / "speech-q8_0.gguf");
    asr::testing::write_speech_model(models() / "speech-Q4_0.gguf");
  }
  asr::EventEmitter emitter() {
    return [this](std::string_view e, const std::string& payload) { events_.emplace_back(e, payload); };
  }
  bool loaded(const std::string& key) { return is_model_loaded(services_, key).value(); }

  config::ConfigHandle config_ = config::make_config_handle(config::default_app_config());
  config::AppServices services_ = config::make_app_services(config_, std::make_unique<asr::ModelManager>(config_));
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(LoadTest, LoadUnloadAndExactKeys) {
  asr::AsrModelEntry cached;
  cached.id = "speech-q8_0";
  {
    auto cache = services_.asr_model_cache->lock();
    store_model_cache(**cache, {cached});
  }
  auto r = load_asr_model(services_, "speech-q8_0", false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << r->error.value_or("");
  EXPECT_EQ((*services_.asr_model_cache->lock())->entries->at(0).languages, std::vector<std::string>{"en"});
  EXPECT_TRUE(loaded("speech-q8_0"));
  EXPECT_FALSE(loaded("speech"));
  EXPECT_FALSE(loaded("SPEECH-Q8_0"));

  EXPECT_EQ(to_json(*unload_model(services_, "speech-q8_0")), R"({"success":true,"model_id":"speech-q8_0"})");
  EXPECT_EQ(to_json(*unload_model(services_, "speech-q8_0")), R"({"success":false,"model_id":"speech-q8_0"})");

  services_.model_manager->set_poisoned(true);
  const std::string poisoned = "Failed to lock model manager: poisoned lock: another task failed inside";
  EXPECT_EQ(unload_model(services_, "x").error(), poisoned);
  EXPECT_EQ(is_model_loaded(services_, "x").error(), poisoned);
  EXPECT_EQ(switch_asr_model(services_, emitter(), "a", "b").error(), poisoned);
  EXPECT_TRUE(events_.empty());
  services_.model_manager->set_poisoned(false);

  services_.model_manager->lock().value()->reset();
  EXPECT_EQ(unload_model(services_, "x").error(), "Model manager not initialized");
  EXPECT_EQ(is_model_loaded(services_, "x").error(), "Model manager not initialized");
  auto s = switch_asr_model(services_, emitter(), "a", "b");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s), R"({"success":false,"old_model_id":"a","new_model_id":"b","error":"Model manager not initialized"})");
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(LoadTest, SwitchMatrix) {
  const std::string a = "speech-q8_0", b = "speech-Q4_0";
  struct Case {
    const char* name;
    std::optional<std::string> old_key;
    bool preload_old;
    std::string new_key;
    bool success;
    bool old_loaded_after;
  };
  const Case cases[] = {
      {"no old key", std::nullopt, true, b, true, true},
      {"empty old key", "", true, b, true, true},
      {"same key, loaded", a, true, a, true, true},
      {"old not loaded", a, false, b, true, false},
      {"old loaded", a, true, b, true, false},
      {"new fails, old stays unloaded", a, true, "nope", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)unload_model(services_, a);
    (void)unload_model(services_, b);
    events_.clear();
    asr::LoadedModelRef before;
    if (c.preload_old) {
      ASSERT_TRUE(load_asr_model(services_, a, false)->success);
      auto guard = services_.model_manager->lock();
      before = asr::model_manager_in(**guard)->find(a);
    }
    auto r = switch_asr_model(services_, emitter(), c.old_key, c.new_key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->old_model_id, c.old_key);
    EXPECT_EQ(loaded(a), c.old_loaded_after);
    if (c.success) {
      EXPECT_TRUE(loaded(c.new_key));
      EXPECT_TRUE(events_.empty());
    } else {
      ASSERT_TRUE(r->error);
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].first, "asr-model-load-failed");
      EXPECT_EQ(events_[0].second, R"({"modelId":"nope","error":")" + *r->error + R"("})");
    }
    if (c.new_key == a && before) {
      auto guard = services_.model_manager->lock();
      EXPECT_EQ(asr::model_manager_in(**guard)->find(a), before);  // no second backend
    }
  }
  auto r = switch_asr_model(services_, emitter(), std::nullopt, "nope");
  EXPECT_EQ(to_json(*r), R"({"success":false,"old_model_id":null,"new_model_id":"nope","error":"Model not found: nope"})");
}

// A catalogue model that this build's recognition library cannot run is not made active: the
// switch is refused with the reason, tells no load failure and keeps the old model loaded.
TEST_F(LoadTest, ACatalogueModelTheLibraryCannotRunIsNotSwitchedTo) {
  const std::string a = "speech-q8_0";
  ASSERT_TRUE(load_asr_model(services_, a, false)->success);
  auto r = switch_asr_model(services_, emitter(), a, "qwen3-asr-1.7b-Q5_K_M");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r),
            R"({"success":false,"old_model_id":"speech-q8_0","new_model_id":"qwen3-asr-1.7b-Q5_K_M","error":"Model qwen3-asr-1.7b is not available on this platform: this build's recognition library cannot run qwen3_asr models"})");
  EXPECT_TRUE(loaded(a));
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace pelzan::models
