// The model registry: the catalogue's source records, the embedded catalogue and its presets,
// the model list entry's JSON form and the scanner over real directory trees.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "asr/asr_scanner.hpp"
#include "asr/catalog.hpp"
#include "asr/model_list_entry.hpp"
#include "asr/model_record.hpp"
#include "support.hpp"

namespace pelzan::asr {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// ---- records ------------------------------------------------------------------------------------

TEST(DownloadSourceRecord, ReadRules) {
  struct Case {
    const char* text;
    const char* error;  // null: reads
  };
  const Case cases[] = {
      {R"({"name":"a","url":"u","is_china_accessible":true,"priority":255,"x":[1]})", nullptr},
      {R"(["a","u",false,7])", nullptr},
      {R"({"name":"a","url":"u","is_china_accessible":true,"priority":256})", "invalid value"},
      {R"({"name":"a","url":"u","is_china_accessible":true,"priority":-1})", "invalid value"},
      {R"({"name":"a","url":"u","is_china_accessible":true,"priority":1.5})", "invalid type"},
      {R"({"name":"a","url":"u","isChinaAccessible":true,"priority":1})", "missing field `is_china_accessible`"},
      {R"({"name":"a","name":"b","url":"u","is_china_accessible":true,"priority":1})", "duplicate field `name`"},
      {R"(["a","u"])", "invalid length 2, expected struct DownloadSource with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<DownloadSource>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  auto s = json::from_text<DownloadSource>(R"(["a","u",false,7])");
  EXPECT_EQ(json::to_text(*s), R"({"name":"a","url":"u","is_china_accessible":false,"priority":7})");
  EXPECT_EQ(to_source_info(*s), (DownloadSourceInfo{"a", "u", false, 7}));
}

TEST(DownloadSourceRecord, OrderForADownload) {
  const std::vector<DownloadSourceInfo> given = {
      {"Pelzan", "p", true, 0}, {"ModelScope", "m", true, 1}, {"HuggingFace", "h", false, 1}};
  auto names = [](const std::vector<DownloadSourceInfo>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.name);
    return out;
  };
  EXPECT_EQ(names(ordered_download_sources(given, true)),
            (std::vector<std::string>{"Pelzan", "ModelScope", "HuggingFace"}));
  EXPECT_EQ(names(ordered_download_sources(given, false)),
            (std::vector<std::string>{"Pelzan", "HuggingFace", "ModelScope"}));
}

// ---- catalogue ----------------------------------------------------------------------------------

TEST(Catalog, BuiltinPresets) {
  const auto presets = builtin_presets();
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].id, "qwen3-asr-1.7b");
  EXPECT_EQ(presets[1].id, "qwen3-asr-0.6b");
  EXPECT_EQ(presets[2].id, "sensevoice-small");
  EXPECT_EQ(to_json(presets[0]),
            R"({"id":"qwen3-asr-1.7b","name":"Qwen3-ASR 1.7B","size":"1447MB",)"
            R"("description":"阿里开源的音频大模型，自动识别 30 种语言，中英混说与专有名词更准",)"
            R"("downloadUrls":[{"name":"Pelzan","url":"https://api.pelzan.com/v1/releases/models/qwen3-asr-1.7b-Q5_K_M.gguf",)"
            R"("isChinaAccessible":true,"priority":0}],"modelType":"asr","backend":"TranscribeCpp",)"
            R"("languages":["zh","en","yue","ja","ko","ar","de","fr","es","pt","id","it","ru","th","vi","tr","hi"],)"
            R"("supportsAutoDetect":true,"supportsStreaming":false,"supportsTranslation":false,)"
            R"("accuracyScore":0.93,"speedScore":0.7,"filename":"qwen3-asr-1.7b-Q5_K_M.gguf","quant":"Q5_K_M"})");
  EXPECT_EQ(presets[1].size, "811MB");
  EXPECT_EQ(presets[2].size, "240MB");
  ASSERT_EQ(presets[2].download_urls.size(), 3u);
  EXPECT_EQ(presets[2].download_urls[1].url,
            "https://modelscope.cn/models/pelzan/sensevoice-small-gguf/resolve/main/sensevoice-small-Q8_0.gguf");
  EXPECT_EQ(presets[2].download_urls[2].url,
            "https://huggingface.co/pelzan-org/sensevoice-small-gguf/resolve/main/sensevoice-small-Q8_0.gguf");
  EXPECT_EQ(&builtin_catalog(), &builtin_catalog());
  ASSERT_NE(find_catalog_model("SenseVoice-Small"), nullptr);
  EXPECT_EQ(find_catalog_model("SenseVoice-Small")->id, "sensevoice-small");
}

