// The model manager over real model files in a private data directory: keys, lookups through
// the scan and the presets, loading once, unloading, idle unloading in virtual time, clean-up,
// the preload with its events, load_model_by_id, loads that release the slot lock, and the
// shipped English model recognising the speech fixture.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "asr/asr_scanner.hpp"
#include "asr/model_manager.hpp"
#include "config/quant.hpp"
#include "core/store_file.hpp"
#include "support.hpp"
#include "support/foreign_file.hpp"
#include "support/sanitizers.hpp"

namespace pelzan::asr {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using namespace std::chrono_literals;

struct Events {
  std::vector<std::pair<std::string, std::string>> seen;
  EventEmitter emitter() {
    return [this](std::string_view event, const std::string& payload) { seen.emplace_back(event, payload); };
  }
};

class ManagerTest : public testing::TempProfile {
 protected:
  static void SetUpTestSuite() { init_native_backends(); }
  void SetUp() override {
    TempProfile::SetUp();
    write_config(R"({"configVersion":3,"scenes":[]})");
    testing::write_speech_model(models() / "speech-q8_0.gguf");
    testing::write_speech_model(models() / "speech-Q4_0.gguf");
  }

  void set_global(std::string id, std::optional<std::string> quant = std::nullopt) {
    auto cfg = config_->lock();
    ASSERT_TRUE(cfg);
    (*cfg)->global_model_config.asr_model = ModelRef{std::move(id), std::move(quant)};
  }

  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  config::ConfigHandle config_ = config::make_config_handle(config::default_app_config());
  ModelManager manager_{config_, ModelManagerOptions{.clock = clock_}};
};

TEST_F(ManagerTest, GlobalKey) {
  EXPECT_EQ(*manager_.global_asr_model_key(), "");
  set_global("m", "Q8_0");
  EXPECT_EQ(*manager_.global_asr_model_key(), "m-Q8_0");
  set_global("m");
  EXPECT_EQ(*manager_.global_asr_model_key(), "m");
  config_->set_poisoned(true);
  EXPECT_EQ(manager_.global_asr_model_key().error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(manager_.get_global_asr_model("s").error(), "poisoned lock: another task failed inside");
  config_->set_poisoned(false);
}

TEST_F(ManagerTest, LookupPicksTheFileOfTheTag) {
  struct Case {
    const char* key;
    std::optional<std::string> file;  // under models(); nothing: not found
  };
  const Case cases[] = {
      {"speech-q8_0", "speech-q8_0.gguf"},  {"SPEECH-Q8_0", "speech-q8_0.gguf"},
      {"speech-q4_0", "speech-Q4_0.gguf"},  {"speech", "speech-q8_0.gguf"},  // the most precise file
      {"speech-f16", std::nullopt},         {"other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto m = manager_.get_model_config(c.key);
    if (!c.file) {
      EXPECT_EQ(m.error(), std::string("Model not found: ") + c.key);
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->path, (models() / *c.file).string());
    EXPECT_EQ(m->id, "speech");
    EXPECT_TRUE(m->downloaded);
    EXPECT_EQ(m->default_language, "auto");
  }
  // The scan comes first: a downloaded built-in model is found with its real path and the
  // preset's display data.
  testing::write_gguf(models() / "sensevoice-small-Q8_0.gguf", "sensevoice");
  auto scanned = manager_.get_model_config("sensevoice-small-Q8_0");
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->name, "SenseVoice Small");
  EXPECT_EQ(scanned->path, (models() / "sensevoice-small-Q8_0.gguf").string());

  // Without scan results the preset names the file in the models directory; a tag is never
  // satisfied by a preset.
  ModelManager presets_only(config_, ModelManagerOptions{.scan = [] { return std::vector<AsrModelEntry>{}; }});
  LogCapture log("pelzan::model_manager");
  auto preset = presets_only.get_model_config("sensevoice-small");
  ASSERT_TRUE(preset) << preset.error();
  EXPECT_EQ(preset->path, (models() / "sensevoice-small-Q8_0.gguf").string());
  EXPECT_TRUE(log.has(spdlog::level::info, "[ModelManager] 从预设找到模型: sensevoice-small (未下载)"));
  EXPECT_EQ(presets_only.get_model_config("sensevoice-small-q8_0").error(), "Model not found: sensevoice-small-q8_0");
}

TEST_F(ManagerTest, LoadsOnceSharesAndUnloads) {
  LogCapture log("pelzan::model_manager");
  auto first = manager_.load_model_backend("speech-q8_0");
  ASSERT_TRUE(first) << first.error();
  auto again = manager_.load_model_backend("speech-q8_0", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(manager_.loaded_count(), 1u);
  EXPECT_EQ((*first)->path, (models() / "speech-q8_0.gguf").string());
  EXPECT_EQ((*first)->last_used_ms.load(), static_cast<std::uint64_t>(clock_->unix_millis()));
  EXPECT_TRUE(log.has(spdlog::level::info, "[ModelManager] 模型 speech-q8_0 已在内存中，返回现有实例"));

  // Keys are exact: another spelling loads a second copy of the same file.
  auto upper = manager_.load_model_backend("speech-Q8_0");
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_NE(upper->get(), first->get());
  EXPECT_EQ(manager_.loaded_count(), 2u);

  EXPECT_TRUE(manager_.unload_model_backend("speech-Q8_0"));
  EXPECT_FALSE(manager_.unload_model_backend("speech-Q8_0"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[ModelManager] ✓ 模型 speech-Q8_0 已从内存移除，释放 0 MB，剩余模型数: 1"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[ModelManager] 模型 speech-Q8_0 未在内存中，无需卸载"));
  // A removed model stays usable by its holder.
  EXPECT_TRUE(transcribe_cpp_run((*upper)->backend.transcribe_cpp(), std::vector<float>(1600, 0.0f), {}));

  EXPECT_EQ(manager_.load_model_backend("missing").error(), "Model not found: missing");
  EXPECT_EQ(manager_.loaded_count(), 1u);
}

TEST_F(ManagerTest, BackendFailuresAndFileChecks) {
  testing::write_gguf(models() / "whisper-q8_0.gguf", "whisper");
  auto e = manager_.load_model_backend("whisper-q8_0");
  EXPECT_EQ(e.error(), "Failed to load GGUF model: not implemented by this model: load " +
                           (models() / "whisper-q8_0.gguf").string() + ": not implemented by this model (status 2)");
  EXPECT_EQ(manager_.loaded_count(), 0u);

  ModelManager::LoadPlan plan{"k", Model{}, models()};
  EXPECT_EQ(create_planned_backend(plan).error(), "GGUF model must be a file, not a directory: " + models().string());
  plan.path = models() / "gone.gguf";
  EXPECT_EQ(create_planned_backend(plan).error(), "GGUF model file not found: " + plan.path.string());

  // Another account's file in the models folder is never loaded, and goes aside.
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  plan.path = models() / "speech-q8_0.gguf";
  ASSERT_EQ(::chown(plan.path.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  auto refused = create_planned_backend(plan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(plan.path.string() + " is a file of another account (owner uid 65534), which "
                                          "is never loaded; moved aside as " + plan.path.string() + ".damaged-"))
      << refused.error();
  EXPECT_FALSE(fs::exists(plan.path));
  EXPECT_FALSE(manager_.load_model_backend("speech-q8_0"));
}

// Another account's link in the models folder to a folder of its own that holds a model file:
// the scan moves the link aside once and never follows it, so no scan offers that model and
// later scans leave the moved link as it is (one moved entry, its name given once); the model
// the user chose there answers why it is not available.
TEST_F(ManagerTest, AFolderLinkOfAnotherAccountIsMovedOnceAndNeverFollowed) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  testsupport::ForeignFolder theirs(root_ / "theirs");
  ASSERT_TRUE(theirs.made());
  testing::write_speech_model(root_ / "theirs" / "other-q5_0.gguf");
  ASSERT_EQ(::chown((root_ / "theirs" / "other-q5_0.gguf").c_str(), testsupport::kOtherAccount,
                    testsupport::kOtherAccount), 0);
  const auto their_file = testsupport::file_state(root_ / "theirs" / "other-q5_0.gguf");
  ASSERT_TRUE(testsupport::make_foreign_link(root_ / "theirs", models() / "x"));

  ScanCache cache;
  for (int scan = 0; scan < 3; ++scan) {
    for (const auto& entry : scan_asr_model_dirs(scan == 1 ? nullptr : &cache)) {
      EXPECT_NE(config::model_base_id(entry.id), "other") << "scan " << scan << ": " << entry.path.value_or("");
      EXPECT_EQ(entry.path.value_or("").find("/x"), std::string::npos) << entry.path.value_or("");
    }
    std::vector<std::string> moved;
    for (const auto& e : fs::directory_iterator(models()))
      if (e.path().filename().string().starts_with("x")) moved.push_back(e.path().filename().string());
    ASSERT_EQ(moved.size(), 1u) << "scan " << scan;
    EXPECT_TRUE(core::is_damaged_name(moved[0])) << moved[0];
    EXPECT_EQ(moved[0].find(".damaged-"), moved[0].rfind(".damaged-")) << "renamed again: " << moved[0];
    EXPECT_TRUE(fs::is_symlink(models() / moved[0]));
  }
  EXPECT_EQ(testsupport::file_state(root_ / "theirs" / "other-q5_0.gguf"), their_file);

  auto chosen = manager_.load_model_backend("other-q5_0");
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().starts_with("Model not found: other-q5_0; what another account left in the models folder "
                                         "is never offered or loaded: " + (models() / "x").string() +
                                         " is a link made by another account"))
      << chosen.error();
  EXPECT_NE(chosen.error().find("moved aside as " + (models() / "x.damaged-").string()), std::string::npos)
      << chosen.error();
}

TEST_F(ManagerTest, IdleUnloadingInVirtualTime) {
  auto held = manager_.load_model_backend("speech-q8_0");
  ASSERT_TRUE(manager_.load_model_backend("speech-q4_0"));
  ASSERT_TRUE(held);
  clock_->advance(300s);
  EXPECT_TRUE(manager_.unload_idle_models(0).empty());
  EXPECT_TRUE(manager_.unload_idle_models(300).empty());  // 300 s is not more than 300 s
  clock_->advance(1s);
  LogCapture log("pelzan::model_manager");
  EXPECT_EQ(manager_.unload_idle_models(300), (std::vector<std::string>{"speech-q4_0"}));
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "[ModelManager] 模型 speech-q4_0 空闲 301 秒（引用计数=1），超过阈值 300 秒，标记清理"));
  // The model a user holds stays until the user lets go.
  EXPECT_EQ(manager_.loaded_count(), 1u);
  held->reset();
  EXPECT_EQ(manager_.unload_idle_models(300), (std::vector<std::string>{"speech-q8_0"}));
  // A use resets the idle time.
  auto m = manager_.load_model_backend("speech-q8_0");
  clock_->advance(400s);
  (*m)->touch(*clock_);
  m->reset();
  EXPECT_TRUE(manager_.unload_idle_models(300).empty());
}

TEST_F(ManagerTest, CleanupFollowsTheGlobalModel) {
  ASSERT_TRUE(manager_.load_model_backend("speech-q8_0"));
  ASSERT_TRUE(manager_.load_model_backend("speech-q4_0"));
  set_global("speech", "q4_0");
  manager_.cleanup_unused_models();
  EXPECT_EQ(manager_.loaded_count(), 1u);
  EXPECT_TRUE(manager_.find("speech-q4_0"));

  // Another global model: everything else goes before it is loaded.
  set_global("speech", "Q8_0");
  auto global = manager_.get_global_asr_model("scene-1");
  ASSERT_TRUE(global) << global.error();
  EXPECT_EQ(manager_.loaded_count(), 1u);
  EXPECT_TRUE(manager_.find("speech-Q8_0"));
  EXPECT_EQ(manager_.get_global_asr_model("scene-1")->get(), global->get());

  // No global model: all are removed, and the empty key is not found.
  set_global("");
  EXPECT_EQ(manager_.get_global_asr_model("scene-1").error(), "Model not found: ");
  EXPECT_EQ(manager_.loaded_count(), 0u);
}

TEST_F(ManagerTest, PreloadEvents) {
  Events events;
  EXPECT_EQ(*manager_.preload_global_asr_model(events.emitter()), "");
  EXPECT_TRUE(events.seen.empty());

  set_global("speech", "q8_0");
  EXPECT_EQ(*manager_.preload_global_asr_model(events.emitter()), "speech-q8_0");
  EXPECT_EQ(events.seen, (std::vector<std::pair<std::string, std::string>>{
                             {"asr-model-loading", R"({"modelId":"speech-q8_0"})"},
                             {"asr-model-loaded", R"({"modelId":"speech-q8_0"})"}}));
  EXPECT_TRUE(manager_.find("speech-q8_0"));

  events.seen.clear();
  set_global("absent");
  auto slot = std::make_shared<ModelManagerSlot>(std::make_unique<ModelManager>(config_));
  EXPECT_EQ(preload_global_asr_model_in_slot(*slot, events.emitter()).error(), "Model not found: absent");
  EXPECT_EQ(events.seen, (std::vector<std::pair<std::string, std::string>>{
                             {"asr-model-loading", R"({"modelId":"absent"})"},
                             {"asr-model-load-failed", R"({"modelId":"absent","error":"Model not found: absent"})"}}));
}

TEST_F(ManagerTest, LoadModelById) {
  auto services = config::make_app_services(config_, std::make_unique<ModelManager>(config_));
  std::string hooked;
  auto ok = load_model_by_id(services, "speech-q8_0", std::nullopt,
                             [&](const std::string& key, const LoadedModel&) { hooked = key; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_json(*ok), R"({"success":true,"model_id":"speech-q8_0","error":null})");
  EXPECT_EQ(hooked, "speech-q8_0");
  auto failed = load_model_by_id(services, "nope", true);
  ASSERT_TRUE(failed);
  EXPECT_EQ(to_json(*failed), R"({"success":false,"model_id":"nope","error":"Model not found: nope"})");

  services.model_manager->set_poisoned(true);
  EXPECT_EQ(load_model_by_id(services, "speech-q8_0", false).error(),
            "Failed to lock model manager: poisoned lock: another task failed inside");
  services.model_manager->set_poisoned(false);
  services.model_manager->lock().value()->reset();
  EXPECT_EQ(load_model_by_id(services, "speech-q8_0", false).error(), "Model manager not initialized");
}

// Records whether the slot lock could be taken while the backend creation began. The other
// loading threads take the lock briefly to wait for the shared load, so one failed try means
// nothing: the lock counts as held only when it stays taken for a while.
class SlotProbe : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SlotProbe(ModelManagerSlot& slot) : slot_(slot) {}
  std::atomic<int> free_during_load{0};
  std::atomic<int> busy_during_load{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (!text.starts_with("[TranscribeCppBackend] Creating with config")) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    do {
      if (auto g = slot_.try_lock()) {
        ++free_during_load;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    ++busy_during_load;
  }
  void flush_() override {}

 private:
  ModelManagerSlot& slot_;
};

TEST_F(ManagerTest, SlotLoadsReleaseTheLockAndLoadOnce) {
  auto slot = std::make_shared<ModelManagerSlot>(std::make_unique<ModelManager>(config_));
  auto logger = config::log_target("pelzan::backends::transcribe_cpp");
  auto probe = std::make_shared<SlotProbe>(*slot);
  logger->sinks().push_back(probe);

  std::vector<LoadedModelRef> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = load_model_in_slot(*slot, "speech-q8_0");
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m.get(), got[0].get());
  }
  EXPECT_EQ(probe->free_during_load.load(), 1);
  EXPECT_EQ(probe->busy_during_load.load(), 0);

  // The member function runs under the caller's lock throughout.
  {
    auto g = slot->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(model_manager_in(**g)->load_model_backend("speech-q4_0"));
  }
  EXPECT_EQ(probe->busy_during_load.load(), 1);

  set_global("speech", "Q4_0");
  auto global = get_global_asr_model_in_slot(*slot, "scene");
  ASSERT_TRUE(global) << global.error();
  {
    auto g = slot->lock();
    EXPECT_EQ(model_manager_in(**g)->loaded_count(), 1u);  // the other models were cleaned up
  }
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), probe), sinks.end());

  // The manager leaving the slot while a model is in use: the user keeps it working.
  slot->lock().value()->reset();
  EXPECT_TRUE(transcribe_cpp_run((*global)->backend.transcribe_cpp(), std::vector<float>(1600, 0.0f), {}));
  EXPECT_EQ(get_global_asr_model_in_slot(*slot, "scene").error(), "Model manager not initialized");
}

