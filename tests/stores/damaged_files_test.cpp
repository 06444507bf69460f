// Every store with a file of its own, opened as the program opens it on a damaged file: the
// defaults answered, the original bytes kept beside it under the damaged name, one warning;
// and a second start that finds nothing more to move.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/panel_position.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "settings/settings.hpp"
#include "settings/support.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::write_file;

class DamagedStoreFiles : public ::testing::Test {
 protected:
  DamagedStoreFiles() { forget_the_run(); }
  ~DamagedStoreFiles() override {
    forget_the_run();
    fs::remove_all(root_);
  }

  // What a new process starts without.
  static void forget_the_run() {
    settings::reset_settings_store_for_tests();
    app::reset_float_panel_position_file_for_tests();
  }

  fs::path root_ = testsupport::make_temp_dir("damaged-stores");
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  fs::path app_data_ = root_ / "data" / "com.pelzan.desktop";
  fs::path user_data_ = root_ / "data" / "pelzan" / "User Data";
};

std::vector<fs::path> damaged_beside(const fs::path& file) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec))
    if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-")) out.push_back(e.path());
  return out;
}

struct Store {
  const char* name;
  bool in_app_data;  // else in the user data directory
  std::string_view log_target;
  std::string cut_short;   // a good file with its end lost
  std::string wrong_type;  // good JSON of the wrong kind
  // Opens the store as the program does and checks that it answers its defaults.
  std::function<void(const fs::path& dir)> open_and_expect_defaults;
};

TEST_F(DamagedStoreFiles, EveryStoreKeepsTheBytesAndAnswersItsDefaults) {
  const Store stores[] = {
      {"pelzan-settings.json",
       true,
       "pelzan::commands::pelzan_settings", R"({"startCue": true, "holdTrigger": "custom", "customTrig)", "42",
       [](const fs::path& dir) {
         auto app = std::make_shared<settings::testing::FakeApp>(dir);
         settings::init_settings_store(app);
         auto s = settings::load_settings();
         EXPECT_FALSE(s.install_id.empty());
         s.install_id.clear();
         EXPECT_EQ(s, settings::default_settings());
         auto written = settings::parse_settings(read_file(dir / "pelzan-settings.json"));
         ASSERT_TRUE(written) << "start-up writes the defaults with the new install id";
         EXPECT_FALSE(written->install_id.empty());
       }},
      {"credentials.json",
       false,
       "pelzan::config::credentials", R"({"config.json/llmProvider": "sk-abc", "other": "s)", R"(["sk-abc"])",
       [](const fs::path&) {
         config::FileCredentialStore store;
         auto key = store.load("config.json/llmProvider");
         ASSERT_TRUE(key) << key.error();
         EXPECT_EQ(*key, std::nullopt);
         auto names = store.names("");
         ASSERT_TRUE(names);
         EXPECT_TRUE(names->empty());
       }},
      {"float-panel-position.json",
       false,
       "pelzan::app::float_panel", R"({"x":300,"bott)", R"("x")",
       [](const fs::path&) { EXPECT_EQ(app::load_float_panel_position(), std::nullopt); }},
  };
  for (const auto& store : stores) {
    const fs::path file = (store.in_app_data ? app_data_ : user_data_) / store.name;
    const struct {
      const char* what;
      std::string bytes;
    } damages[] = {
        {"cut short", store.cut_short},
        {"invalid UTF-8", "{\"nativeMicrophone\": \"\xFF\xFE\", \"x\": 1, \"bottom\": 2, \"k\": \"\xC0\"}"},
        {"wrong JSON type", store.wrong_type},
        {"a number out of range", R"({"startCue": 1e400, "x": 1e400, "bottom": 2, "config.json/llmProvider": 1e400})"},
        {"zeros", std::string(512, '\0')},
    };
    for (const auto& damage : damages) {
      SCOPED_TRACE(std::string(store.name) + ", " + damage.what);
      fs::remove_all(root_ / "data");
      forget_the_run();
      write_file(file, damage.bytes);
      {
        LogCapture log(store.log_target);
        store.open_and_expect_defaults(file.parent_path());
        const auto aside = damaged_beside(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), damage.bytes) << "the original bytes, unchanged";
        const auto warnings = log.messages(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(file.string()), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].find("sk-abc"), std::string::npos) << "no secret in the log: " << warnings[0];
      }
      // The next start finds the store's own file (or none) and moves nothing.
      forget_the_run();
      LogCapture log(store.log_target);
      store.open_and_expect_defaults(file.parent_path());
      EXPECT_EQ(damaged_beside(file).size(), 1u);
      EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
    }
  }
}

TEST_F(DamagedStoreFiles, AKeySavedAfterDamageLeavesTheDamagedFileAlone) {
  const fs::path file = user_data_ / "credentials.json";
  const std::string bytes = "{\"config.json/llmProvider\": \"sk-old\", \"config.json/llmProviders/x\": \"sk-x";
  write_file(file, bytes);
  config::FileCredentialStore store;
  ASSERT_TRUE(store.save("config.json/llmProvider", "sk-new"));
  const auto aside = damaged_beside(file);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), bytes);
  EXPECT_EQ(*store.load("config.json/llmProvider"), "sk-new");
  EXPECT_EQ(*store.names(""), std::vector<std::string>{"config.json/llmProvider"});
}

TEST_F(DamagedStoreFiles, AFolderAtTheSettingsPathIsLeftUntouched) {
  const fs::path file = app_data_ / "pelzan-settings.json";
  fs::create_directories(file);
  write_file(file / "note.txt", "the user's");
  LogCapture log("pelzan::commands::pelzan_settings");
  auto app = std::make_shared<settings::testing::FakeApp>(app_data_);
  settings::init_settings_store(app);  // start-up goes on
  EXPECT_EQ(settings::load_settings().review_before_paste, settings::default_settings().review_before_paste);
  const auto errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(file.string()), std::string::npos) << errors[0];
  auto saved = settings::save_settings(settings::default_settings());
  ASSERT_FALSE(saved) << "nothing is written there in this run";
  EXPECT_NE(saved.error().find(file.string()), std::string::npos) << saved.error();
  ASSERT_TRUE(fs::is_directory(file));
  EXPECT_EQ(read_file(file / "note.txt"), "the user's");
  EXPECT_EQ(std::distance(fs::directory_iterator(file), fs::directory_iterator{}), 1);
  EXPECT_TRUE(damaged_beside(file).empty());
  EXPECT_EQ(app->hook.calls.size(), 3u) << "the triggers are applied all the same";
}

}  // namespace
}  // namespace pelzan