TEST(Catalog, PresetRules) {
  auto doc = parse_catalog(R"({"models":[
    {"id":"llm","name":"L","backend":"LLM","languages":[],"capabilities":{"streaming":false,"translate":false,"lang_detect":false}},
    {"id":"lower","name":"L","backend":"llm","languages":[],"capabilities":{"streaming":true,"translate":false,"lang_detect":false},
     "files":[{"filename":"lower-q8_0.gguf","quant":"Q8_0","size_bytes":1048575},{"filename":"lower-q5.gguf","quant":"Q5_K_M","size_bytes":2097152}],
     "download_urls":[{"name":"s","url":"https://h/d//","is_china_accessible":false,"priority":3}]},
    {"id":"nofile","name":"N","languages":["en"],"capabilities":{"streaming":false,"translate":true,"lang_detect":false},
     "files":[],"size":"12MB","download_urls":[{"name":"s","url":"https://h/d/","is_china_accessible":true,"priority":0}],
     "speed_score":null},
    {"id":"first","name":"F","languages":[],"capabilities":{"streaming":false,"translate":false,"lang_detect":false},
     "default_quant":"F16","files":[{"filename":"first-q4_0.gguf","quant":"Q4_0","size_bytes":1048575}]}
  ]})");
  ASSERT_TRUE(doc) << doc.error();
  auto presets = catalog_models_to_entries(doc->models);
  ASSERT_EQ(presets.size(), 3u);
  // No default quant: the Q5_K_M file; URLs end in a single "/" and the file name.
  EXPECT_EQ(presets[0].id, "lower");
  EXPECT_EQ(presets[0].filename, "lower-q5.gguf");
  EXPECT_EQ(presets[0].size, "2MB");
  EXPECT_EQ(presets[0].download_urls[0].url, "https://h/d/lower-q5.gguf");
  // An empty file list: the model's size, URLs unchanged, no file; absent scores stay absent.
  EXPECT_EQ(presets[1].size, "12MB");
  EXPECT_EQ(presets[1].download_urls[0].url, "https://h/d/");
  EXPECT_EQ(presets[1].filename, std::nullopt);
  EXPECT_EQ(presets[1].speed_score, std::nullopt);
  EXPECT_EQ(presets[1].supports_translation, true);
  // A default quant no file has: the first file; 1,048,575 bytes are 0MB.
  EXPECT_EQ(presets[2].quant, "Q4_0");
  EXPECT_EQ(presets[2].size, "0MB");

  auto nosize = parse_catalog(R"({"models":[{"id":"x","name":"X","languages":[],
    "capabilities":{"streaming":false,"translate":false,"lang_detect":false}}]})");
  ASSERT_TRUE(nosize);
  EXPECT_EQ(catalog_models_to_entries(nosize->models)[0].size, "未知大小");
}

