// The life cycle of config.json on real files: the version check with backup and reset, the
// migrations and their single write-back, saving, and provider keys kept out of the file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>

#include "config/app_config_json.hpp"
#include "config/config_file.hpp"
#include "config/log_settings.hpp"
#include "config/services.hpp"
#include "core/store_file.hpp"
#include "config_test_env.hpp"
#include "support/foreign_file.hpp"
#include "support/log_capture.hpp"

namespace pc = pelzan::config;
using pelzan::cfgtest::file_mode;
using pelzan::cfgtest::fixture;
using pelzan::cfgtest::read_file;
using pelzan::cfgtest::write_file;
namespace fs = std::filesystem;

namespace {

class CountingManager final : public pc::SpeechModelManager {
 public:
  explicit CountingManager(std::atomic<int>& calls) : calls_(calls) {}
  void cleanup_unused_models() override { ++calls_; }

 private:
  std::atomic<int>& calls_;
};

pc::AppConfig parse(const std::string& text) {
  auto r = pc::parse_app_config(text);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : pc::AppConfig{};
}

class ConfigFile : public pelzan::cfgtest::TempProfile {
 protected:
  void put_config(const std::string& text) { write_file(config_path(), text); }
  pc::LoadedConfig load_ok() {
    auto r = pc::load_config();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : pc::LoadedConfig{};
  }
};

// ---- the fixture table ----------------------------------------------------------------------

struct FirstLoad {
  const char* file;
  bool version_matches;
  bool reset;             // backed up and replaced by the defaults
  const char* expected;   // for no reset: the expected record, or nullptr when the file stays as it was
};

TEST_F(ConfigFile, FirstLoadOfEachFixture) {
  const FirstLoad table[] = {
      {"current.json", true, false, nullptr},
      {"v2.json", false, true, nullptr},
      {"no_version.json", false, true, nullptr},
      {"bom.json", false, true, nullptr},
      {"garbage.txt", false, true, nullptr},
      {"missing_scenes.json", false, true, nullptr},
      {"migrate_a.json", true, false, "expected/migrate_a.json"},
      {"migrate_b.json", true, false, "expected/migrate_b.json"},
      {"migrate_c.json", true, false, "expected/migrate_c.json"},
      {"migrate_d.json", true, false, "expected/migrate_d.json"},
      {"migrate_e.json", true, false, "expected/migrate_e.json"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.file);
    pc::reset_config_load_state_for_tests();
    fs::remove(backup_path());
    const std::string input = fixture(row.file);
    put_config(input);

    auto loaded = load_ok();
    EXPECT_EQ(loaded.version_matches, row.version_matches);
    const std::string after = read_file(config_path());
    if (row.reset) {
      EXPECT_EQ(read_file(backup_path()), input);
      EXPECT_EQ(file_mode(backup_path()), 0600u);
      EXPECT_TRUE(loaded.config == pc::default_app_config());
      EXPECT_EQ(after, pc::config_file_text(pc::default_app_config()));
      EXPECT_EQ(file_mode(config_path()), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(backup_path()));
      if (row.expected == nullptr) {
        EXPECT_EQ(after, input);
        EXPECT_TRUE(loaded.config == parse(input));
      } else {
        const auto want = parse(fixture(row.expected));
        EXPECT_TRUE(loaded.config == want) << pc::app_config_to_pretty(loaded.config);
        EXPECT_EQ(after, pc::config_file_text(want));
      }
    }
  }
}

TEST_F(ConfigFile, MigrationWritesBackOnceAndTheNextLoadChangesNothing) {
  put_config(fixture("migrate_a.json"));
  load_ok();
  const std::string written = read_file(config_path());
  EXPECT_EQ(written.find("\"modelId\": \"sensevoice-small-Q8_0.gguf\""), std::string::npos);
  fs::last_write_time(config_path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(config_path());
  auto again = load_ok();
  EXPECT_EQ(fs::last_write_time(config_path()), stamp);
  EXPECT_EQ(read_file(config_path()), written);
  EXPECT_FALSE(pc::migrate_config(again.config));
}

TEST_F(ConfigFile, NoFileGivesDefaultsUntilASavedFileIsChecked) {
  auto first = load_ok();
  EXPECT_TRUE(first.version_matches);
  EXPECT_TRUE(first.config == pc::first_run_config());  // the defaults, with the shipped model when it is found
  EXPECT_FALSE(fs::exists(config_path()));

  // The check then runs on the first file found: the saved one (version 3) passes, and the
  // defaults read back from it gain the prompt-optimising scene with id "2".
  auto services = pc::make_app_services(pc::make_config_handle(first.config));
  ASSERT_TRUE(pc::save_config_internal(first.config, services));
  auto second = load_ok();
  EXPECT_TRUE(second.version_matches);
  ASSERT_EQ(second.config.scenes.size(), 2u);
  EXPECT_EQ(second.config.scenes[1].id, "2");
  EXPECT_EQ(second.config.scenes[1].prompt_type, "optimizePrompt");
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(ConfigFile, AFirstStartMakesTheShippedModelActiveWhenTheBuildDeliversIt) {
  // The delivered resources are found beside the working directory and in the later folders.
  const fs::path old_cwd = fs::current_path();
  fs::create_directories(root_ / "work");
  fs::current_path(root_ / "work");
  struct Back {
    fs::path dir;
    ~Back() { fs::current_path(dir); }
  } back{old_cwd};

  EXPECT_EQ(load_ok().config.global_model_config.asr_model, pc::ModelRef{});  // nothing shipped
  // A models folder of the working directory with other resources only does not hide the
  // shipped model in a later folder of the search.
  write_file(root_ / "work" / "resources" / "models" / "silero_vad_v6.2.1_16k.onnx", "VAD");
  const fs::path application = root_ / "data" / "pelzan" / "Application" / "resources" / "models";
  write_file(application / "pocketsphinx-en-us-F32.gguf", "GGUF");
  EXPECT_EQ(load_ok().config.global_model_config.asr_model, (pc::ModelRef{"pocketsphinx-en-us", std::string("F32")}));
  fs::remove_all(application);
  EXPECT_EQ(load_ok().config.global_model_config.asr_model, pc::ModelRef{});

  write_file(root_ / "work" / "resources" / "models" / "pocketsphinx-en-us-F32.gguf", "GGUF");
  auto first = load_ok();
  EXPECT_TRUE(first.version_matches);
  EXPECT_EQ(first.config.global_model_config.asr_model, (pc::ModelRef{"pocketsphinx-en-us", std::string("F32")}));
  EXPECT_FALSE(fs::exists(config_path()));

  // A saved configuration keeps the user's choice, even none.
  pc::AppConfig chosen = pc::default_app_config();
  auto services = pc::make_app_services(pc::make_config_handle(chosen));
  ASSERT_TRUE(pc::save_config_internal(chosen, services));
  EXPECT_EQ(load_ok().config.global_model_config.asr_model, pc::ModelRef{});
}

TEST(ShippedModel, TheFrontEndNamesTheSameBuiltInModel) {
  const std::string rules = read_file(fs::path(PELZAN_SOURCE_DIR) / "frontend/src/main/dictation/rules.ts");
  const std::string expected = std::string("export const BUILT_IN_MODEL = { modelId: \"") +
                               std::string(pc::kShippedAsrModelId) + "\", quantization: \"" +
                               std::string(pc::kShippedAsrModelQuantization) + "\" }";
  EXPECT_NE(rules.find(expected), std::string::npos) << expected;
}

TEST_F(ConfigFile, AfterAResetLaterLoadsAnswerFalseAndDamageIsAnError) {
  put_config(fixture("v2.json"));
  EXPECT_FALSE(load_ok().version_matches);
  EXPECT_FALSE(load_ok().version_matches);

  // A version-2 file written later in the process is migrated, not reset; its version stays.
  std::string v2 = fixture("migrate_d.json");
  v2.replace(v2.find("\"configVersion\": 3"), std::string("\"configVersion\": 3").size(), "\"configVersion\": 2");
  put_config(v2);
  auto migrated = load_ok();
  EXPECT_FALSE(migrated.version_matches);
  EXPECT_EQ(migrated.config.config_version, 2u);
  EXPECT_EQ(parse(read_file(config_path())).scenes.size(), 4u);
  EXPECT_EQ(parse(read_file(config_path())).config_version, 2u);

  put_config("{\"scenes\": [");
  auto damaged = pc::load_config();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Failed to parse config file: EOF while parsing a list at line 1 column 12");
  EXPECT_EQ(read_file(config_path()), "{\"scenes\": [");
}

TEST_F(ConfigFile, InvalidUtf8IsNeverReset) {
  const std::string bytes = fixture("invalid_utf8.json");
  put_config(bytes);
  for (int i = 0; i < 2; ++i) {
    auto r = pc::load_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read config file: stream did not contain valid UTF-8");
  }
  EXPECT_EQ(read_file(config_path()), bytes);
  EXPECT_FALSE(fs::exists(backup_path()));
  // The running program holds the defaults: a save must not write them over the user's file.
  auto services = pc::make_app_services(pc::make_config_handle(pc::default_app_config()));
  auto saved = pc::save_config_internal(pc::default_app_config(), services);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to write config file: ")) << saved.error();
  EXPECT_FALSE(pc::persist_config(services));
  EXPECT_EQ(read_file(config_path()), bytes);
}

TEST_F(ConfigFile, ReadOnlyFileThatNeedsMigrationFailsEveryLoad) {
  const std::string input = fixture("migrate_d.json");
  put_config(input);
  fs::permissions(config_path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (int i = 0; i < 2; ++i) {
    auto r = pc::load_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to write config file: Permission denied (os error 13)");
  }
  EXPECT_EQ(read_file(config_path()), input);
}

TEST_F(ConfigFile, AFailedBackupKeepsTheOldFile) {
  const std::string input = fixture("v2.json");
  put_config(input);
  fs::create_directories(backup_path());  // a folder where the backup would go
  auto loaded = load_ok();
  EXPECT_FALSE(loaded.version_matches);
  EXPECT_TRUE(loaded.config == pc::default_app_config());
  EXPECT_EQ(read_file(config_path()), input);
  // Without its backup the old file is not written over by the defaults in this run.
  auto services = pc::make_app_services(pc::make_config_handle(pc::default_app_config()));
  EXPECT_FALSE(pc::save_config_internal(pc::default_app_config(), services));
  EXPECT_EQ(read_file(config_path()), input);
}

// Another account's file at config.json (a link to it, a hard link, or a file it left) is not
// the user's configuration: nothing of it is read or copied into the backup. The link itself
// goes aside under the damaged name, with one warning, the user gets the first run's defaults,
// told as after a reset, and a save writes a file of the user's own; the other file keeps every
// byte, its owner and its mode.
TEST_F(ConfigFile, AConfigurationOfAnotherAccountIsNeitherReadNorWritten) {
  if (auto why = pelzan::testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& theirs)> make;
    bool link;
  };
  const Case cases[] = {
      {"a link", [](const fs::path& at, const fs::path& theirs) { fs::create_symlink(theirs, at); }, true},
      {"a hard link", [](const fs::path& at, const fs::path& theirs) { fs::create_hard_link(theirs, at); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc::reset_config_load_state_for_tests();
    fs::remove_all(user_data());
    fs::create_directories(user_data());
    // Their file holds an older version, which a read would back up and reset.
    const fs::path theirs = root_ / "other-account" / "config.json";
    ASSERT_TRUE(pelzan::testsupport::write_foreign_file(theirs, fixture("v2.json")));
    const auto before = pelzan::testsupport::file_state(theirs);
    c.make(config_path(), theirs);

    pelzan::testsupport::LogCapture log("pelzan::config");
    auto first = load_ok();
    EXPECT_FALSE(first.version_matches);
    EXPECT_TRUE(first.config == pc::first_run_config());
    EXPECT_FALSE(fs::exists(fs::symlink_status(config_path())));
    EXPECT_FALSE(fs::exists(backup_path())) << "another account's configuration was copied into the backup";
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(user_data()))
      if (e.path().filename().string().starts_with("config.json.damaged-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::is_symlink(aside[0]), c.link);
    const auto warnings = log.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("[Config] " + config_path().string() + " is " +
                                        std::string(c.link ? pelzan::core::kForeignLinkCause : pelzan::core::kForeignFileCause)))
        << warnings[0];
    EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos) << warnings[0];
    // A later load of this run still says the configuration was reset.
    EXPECT_FALSE(load_ok().version_matches);

    auto services = pc::make_app_services(pc::make_config_handle(first.config));
    ASSERT_TRUE(pc::save_config_internal(first.config, services));
    EXPECT_FALSE(fs::is_symlink(config_path()));
    EXPECT_EQ(pelzan::testsupport::file_state(config_path()).owner, ::geteuid());
    EXPECT_EQ(pelzan::testsupport::file_state(theirs), before) << "another account's file was changed";
  }
}

// ---- provider keys at rest ----------------------------------------------------------------

TEST_F(ConfigFile, SavedKeysLiveInTheStoreAndComeBackOnLoad) {
  auto config = pc::default_app_config();
  config.llm_provider.api_key = "sk-provider";
  config.llm.provider.api_key = "sk-llm";
  pc::LlmProviderInstance openai{"openai", true, "https://api.openai.com/v1", "sk-openai", "gpt-4o-mini"};
  config.llm_providers["openai"] = openai;
  auto services = pc::make_app_services(pc::make_config_handle(pc::default_app_config()));
  auto arg = nlohmann::json::parse(pc::app_config_to_compact(config));
  ASSERT_TRUE(pc::save_config_command(services, arg));

  const std::string file = read_file(config_path());
  EXPECT_EQ(file.find("sk-"), std::string::npos);
  auto on_disk = parse(file);
  EXPECT_FALSE(on_disk.llm_provider.api_key || on_disk.llm.provider.api_key);
  EXPECT_EQ(stored("config.json/llmProvider"), "sk-provider");
  EXPECT_EQ(stored("config.json/llm.provider"), "sk-llm");
  EXPECT_EQ(stored("config.json/llmProviders/openai"), "sk-openai");
  EXPECT_EQ(file_mode(config_path()), 0600u);
  EXPECT_EQ(file_mode(credentials_path()), 0600u);
  EXPECT_EQ((*services.config->lock())->llm_provider.api_key, "sk-provider");  // memory keeps keys

  auto loaded = load_ok();
  EXPECT_EQ(loaded.config.llm_provider.api_key, "sk-provider");
  EXPECT_EQ(loaded.config.llm.provider.api_key, "sk-llm");
  EXPECT_EQ(loaded.config.llm_providers.at("openai").api_key, "sk-openai");
  EXPECT_NE(pc::load_config_answer(loaded).find("\"apiKey\":\"sk-openai\""), std::string::npos);

  // Dropping a provider and a key removes their stored credentials at the next write.
  auto next = loaded.config;
  next.llm_providers.clear();
  next.llm.provider.api_key.reset();
  ASSERT_TRUE(pc::save_config_internal(next, services));
  EXPECT_FALSE(stored("config.json/llmProviders/openai"));
  EXPECT_FALSE(stored("config.json/llm.provider"));
  EXPECT_EQ(stored("config.json/llmProvider"), "sk-provider");
}

TEST_F(ConfigFile, AKeyWrittenByHandMovesToTheStoreAtTheNextWrite) {
  auto config = parse(fixture("current.json"));
  config.llm_providers["deepseek"] = {"deepseek", false, "https://api.deepseek.com"};
  std::string text = pc::app_config_to_pretty(config);
  const std::string null_key = "\"apiKey\": null,\n      \"defaultModel\"";
  text.replace(text.find(null_key), std::string("\"apiKey\": null").size(), "\"apiKey\": \"sk-by-hand\"");
  put_config(text);

  auto loaded = load_ok();  // no migration: the file is left as it is
  EXPECT_EQ(loaded.config.llm_providers.at("deepseek").api_key, "sk-by-hand");
  EXPECT_EQ(read_file(config_path()), text);

  auto services = pc::make_app_services(pc::make_config_handle(loaded.config));
  ASSERT_TRUE(pc::persist_config(services));
  EXPECT_EQ(read_file(config_path()).find("sk-by-hand"), std::string::npos);
  EXPECT_EQ(stored("config.json/llmProviders/deepseek"), "sk-by-hand");
}

TEST_F(ConfigFile, ABackupNeverCarriesPlainKeys) {
  const std::string input =
      R"({"configVersion":2,"scenes":[],"llmProvider":{"providerType":"openai","enabled":true,"baseUrl":"u","apiKey":"sk-a\"b\\","model":"m","timeoutSecs":1},)"
      "\n"
      R"("llmProviders":{"x":{"metaId":"openai","enabled":true,"baseUrl":"u","apiKey":"sk-x"}}})";
  const std::string expected =
      R"({"configVersion":2,"scenes":[],"llmProvider":{"providerType":"openai","enabled":true,"baseUrl":"u","apiKey":null,"model":"m","timeoutSecs":1},)"
      "\n"
      R"("llmProviders":{"x":{"metaId":"openai","enabled":true,"baseUrl":"u","apiKey":null}}})";
  ASSERT_TRUE(store_->save("config.json/llm.provider", "sk-stored"));
  put_config(input);
  EXPECT_FALSE(load_ok().version_matches);
  EXPECT_EQ(read_file(backup_path()), expected);
  EXPECT_EQ(stored("config.backup.json/llmProvider"), "sk-a\"b\\");
  EXPECT_EQ(stored("config.backup.json/llmProviders/x"), "sk-x");
  EXPECT_EQ(stored("config.backup.json/llm.provider"), "sk-stored");
  // The reset record has no keys, so none is left under config.json's names.
  EXPECT_TRUE(store_->names("config.json/")->empty());
}

TEST_F(ConfigFile, SetLogLevelMovesPlainKeysToo) {
  pc::install_config_file_secrets_hook();
  auto config = parse(fixture("current.json"));
  config.llm_provider.api_key = "sk-log";
  put_config(pc::app_config_to_pretty(config));
  ASSERT_TRUE(pc::set_log_level("debug"));
  const std::string text = read_file(config_path());
  EXPECT_EQ(text.find("sk-log"), std::string::npos);
  EXPECT_NE(text.find("\"logLevel\": \"debug\""), std::string::npos);
  EXPECT_EQ(stored("config.json/llmProvider"), "sk-log");
  EXPECT_EQ(load_ok().config.llm_provider.api_key, "sk-log");
}

// ---- saving ---------------------------------------------------------------------------------

TEST_F(ConfigFile, SaveKeepsWhatTheSettingsPageLeavesOut) {
  auto memory = parse(fixture("rich.json"));
  memory.custom_asr_model_dirs = {"/a", "/b"};
  auto services = pc::make_app_services(pc::make_config_handle(memory));

  // The page's record: no llmProvider, showInDock, logLevel, llmModels or customAsrModelDirs.
  auto arg = nlohmann::json::parse(pc::app_config_to_compact(memory));
  for (const char* k : {"llmProvider", "showInDock", "logLevel", "llmModels", "customAsrModelDirs"}) arg.erase(k);
  arg.erase("configVersion");
  arg["outputScript"] = "zh-CN";
  ASSERT_TRUE(pc::save_config_command(services, arg));

  const pc::AppConfig saved = **services.config->lock();
  for (const auto& c : {saved, parse(read_file(config_path()))}) {
    EXPECT_EQ(c.config_version, 3u);
    EXPECT_EQ(c.output_script, "zh-CN");
    EXPECT_EQ(c.log_level, "debug");
    EXPECT_EQ(c.show_in_dock, false);
    EXPECT_EQ(c.llm_provider.provider_type, pelzan::records::LlmProviderType::DeepSeek);
    EXPECT_EQ(c.llm_models.size(), 1u);
    EXPECT_EQ(c.custom_asr_model_dirs, (std::vector<std::string>{"/a", "/b"}));
  }

  // Keys the page does send replace the stored values; a non-empty list replaces the dirs.
  arg["logLevel"] = nullptr;
  arg["customAsrModelDirs"] = {"/c"};
  ASSERT_TRUE(pc::save_config_command(services, arg));
  auto c = parse(read_file(config_path()));
  EXPECT_FALSE(c.log_level);
  EXPECT_EQ(c.custom_asr_model_dirs, (std::vector<std::string>{"/c"}));
}

TEST_F(ConfigFile, SaveInternalReplacesTheCopyThenCleansModels) {
  std::atomic<int> calls{0};
  auto services = pc::make_app_services(pc::make_config_handle(pc::default_app_config()),
                                        std::make_unique<CountingManager>(calls));
  auto config = pc::default_app_config();
  config.config_version.reset();
  config.asr_idle_timeout_seconds = 90;
  ASSERT_TRUE(pc::save_config_internal(config, services));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ((*services.config->lock())->config_version, 3u);
  EXPECT_EQ((*services.config->lock())->asr_idle_timeout_seconds, 90u);
  EXPECT_EQ(parse(read_file(config_path())).config_version, 3u);

  // A failed write leaves the old file and the old copy.
  const std::string before = read_file(config_path());
  fs::permissions(config_path(), fs::perms::owner_read);
  config.asr_idle_timeout_seconds = 5;
  auto failed = pc::save_config_internal(config, services);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to write config file: Permission denied (os error 13)");
  EXPECT_EQ((*services.config->lock())->asr_idle_timeout_seconds, 90u);
  EXPECT_EQ(read_file(config_path()), before);
  fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write);

  services.model_manager->set_poisoned(true);
  auto manager = pc::save_config_internal(config, services);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error(), "Failed to lock model manager: poisoned lock: another task failed inside");
  EXPECT_EQ((*services.config->lock())->asr_idle_timeout_seconds, 5u);  // file and copy both new

