// The user dictionary commands against a real config.json in a temporary user data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "dictionary/user_dictionary.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::dictionary {
namespace {

namespace fs = std::filesystem;
using config::DictionaryEntry;

class UserDictionaryTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("user-dictionary");
  testsupport::EnvVar home_{"HOME", (root_ / "home").string()};
  testsupport::EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  config::AppServices services_ = config::make_app_services(config::make_config_handle(first()));

  static config::AppConfig first() {
    config::AppConfig c;
    c.config_version = 3;
    c.output_script = "zh-TW";  // a member the dictionary commands never touch
    c.user_dictionary.entries = {{"kubernetes", {"库伯"}}, {"向量库", {}}};
    return c;
  }
  void SetUp() override {
    config::reset_config_load_state_for_tests();
    config::set_credential_store(std::make_shared<config::FileCredentialStore>());
  }
  void TearDown() override {
    config::set_credential_store(nullptr);
    config::reset_config_load_state_for_tests();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path config_file() const { return root_ / "data" / "pelzan" / "User Data" / "config.json"; }
  config::AppConfig on_disk() {
    config::reset_config_load_state_for_tests();
    auto loaded = config::load_config();
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? loaded->config : config::AppConfig{};
  }
  std::vector<DictionaryEntry> entries() { return get_user_dictionary(services_)->entries; }
};

TEST_F(UserDictionaryTest, AddKeepsCaseDistinctWordsAndRefusesAnExactRepeat) {
  testsupport::LogCapture log("pelzan::commands::dictionary", spdlog::level::info);
  ASSERT_TRUE(add_dictionary_entry(services_, {"Kubernetes", {}}));
  EXPECT_EQ(entries().back(), (DictionaryEntry{"Kubernetes", {}}));
  EXPECT_TRUE(log.contains("[Dictionary] Adding entry: Kubernetes"));
  const auto disk = on_disk();
  EXPECT_EQ(disk.user_dictionary.entries.size(), 3u);
  EXPECT_EQ(disk.output_script, "zh-TW") << "the whole configuration is written";
  EXPECT_FALSE(disk.user_dictionary.enabled) << "adding does not switch the dictionary on";

  const std::string bytes = testsupport::read_file(config_file());
  const auto mtime = fs::last_write_time(config_file());
  auto again = add_dictionary_entry(services_, {"Kubernetes", {"x"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Entry 'Kubernetes' already exists");
  EXPECT_EQ(testsupport::read_file(config_file()), bytes);
  EXPECT_EQ(fs::last_write_time(config_file()), mtime);
  EXPECT_NE(bytes.find("\n  \"userDictionary\": {\n"), std::string::npos) << "pretty, two spaces";
}

TEST_F(UserDictionaryTest, RemoveTakesEverySharedWordAndRefusesAnAlias) {
  ASSERT_TRUE(save_user_dictionary(services_, {.enabled = true, .entries = {{"a", {}}, {"b", {"c"}}, {"a", {"x"}}, {"d", {}}}, .threshold = 0.2f, .raw_text = "a"}));
  const auto mtime = fs::last_write_time(config_file());
  auto alias = remove_dictionary_entry(services_, "c");
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error(), "Entry 'c' not found");
  EXPECT_EQ(fs::last_write_time(config_file()), mtime);
  ASSERT_TRUE(remove_dictionary_entry(services_, "a"));
  EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"b", {"c"}}, {"d", {}}}));
  EXPECT_EQ(on_disk().user_dictionary.entries, entries());
}

TEST_F(UserDictionaryTest, SaveReplacesTheWholeRecord) {
  ASSERT_TRUE(save_user_dictionary(services_, {}));
  const auto d = *get_user_dictionary(services_);
  EXPECT_FALSE(d.enabled);
  EXPECT_TRUE(d.entries.empty());
  EXPECT_FLOAT_EQ(d.threshold, 0.13f);
  EXPECT_FALSE(d.raw_text);
  EXPECT_NE(testsupport::read_file(config_file()).find("\"rawText\": null"), std::string::npos);
}