TEST(Catalog, DocumentErrors) {
  const char* caps = R"("capabilities":{"streaming":false,"translate":false,"lang_detect":false})";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"models":[]} x)", "trailing"},
      {std::string(R"({"models":[{"id":"a","languages":[],)") + caps + "}]}", "missing field `name`"},
      {std::string(R"({"models":[{"id":"a","id":"b","name":"n","languages":[],)") + caps + "}]}",
       "duplicate field `id`"},
      {R"({"models":[{"id":"a","name":"n","languages":[],"capabilities":{"streaming":false,"translate":false}}]})",
       "missing field `lang_detect`"},
      {std::string(R"({"models":[{"id":"a","name":"n","languages":[],"speed_score":-3,)") + caps + "}]}",
       "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_catalog(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// Runnable is what the recognition library loads: an architecture it does not implement is not,
// a model that names none is taken as runnable; ids with a quantisation find their model.
TEST(Catalog, ModelsTheRecognitionLibraryCannotRun) {
  const char* caps = R"("capabilities":{"streaming":false,"translate":false,"lang_detect":false})";
  auto doc = parse_catalog(std::string(R"({"models":[{"id":"ps","name":"P","languages":[],"architecture":"pocketsphinx",)") +
                           caps + R"(},{"id":"w","name":"W","languages":[],"architecture":"whisper",)" + caps +
                           R"(},{"id":"none","name":"N","languages":[],)" + caps + "}]}");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(catalog_model_runnable(doc->models[0]));
  EXPECT_FALSE(catalog_model_runnable(doc->models[1]));
  EXPECT_TRUE(catalog_model_runnable(doc->models[2]));

  const struct {
    const char* id;
    const char* model;  // nullptr: not refused
  } cases[] = {
      {"qwen3-asr-1.7b", "qwen3-asr-1.7b"},       {"qwen3-asr-1.7b-Q5_K_M", "qwen3-asr-1.7b"},
      {"Qwen3-ASR-0.6B-q8_0", "qwen3-asr-0.6b"},  {"SenseVoice-Small", "sensevoice-small"},
      {"pocketsphinx-en-us-F32", nullptr},        {"someone-elses-model", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const CatalogModel* refused = unrunnable_catalog_model(c.id);
    if (c.model == nullptr) {
      EXPECT_EQ(refused, nullptr);
    } else {
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->id, c.model);
    }
  }
  EXPECT_EQ(not_on_this_platform(*unrunnable_catalog_model("sensevoice-small")),
            "Model sensevoice-small is not available on this platform: this build's recognition library cannot run "
            "sensevoice models");
}

TEST(Catalog, BackendOfAModelId) {
  LogCapture log("pelzan::presets");
  EXPECT_EQ(get_model_backend("SenseVoice-Small"), "transcribe_cpp");
  EXPECT_FALSE(log.contains("[get_model_backend]"));
  EXPECT_EQ(get_model_backend("qwen3-asr-0.6b-Q8_0.gguf"), "transcribe_cpp");
  EXPECT_TRUE(log.has(spdlog::level::debug,
                      "[get_model_backend] Matched 'qwen3-asr-0.6b-Q8_0.gguf' to preset 'qwen3-asr-0.6b' via base name "
                      "'qwen3-asr-0.6b'"));
  log.clear();
  EXPECT_EQ(get_model_backend("nothing-like-it"), "transcribe_cpp");
  EXPECT_TRUE(log.lines().empty());
}

// ---- list entry ---------------------------------------------------------------------------------

TEST(AsrModelEntryJson, WrittenKeys) {
  auto e = asr_model_entry_new("m", "M", "1MB", {}, {}, std::nullopt, std::nullopt, true, std::nullopt,
                               std::numeric_limits<float>::quiet_NaN(), 0.93f, "/p/m-q8_0.gguf", "m-q8_0.gguf", "q8_0");
  EXPECT_EQ(to_json(e),
            R"({"id":"m","name":"M","size":"1MB","modelType":"asr","backend":"TranscribeCpp","supportsStreaming":true,)"
            R"("accuracyScore":null,"speedScore":0.93,"path":"/p/m-q8_0.gguf","filename":"m-q8_0.gguf","quant":"q8_0"})");
  e.downloaded_quants = {"q8_0", "q4_0"};
  e.active_quant = "q8_0";
  e.quant_paths = {{"q8_0", "/a"}, {"q4_0", "/b"}};
  e.accuracy_score.reset();
  auto text = to_json(e);
  EXPECT_TRUE(text.ends_with(R"("downloadedQuants":["q8_0","q4_0"],"activeQuant":"q8_0","quantPaths":{"q8_0":"/a","q4_0":"/b"}})"))
      << text;
  auto back = json::from_text<AsrModelEntry>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
}

TEST(AsrModelEntryJson, QuantPathLookup) {
  AsrModelEntry e;
  e.quant_paths = {{"Q8_0", "/upper"}, {"q4_0", "/lower"}};
  EXPECT_EQ(*quant_path(e, "q8_0"), "/upper");
  EXPECT_EQ(*quant_path(e, "q4_0"), "/lower");
  EXPECT_EQ(quant_path(e, "f16"), nullptr);
}

// ---- scanner ------------------------------------------------------------------------------------

TEST(Scanner, PrecisionRanks) {
  EXPECT_EQ(quant_precision_rank("Q5_K_M"), 65);
  EXPECT_EQ(quant_precision_rank("q3_k_l"), 44);
  EXPECT_EQ(quant_precision_rank("q3_k_m"), 45);
  EXPECT_EQ(quant_precision_rank("F32"), 100);
  EXPECT_EQ(quant_precision_rank("iq4_xs"), 0);
}

class ScannerFiles : public testing::TempProfile {
 protected:
  fs::path tree_ = root_ / "tree";
};

TEST_F(ScannerFiles, EntryOfOneFile) {
  const auto presets = builtin_presets();
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::optional<std::string> quant;
  };
  const Case cases[] = {
      {"model.gguf", std::nullopt, std::nullopt},     {"Model_Q8_0.gguf", std::nullopt, std::nullopt},
      {"model-q8_0.gguf", "model", "q8_0"},           {"Model-Q8_0.gguf", "model", "Q8_0"},
      {"model-q8_0.bin", "model", "q8_0"},            {"model-iq4_xs.gguf", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = build_asr_model_entry(testing::write_gguf(tree_ / c.name), presets);
    EXPECT_EQ(e.has_value(), c.id.has_value());
    if (!e) continue;
    EXPECT_EQ(e->id, *c.id);
    EXPECT_EQ(e->quant, c.quant);
    EXPECT_EQ(e->filename, c.name);
    EXPECT_EQ(e->path, (tree_ / c.name).string());
    EXPECT_EQ(e->name, "Model");
    EXPECT_EQ(e->description, "WhisperGGUF 模型，批量转录");
    EXPECT_EQ(e->languages, (std::vector<std::string>{"zh", "en"}));  // the architecture's defaults
    EXPECT_EQ(e->supports_translation, true);
  }

  // A built-in model takes the preset's display data; its size is the file's own.
  auto sense = tree_ / "sensevoice-small-Q8_0.gguf";
  testing::write_gguf(sense, "sensevoice");
  fs::resize_file(sense, 252'684'608 / 8);
  auto e = build_asr_model_entry(sense, presets);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "sensevoice-small");
  EXPECT_EQ(e->name, "SenseVoice Small");
  EXPECT_EQ(e->size, "30MB");
  EXPECT_EQ(e->description, presets[2].description);
  EXPECT_EQ(e->download_urls, presets[2].download_urls);
  EXPECT_EQ(e->accuracy_score, 0.88f);
  EXPECT_EQ(e->supports_auto_detect, true);

  // No preset, unreadable metadata: name from the id, the fallback languages, no flags.
  auto custom = tree_ / "my-asr-model-q5_k_m.gguf";
  testing::write_text(custom, "not a model");
  LogCapture log("pelzan::presets::asr_scanner");
  e = build_asr_model_entry(custom, presets);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "My Asr Model");
  EXPECT_EQ(e->description, "用户自定义 GGUF 模型");
  EXPECT_EQ(e->languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_EQ(e->supports_auto_detect, std::nullopt);
  EXPECT_EQ(e->supports_streaming, std::nullopt);
  EXPECT_EQ(e->supports_translation, std::nullopt);
  EXPECT_EQ(e->size, "0MB");
  EXPECT_EQ(log.messages(spdlog::level::warn),
            (std::vector<std::string>{"[Scanner] GGUF 缺少语言信息，尝试使用预设 fallback: my-asr-model-q5_k_m",
                                      "[Scanner] 预设也缺少语言信息，使用默认值: my-asr-model-q5_k_m"}));
}