TEST(DirSize, CountsFilesBelowWithoutFollowingLinks) {
  auto dir = testing::make_temp_dir("dirsize");
  testing::write_text(dir / "a", std::string(10, 'x'));
  testing::write_text(dir / "sub" / "b", std::string(5, 'x'));
  fs::create_directory_symlink(dir, dir / "sub" / "loop");
  fs::create_symlink(dir / "a", dir / "link-to-a");
  EXPECT_EQ(dir_size_recursive(dir), 15u);
  EXPECT_EQ(dir_size_recursive(dir / "missing"), 0u);
  fs::remove_all(dir);
}

// The model the application ships, made by the build, recognises the English fixture.
TEST_F(ManagerTest, ShippedEnglishModelRecognisesSpeech) {
  const fs::path shipped = fs::path(PELZAN_BINARY_DIR) / "resources/models/pocketsphinx-en-us-F32.gguf";
  ASSERT_TRUE(fs::exists(shipped)) << "build the pelzan_english_model target";
  fs::copy_file(shipped, models() / shipped.filename());
  set_global("pocketsphinx-en-us", "F32");
  auto slot = init_model_manager(config_);
  auto model = get_global_asr_model_in_slot(*slot, "default");
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->capabilities->languages, (std::vector<std::string>{"en"}));
  (*model)->touch(core::SystemClock());
  auto result = transcribe_cpp_run((*model)->backend.transcribe_cpp(), testing::speech_samples(), {.language = "en"});
  ASSERT_TRUE(result) << result.error();
  for (const char* word : {"window", "weather", "kitchen", "lights"})
    EXPECT_NE(result->text.find(word), std::string::npos) << result->text;
}

