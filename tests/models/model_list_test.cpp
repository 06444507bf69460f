// The model list: presets when nothing is on disk, the JSON form, presets hidden by base id,
// the cache and its invalidation, the capability update; and the custom model folders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../asr/support.hpp"
#include "models/custom_dirs.hpp"
#include "models/model_list.hpp"
#include "models/model_paths.hpp"
#include "config/log_settings.hpp"
#include "support/foreign_file.hpp"
#include "support/log_capture.hpp"

namespace pelzan::models {
namespace {

namespace fs = std::filesystem;
using asr::testing::write_text;
using nlohmann::json;

class ListTest : public asr::testing::TempProfile {
 protected:
  void SetUp() override {
    TempProfile::SetUp();
    write_config(R"({"configVersion":3,"scenes":[]})");
    fs::create_directories(models());
  }
  json list() {
    auto text = get_asr_model_list(services_);
    EXPECT_TRUE(text) << text.error();
    return json::parse(text.value_or("null"));
  }
  bool cache_valid() { return services_.asr_model_cache->lock().value()->valid; }

  config::ConfigHandle config_ = config::make_config_handle(config::default_app_config());
  config::AppServices services_ = config::make_app_services(config_);
};

TEST_F(ListTest, NothingOnDiskListsTheCatalogue) {
  auto text = get_asr_model_list(services_);
  ASSERT_TRUE(text);
  auto items = json::parse(*text);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["preset"]["id"], "qwen3-asr-1.7b");
  EXPECT_EQ(items[1]["preset"]["id"], "qwen3-asr-0.6b");
  EXPECT_EQ(items[2]["preset"]["id"], "sensevoice-small");
  for (const auto& item : items) {
    EXPECT_EQ(item["downloaded"], false);
    EXPECT_TRUE(item["path"].is_null());
    EXPECT_TRUE(item["sizeMb"].is_null());
    EXPECT_TRUE(item["activeQuant"].is_null());
    EXPECT_TRUE(item["downloadedQuants"].empty());
    ASSERT_EQ(item["quantVariants"].size(), 1u);
    EXPECT_EQ(item["quantVariants"][0]["isRecommended"], true);
    // This build's recognition library runs PocketSphinx models only: the catalogue's models are
    // marked, with the architecture the page names in its reason.
    EXPECT_EQ(item["runnable"], false) << item["preset"]["id"];
  }
  EXPECT_EQ(items[0]["architecture"], "qwen3_asr");
  EXPECT_EQ(items[1]["architecture"], "qwen3_asr");
  EXPECT_EQ(items[2]["architecture"], "sensevoice");
  // Key order of an item and of a variant.
  const auto p = text->find("},\"downloaded\":false,\"path\":null,\"sizeMb\":null,\"quantVariants\":[{\"quant\":");
  EXPECT_NE(p, std::string::npos);
  EXPECT_NE(text->find("\"sizeBytes\":"), std::string::npos);
  EXPECT_NE(text->find("\"isRecommended\":true}],\"downloadedQuants\":[],\"activeQuant\":null,\"runnable\":false,\"architecture\":\"qwen3_asr\"}"), std::string::npos);
  EXPECT_TRUE(cache_valid());
}

TEST_F(ListTest, ScannedModelsHidePresetsByBaseId) {
  auto file = models() / "Qwen3-ASR-1.7B-Q8_0.gguf";
  write_text(file, std::string(3 * 1'048'576 + 5, 'x'));
  asr::AsrModelEntry on_disk;
  on_disk.id = "Qwen3-ASR-1.7B-Q8_0";
  on_disk.path = file.string();
  asr::AsrModelEntry gone;  // file deleted after the scan
  gone.id = "sensevoice-small";
  gone.path = (models() / "gone.gguf").string();
  asr::AsrModelEntry folder;  // a model stored as a folder, found by id
  folder.id = "dirmodel";
  write_text(models() / "dirmodel.gguf" / "a", std::string(1'048'576, 'a'));
  write_text(models() / "dirmodel.gguf" / "b", std::string(1'048'576, 'b'));

  auto items = list_asr_models({on_disk, gone, folder});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0].downloaded);
  EXPECT_EQ(items[0].size_mb, 3u);
  EXPECT_FALSE(items[1].downloaded);
  EXPECT_EQ(items[1].size_mb, std::nullopt);
  EXPECT_TRUE(items[2].downloaded);
  EXPECT_EQ(items[2].size_mb, 2u);
  EXPECT_EQ(items[3].preset.id, "qwen3-asr-0.6b");  // the only preset left
  // A file the user put there by hand is listed as before, whatever its architecture; the
  // catalogue model that is not on disk is marked.
  EXPECT_TRUE(items[0].runnable);
  EXPECT_FALSE(items[3].runnable);
}