TEST_F(UserDictionaryTest, AFailedWriteKeepsTheChangeInMemory) {
  fs::create_directories(config_file());  // a folder where the file should be
  auto r = add_dictionary_entry(services_, {"新词", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write config: ", 0), 0u) << r.error();
  EXPECT_EQ(entries().back().word, "新词");
}

// A change whose write failed, stored by a retry: the user was told it failed, so trying it yet
// again answers success and writes nothing, until a later change adds or removes its word. A
// word that was never there, or an entry other than the one stored, is still refused.
TEST_F(UserDictionaryTest, AChangeStoredByARetryIsMadeWhenTriedAgain) {
  const auto fail_writes = [&] { fs::create_directories(config_file()); };  // a folder where the file should be
  const auto allow_writes = [&] { fs::remove(config_file()); };

  fail_writes();
  ASSERT_FALSE(remove_dictionary_entry(services_, "kubernetes"));
  ASSERT_FALSE(add_dictionary_entry(services_, {"新词", {"xin ci"}}));
  allow_writes();
  ASSERT_TRUE(remove_dictionary_entry(services_, "kubernetes"));  // writes both changes
  const std::string bytes = testsupport::read_file(config_file());
  const auto mtime = fs::last_write_time(config_file());
  for (int again = 0; again < 2; ++again) {
    EXPECT_TRUE(remove_dictionary_entry(services_, "kubernetes"));
    EXPECT_TRUE(add_dictionary_entry(services_, {"新词", {"xin ci"}}));
  }
  EXPECT_EQ(testsupport::read_file(config_file()), bytes);
  EXPECT_EQ(fs::last_write_time(config_file()), mtime);
  EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"向量库", {}}, {"新词", {"xin ci"}}}));
  EXPECT_EQ(on_disk().user_dictionary.entries, entries());

  EXPECT_EQ(remove_dictionary_entry(services_, "never there").error(), "Entry 'never there' not found");
  EXPECT_EQ(add_dictionary_entry(services_, {"新词", {"other"}}).error(), "Entry '新词' already exists");
  EXPECT_EQ(add_dictionary_entry(services_, {"向量库", {}}).error(), "Entry '向量库' already exists");

  // Added and removed again, each written: the word's earlier removal no longer counts.
  ASSERT_TRUE(add_dictionary_entry(services_, {"kubernetes", {}}));
  ASSERT_TRUE(remove_dictionary_entry(services_, "kubernetes"));
  EXPECT_EQ(remove_dictionary_entry(services_, "kubernetes").error(), "Entry 'kubernetes' not found");
  ASSERT_TRUE(remove_dictionary_entry(services_, "新词"));
  ASSERT_TRUE(add_dictionary_entry(services_, {"新词", {"xin ci"}}));
  EXPECT_EQ(add_dictionary_entry(services_, {"新词", {"xin ci"}}).error(), "Entry '新词' already exists");
  EXPECT_EQ(on_disk().user_dictionary.entries, entries());
}

TEST_F(UserDictionaryTest, APoisonedLockChangesNothing) {
  services_.config->set_poisoned(true);
  const std::string text = "Failed to lock config: poisoned lock: another task failed inside";
  EXPECT_EQ(get_user_dictionary(services_).error(), text);
  EXPECT_EQ(add_dictionary_entry(services_, {"x", {}}).error(), text);
  EXPECT_EQ(save_user_dictionary(services_, {}).error(), text);
  EXPECT_EQ(remove_dictionary_entry(services_, "x").error(), text);
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(UserDictionaryTest, LexiconSources) {
  auto macos = import_local_lexicon(" MacOS ");
  ASSERT_TRUE(macos);
  EXPECT_EQ(macos->source_label, "macOS 系统词库");
  EXPECT_EQ(import_local_lexicon("sogou")->source_label, "搜狗输入法词库");
  EXPECT_EQ(import_local_lexicon("file").error(), "Unsupported lexicon source: file");
  EXPECT_EQ(import_local_lexicon(" File ").error(), "Unsupported lexicon source:  File ");
}

}  // namespace
}  // namespace pelzan::dictionary