  services.config->set_poisoned(true);
  auto locked = pc::save_config(services, config);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Failed to lock config: poisoned lock: another task failed inside");
}

TEST_F(ConfigFile, SaveRefusesAnArgumentThatIsNoRecord) {
  auto services = pc::make_app_services(pc::make_config_handle(pc::default_app_config()));
  auto r = pc::save_config_command(services, nlohmann::json::parse(R"({"logLevel":"info"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `config` for command `save_config`: missing field `scenes`");
  EXPECT_FALSE(fs::exists(config_path()));
}

// ---- small rules ----------------------------------------------------------------------------

TEST(ChatCompletionsUrl, Table) {
  struct Row {
    const char* id;
    const char* base;
    const char* url;
  } rows[] = {
      {"ollama", "http://localhost:11434", "http://localhost:11434/v1/chat/completions"},
      {"ollama", "http://localhost:11434//", "http://localhost:11434/v1/chat/completions"},
      {"ollama", "http://localhost:11434/v1/", "http://localhost:11434/v1/chat/completions"},
      {"Ollama", "http://localhost:11434", "http://localhost:11434/chat/completions"},
      {"openai", "https://api.openai.com/v1///", "https://api.openai.com/v1/chat/completions"},
  };
  for (const auto& r : rows) EXPECT_EQ(pc::chat_completions_url(r.id, r.base), r.url) << r.base;
}

TEST(Migrations, NewSceneIdsAreUniqueAndTheGlobalModelComesFromOneEntry) {
  struct Row {
    std::vector<std::string> ids;
    const char* added;
  } rows[] = {{{}, "1"}, {{"1", "2", "3"}, "4"}, {{"1", "2", "4"}, "5"}, {{"a", "b"}, "3"}, {{"007", "x"}, "8"}};
  for (const auto& row : rows) {
    pc::AppConfig c;
    for (const auto& id : row.ids) c.scenes.push_back({.id = id, .name = "n", .prompt_type = "translate"});
    EXPECT_TRUE(pc::migrate_config(c));
    EXPECT_EQ(c.scenes.back().id, row.added);
    EXPECT_EQ(c.scenes.back().load_strategy, pc::LoadStrategy::lazy(300));
  }

  pc::AppConfig c;
  c.scenes.push_back({.id = "1", .prompt_type = "optimizePrompt"});
  c.global_model_config.llm.provider_id = "openai";
  c.llm_providers["z"] = {"deepseek", true, "u", std::nullopt, "deepseek-chat"};
  EXPECT_TRUE(pc::migrate_config(c));
  EXPECT_EQ(c.global_model_config.llm.provider_id, "openai");
  EXPECT_EQ(c.global_model_config.llm.model, "deepseek-chat");
  EXPECT_FALSE(pc::migrate_config(c));
}

}  // namespace