// A catalogue model's file that another account left in the models folder (and another account's
// link there to a model file of the user's) is not offered as downloaded: it goes aside under the
// damaged name with a warning naming it, what the link leads to keeps every byte; the user's own
// model file beside it is listed as before.
TEST_F(ListTest, AModelFileOfAnotherAccountIsNotOffered) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  const fs::path theirs = models() / "sensevoice-small-Q8_0.gguf";
  const fs::path scratch = root_ / "scratch.gguf";
  asr::testing::write_gguf(scratch);
  ASSERT_TRUE(testsupport::write_foreign_file(theirs, testsupport::read_file(scratch)));
  const fs::path users_model = root_ / "home" / "my-q8_0.gguf";
  asr::testing::write_gguf(users_model);
  const auto users_before = testsupport::file_state(users_model);
  ASSERT_TRUE(testsupport::make_foreign_link(users_model, models() / "qwen3-asr-0.6b-Q8_0.gguf"));
  asr::testing::write_gguf(models() / "speech-q8_0.gguf");
  auto old_default = spdlog::default_logger();
  spdlog::set_default_logger(config::log_target("pelzan::tests::model_list"));
  testsupport::LogCapture log("pelzan::tests::model_list");
  const json items = list();
  spdlog::set_default_logger(old_default);
  bool speech = false;
  for (const auto& item : items) {
    if (item["preset"]["id"] == "speech") speech = item["downloaded"] == true;
    if (item["preset"]["id"] == "sensevoice-small" || item["preset"]["id"] == "qwen3-asr-0.6b") {
      EXPECT_EQ(item["downloaded"], false) << item.dump();
    }
  }
  EXPECT_TRUE(speech) << items.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(theirs)));
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(models()))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) ++aside;
  EXPECT_EQ(aside, 2u);
  const auto warnings = log.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) EXPECT_TRUE(w.starts_with("[Scanner] " + models().string() + "/")) << w;
  EXPECT_EQ(testsupport::file_state(users_model), users_before);
}

TEST_F(ListTest, CacheServesUntilInvalidated) {
  list();
  ASSERT_TRUE(cache_valid());
  asr::testing::write_gguf(models() / "speech-q8_0.gguf");
  EXPECT_EQ(list().size(), 3u);  // from the cache
  EXPECT_EQ(json::parse(scan_asr_models()).size(), 1u);
  EXPECT_TRUE(cache_valid());
  ASSERT_TRUE(invalidate_asr_models_cache(services_));
  auto items = list();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["downloaded"], true);
  services_.asr_model_cache->set_poisoned(true);
  EXPECT_EQ(get_asr_model_list(services_).error(),
            "Failed to lock ASR models cache: poisoned lock: another task failed inside");
  services_.asr_model_cache->set_poisoned(false);
}

TEST_F(ListTest, CapabilityUpdate) {
  asr::AsrModelEntry e;
  e.id = "m-Q8_0";
  e.languages = {"en"};
  e.supports_translation = true;
  {
    auto cache = services_.asr_model_cache->lock();
    store_model_cache(**cache, {e});
  }
  update_cached_model_capabilities(services_, "m-Q8_0", true, std::nullopt, false, std::vector<std::string>{});
  update_cached_model_capabilities(services_, "m", false, false, false, std::vector<std::string>{"de"});
  auto cache = services_.asr_model_cache->lock();
  const auto& got = (*cache)->entries->at(0);
  EXPECT_EQ(got.supports_streaming, true);
  EXPECT_EQ(got.supports_translation, true);
  EXPECT_EQ(got.supports_auto_detect, false);
  EXPECT_EQ(got.languages, std::vector<std::string>{"en"});
}

TEST_F(ListTest, CustomFolders) {
  auto dir = root_ / "mine";
  fs::create_directories(dir);
  write_text(root_ / "file.txt", "x");
  const auto cfg_file = user_data() / "config.json";

  EXPECT_EQ(to_json(*get_custom_asr_model_dirs(services_)), "[]");
  EXPECT_EQ(add_custom_asr_model_dir(services_, (root_ / "file.txt").string()).error(),
            "路径不是文件夹: " + (root_ / "file.txt").string());
  EXPECT_EQ(add_custom_asr_model_dir(services_, (root_ / "nope").string()).error(),
            "路径不存在: " + (root_ / "nope").string());

  list();
  ASSERT_EQ(add_custom_asr_model_dir(services_, dir.string()), true);
  EXPECT_FALSE(cache_valid());
  EXPECT_EQ(*get_custom_asr_model_dirs(services_), std::vector<std::string>{dir.string()});
  auto on_disk = json::parse(std::ifstream(cfg_file));
  EXPECT_EQ(on_disk["customAsrModelDirs"], json::array({dir.string()}));

  // The second add writes nothing and keeps the cache.
  list();
  fs::remove(cfg_file);
  ASSERT_EQ(add_custom_asr_model_dir(services_, dir.string()), true);
  EXPECT_FALSE(fs::exists(cfg_file));
  EXPECT_TRUE(cache_valid());

  // Another written form is another entry; removing a listed path removes every copy.
  ASSERT_EQ(add_custom_asr_model_dir(services_, dir.string() + "/"), true);
  {
    auto cfg = config_->lock();
    (*cfg)->custom_asr_model_dirs.push_back(dir.string());
  }
  EXPECT_EQ(remove_custom_asr_model_dir(services_, "/elsewhere"), false);
  fs::remove_all(dir);  // a folder gone from the disk can still be removed
  EXPECT_EQ(remove_custom_asr_model_dir(services_, dir.string()), true);
  EXPECT_EQ(*get_custom_asr_model_dirs(services_), std::vector<std::string>{dir.string() + "/"});

  config_->set_poisoned(true);
  EXPECT_EQ(get_custom_asr_model_dirs(services_).error(), "Failed to lock config: poisoned lock: another task failed inside");
  config_->set_poisoned(false);
}

}  // namespace
}  // namespace pelzan::models
