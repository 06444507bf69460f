// Model path lookup across storage, custom folders and delivered models; the refusal of ids
// that would leave the model directories; the availability check over the cache or a scan;
// the download destination of an id.
#include <gtest/gtest.h>

#include "../asr/support.hpp"
#include "models/model_list.hpp"
#include "models/model_paths.hpp"

namespace pelzan::models {
namespace {

namespace fs = std::filesystem;
using asr::testing::write_text;

class PathsTest : public asr::testing::TempProfile {
 protected:
  void SetUp() override {
    TempProfile::SetUp();
    fs::create_directories(models());
    fs::create_directories(c1());
    fs::create_directories(c2());
    fs::create_directories(delivered());
    write_config(R"({"configVersion":3,"scenes":[],"customAsrModelDirs":[")" + c1().string() + R"(",")" + c2().string() + R"("]})");
  }
  fs::path c1() const { return root_ / "c1"; }
  fs::path c2() const { return root_ / "c2"; }
  // Delivered models are found relative to the working directory (the test's root).
  fs::path delivered() const { return fs::path("resources") / "models"; }

  config::ConfigHandle config_ = config::make_config_handle(config::default_app_config());
  config::AppServices services_ = config::make_app_services(config_);
};

TEST_F(PathsTest, IdsThatCouldLeaveTheDirectoriesAreRefused) {
  struct Case {
    std::string id;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"/a", "不允许使用绝对路径"},
      {"\\a", "不允许使用绝对路径"},
      {"C:x", "不允许使用绝对路径"},
      {"a/../b", "路径不允许包含父目录引用"},
      {"a\\..\\b", "路径不允许包含父目录引用"},
      {"..", "路径不允许包含父目录引用"},
      {std::string("a\0/etc", 6), "模型ID不允许包含空字符"},
      {"x..y", nullptr},
      {"sub/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = get_model_path(c.id, "transcribe_cpp");
    if (c.error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
      EXPECT_FALSE(get_model_path_from_preset(c.id));
    } else {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(*p, (models() / (c.id + ".gguf")).string());
    }
  }
}

TEST_F(PathsTest, SearchOrder) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<fs::path> files;  // written as files
    std::vector<fs::path> folders;
    fs::path expected;
  };
  const Case cases[] = {
      {"gguf wins over bin", "x", {models() / "x.gguf", models() / "x.bin"}, {}, models() / "x.gguf"},
      {"bin alone", "x", {models() / "x.bin"}, {}, models() / "x.bin"},
      {"id with extension kept", "x.bin", {models() / "x.bin.gguf"}, {}, models() / "x.bin"},
      {"second custom before delivered", "x", {c2() / "x.gguf", delivered() / "x.gguf"}, {}, c2() / "x.gguf"},
      {"delivered last", "x", {delivered() / "x.gguf"}, {}, delivered() / "x.gguf"},
      {"folder in custom does not count", "x", {c2() / "x.gguf"}, {c1() / "x.gguf"}, c2() / "x.gguf"},
      {"folder in storage counts", "x", {c1() / "x.gguf"}, {models() / "x.gguf"}, models() / "x.gguf"},
      {"nowhere: storage path", "x", {}, {}, models() / "x.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : {models(), c1(), c2(), delivered()}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    for (const auto& f : c.files) write_text(f, "m");
    for (const auto& f : c.folders) fs::create_directories(f);
    auto p = get_model_path(c.id, "transcribe_cpp");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, c.expected.string());
  }
}

TEST_F(PathsTest, UnreadableConfigLeavesOnlyTheDeliveredFolder) {
  write_text(c1() / "x.gguf", "m");
  write_text(delivered() / "x.gguf", "m");
  write_config("{not json");
  config::reset_config_load_state_for_tests();
  // The first failed version check resets the file; make it unreadable instead.
  fs::remove(user_data() / "config.json");
  fs::create_directories(user_data() / "config.json");
  EXPECT_EQ(*get_model_path("x", "b"), (delivered() / "x.gguf").string());
}

TEST_F(PathsTest, AvailabilityFromTheCache) {
  asr::AsrModelEntry e;
  e.id = "qwen3-asr-1.7b";
  e.downloaded_quants = {"Q5_K_M"};
  asr::AsrModelEntry empty;
  empty.id = "sensevoice-small";
  {
    auto cache = services_.asr_model_cache->lock();
    store_model_cache(**cache, {e, empty});
  }
  const std::pair<const char*, bool> cases[] = {
      {"qwen3-asr-1.7b-Q5_K_M", true}, {"QWEN3-ASR-1.7B-q5_k_m", true}, {"qwen3-asr-1.7b", true},
      {"qwen3-asr-1.7b-Q8_0", false},  {"sensevoice-small", false},     {"sensevoice-small-Q8_0", false},
      {"unknown", false},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(check_model_exists_cmd(services_, id, std::nullopt), expected);
  }
}

TEST_F(PathsTest, AvailabilityScansWhileTheCacheIsNotValid) {
  asr::testing::write_gguf(models() / "speech-q8_0.gguf");
  // Not valid: scanned on every call.
  EXPECT_TRUE(check_model_available("speech-q8_0", std::nullopt, &services_));
  EXPECT_FALSE(check_model_available("speech-f16", std::nullopt, &services_));
  EXPECT_TRUE(check_model_available("speech", std::nullopt, nullptr));
  // A valid empty cache is believed.
  {
    auto cache = services_.asr_model_cache->lock();
    store_model_cache(**cache, {});
  }
  EXPECT_FALSE(check_model_available("speech-q8_0", std::nullopt, &services_));
  ASSERT_TRUE(invalidate_asr_models_cache(services_));
  EXPECT_TRUE(check_model_available("speech-q8_0", std::nullopt, &services_));
  // A poisoned cache lock: the command fails, the check scans.
  services_.asr_model_cache->set_poisoned(true);
  EXPECT_EQ(invalidate_asr_models_cache(services_).error(),
            "Failed to lock cache: poisoned lock: another task failed inside");
  EXPECT_TRUE(check_model_available("speech-q8_0", std::nullopt, &services_));
  services_.asr_model_cache->set_poisoned(false);
}

TEST_F(PathsTest, DownloadDestination) {
  // Scanned entry with a path.
  auto on_disk = asr::testing::write_gguf(c1() / "speech-q8_0.gguf");
  EXPECT_EQ(*get_model_path_from_preset("speech"), on_disk.string());
  // Catalogue file name.
  EXPECT_EQ(*get_model_path_from_preset("qwen3-asr-1.7b"), (models() / "qwen3-asr-1.7b-Q5_K_M.gguf").string());
  // Quantised ids fall through to get_model_path.
  EXPECT_EQ(*get_model_storage_path_cmd("qwen3-asr-1.7b-Q8_0", std::nullopt),
            (models() / "qwen3-asr-1.7b-Q8_0.gguf").string());
}

}  // namespace
}  // namespace pelzan::models