TEST_F(ScannerFiles, DepthExtensionsAndMerging) {
  testing::write_gguf(tree_ / "1" / "2" / "deep-q8_0.gguf");
  testing::write_gguf(tree_ / "1" / "2" / "3" / "deeper-q8_0.gguf");
  testing::write_gguf(tree_ / "x-q8_0.GGUF");
  testing::write_gguf(tree_ / "a-q4_0.gguf");
  testing::write_gguf(tree_ / "sub" / "a-q8_0.gguf");
  auto found = scan_asr_model_dir(tree_);
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].id, "deep");
  const auto& a = found[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.quant, "q8_0");
  EXPECT_EQ(a.path, (tree_ / "sub" / "a-q8_0.gguf").string());
  EXPECT_EQ(a.active_quant, "q8_0");
  EXPECT_EQ(a.downloaded_quants, (std::vector<std::string>{"q8_0", "q4_0"}));
  EXPECT_EQ(a.quant_paths, (std::vector<std::pair<std::string, std::string>>{
                               {"q8_0", (tree_ / "sub" / "a-q8_0.gguf").string()},
                               {"q4_0", (tree_ / "a-q4_0.gguf").string()}}));
}

TEST_F(ScannerFiles, DirectoriesOfTheConfiguration) {
  const fs::path more = root_ / "more";
  const fs::path less = root_ / "less";
  testing::write_gguf(models() / "a-q8_0.gguf");
  testing::write_gguf(models() / "a-q4_0.gguf");
  testing::write_gguf(more / "a-f16.gguf");
  testing::write_gguf(more / "b-q8_0.gguf");
  testing::write_gguf(less / "a-q4_0.gguf");
  testing::write_text(root_ / "plain-file", "x");
  const std::string models_text = models().string();
  write_config(R"({"configVersion":3,"scenes":[],"customAsrModelDirs":[)"
               "\"" + models_text + "/\",\"" + root_.string() + "//data/pelzan/User Data/models\",\"" +
               (root_ / "missing").string() + "\",\"" + (root_ / "plain-file").string() + "\",\"" + less.string() +
               "\",\"" + more.string() + "\"]}");

  LogCapture log("pelzan::presets::asr_scanner");
  auto all = scan_asr_model_dirs(nullptr);
  ASSERT_EQ(all.size(), 2u);
  // The default directory's model first, replaced in place by the more precise file.
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[0].quant, "f16");
  EXPECT_EQ(all[0].downloaded_quants, (std::vector<std::string>{"f16"}));
  EXPECT_EQ(all[1].id, "b");
  EXPECT_TRUE(log.has(spdlog::level::debug, "自定义目录与默认目录相同，跳过: " + models_text + "/"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "自定义目录与默认目录相同，跳过: " + root_.string() + "//data/pelzan/User Data/models"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "自定义 ASR 模型目录不存在: " + (root_ / "missing").string()));
  EXPECT_TRUE(log.has(spdlog::level::warn, "自定义 ASR 模型路径不是目录: " + (root_ / "plain-file").string()));
  EXPECT_TRUE(log.has(spdlog::level::debug, "[Scanner] 保留现有版本: a (q8_0 >= q4_0)"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[Scanner] 替换为更高精度版本: a (f16 > q8_0)"));
  EXPECT_TRUE(log.has(spdlog::level::info, "自定义目录 " + more.string() + " 扫描到 1 个新模型"));
  EXPECT_TRUE(log.has(spdlog::level::info, "总共扫描到 2 个 ASR 模型"));

  // A configuration that cannot be read leaves only the default directory.
  fs::remove(user_data() / "config.json");
  fs::create_directories(user_data() / "config.json");
  log.clear();
  all = scan_asr_model_dirs(nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].quant, "q8_0");
  EXPECT_TRUE(log.contains("无法加载配置文件获取自定义模型目录: "));
}