// Resident anonymous memory of this process, by the kernel's count.
std::int64_t anonymous_kb() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Anonymous:")) return std::stoll(line.substr(10));
  return -1;
}

TEST_F(ManagerTest, AModelLetGoAfterItsIdleTimeGivesItsMemoryBack) {
  if (testsupport::under_address_sanitizer())
    GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory in its quarantine";
  const fs::path shipped = fs::path(PELZAN_BINARY_DIR) / "resources/models/pocketsphinx-en-us-F32.gguf";
  ASSERT_TRUE(fs::exists(shipped)) << "build the pelzan_english_model target";
  fs::copy_file(shipped, models() / shipped.filename());
  const std::int64_t before = anonymous_kb();
  ASSERT_GT(before, 0);
  // As in the program: a worker loads the model and a dictation uses it (its session takes the
  // first decoder, the pool loads a spare); the idle check, on a thread of its own, lets it go.
  std::int64_t loaded = 0;
  std::thread([&] {
    auto model = manager_.load_model_backend("pocketsphinx-en-us-F32");
    ASSERT_TRUE(model) << model.error();
    auto result = transcribe_cpp_run((*model)->backend.transcribe_cpp(), testing::speech_samples(), {.language = "en"});
    ASSERT_TRUE(result) << result.error();
    loaded = anonymous_kb();
  }).join();
  ASSERT_GT(loaded - before, 50 * 1024) << "a loaded English model holds its decoders in memory";
  clock_->advance(301s);
  std::vector<std::string> unloaded;
  std::thread([&] { unloaded = manager_.unload_idle_models(300); }).join();
  ASSERT_EQ(unloaded, (std::vector<std::string>{"pocketsphinx-en-us-F32"}));
  // A few megabytes at most stay: the allocator's own bookkeeping, not the freed decoders'
  // blocks at the end of the arena of the thread that loaded them.
  const std::int64_t after = anonymous_kb();
  EXPECT_LT(after - before, 4 * 1024)
      << "before " << before << " kB, loaded " << loaded << " kB, let go " << after << " kB";
}

}  // namespace
}  // namespace pelzan::asr