TEST(ScannerPaths, SameDirectory) {
  EXPECT_TRUE(same_directory("/a/b", "/a/b/"));
  EXPECT_TRUE(same_directory("/a//b", "/a/b"));
  EXPECT_TRUE(same_directory("\\a\\b\\", "/a/b"));
  EXPECT_TRUE(same_directory("/a/./b", "/a/b"));
  EXPECT_FALSE(same_directory("/a/B", "/a/b"));
  EXPECT_FALSE(same_directory("/a/c/../b", "/a/b"));
  EXPECT_FALSE(same_directory("a/b", "/a/b"));
}

// Sets the modification times of a tree into the past, so the cache may trust them.
void age_tree(const fs::path& root) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(60);
  std::vector<fs::path> dirs{root};
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory())
      dirs.push_back(e.path());
    else
      fs::last_write_time(e.path(), old);
  }
  for (auto& d : dirs) fs::last_write_time(d, old);
}

TEST_F(ScannerFiles, CacheGivesTheSameAnswersAndSeesChanges) {
  testing::write_gguf(models() / "a-q8_0.gguf");
  testing::write_gguf(models() / "a-q4_0.gguf");
  testing::write_gguf(models() / "nested" / "sensevoice-small-Q8_0.gguf", "sensevoice");
  write_config(R"({"configVersion":3,"scenes":[]})");
  age_tree(models());
  ScanCache cache;
  const auto fresh = scan_asr_model_dirs(nullptr);
  EXPECT_EQ(scan_asr_model_dirs(&cache), fresh);
  EXPECT_EQ(cache.files_read(), 3u);
  EXPECT_EQ(scan_asr_model_dirs(&cache), fresh);
  EXPECT_EQ(cache.files_read(), 3u);  // nothing read again
  EXPECT_EQ(cache.directories_listed(), 2u);

  // A new file: its directory is listed again and only the new file is read.
  testing::write_gguf(models() / "a-f16.gguf");
  auto after = scan_asr_model_dirs(&cache);
  EXPECT_EQ(after, scan_asr_model_dirs(nullptr));
  EXPECT_EQ(after[0].quant, "f16");
  EXPECT_EQ(cache.files_read(), 4u);

  // A file rewritten with another size is read again; a removed one is gone.
  age_tree(models());
  testing::write_gguf(models() / "nested" / "sensevoice-small-Q8_0.gguf", "whisper");
  fs::remove(models() / "a-q4_0.gguf");
  after = scan_asr_model_dirs(&cache);
  EXPECT_EQ(after, scan_asr_model_dirs(nullptr));
  EXPECT_EQ(after[0].downloaded_quants, (std::vector<std::string>{"f16", "q8_0"}));
}

}  // namespace
}  // namespace pelzan::asr
