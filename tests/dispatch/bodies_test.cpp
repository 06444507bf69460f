// The wired bodies of the configuration, preferences and history, reached through the
// dispatcher with their real files in a private data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatch/settings_app.hpp"
#include "fixture.hpp"

namespace pelzan::dispatch::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(DispatchTest, ConfigurationCommandsReadAndWriteConfigJson) {
  start();
  auto loaded = invoke("load_config");
  ASSERT_TRUE(loaded.ok) << loaded.error();
  EXPECT_EQ(loaded.value()["versionMatches"], true);
  Json config = loaded.value()["config"];
  ASSERT_TRUE(config.is_object());

  config["tutorialCompleted"] = true;
  EXPECT_EQ(invoke("save_config", {{"config", config}}).json, "null");
  EXPECT_THAT(read_file(user_data() / "config.json"), HasSubstr("\"tutorialCompleted\": true"));
  EXPECT_EQ(invoke("load_config").value()["config"]["tutorialCompleted"], true);
  EXPECT_EQ(services_->config->lock().value()->tutorial_completed, std::optional<bool>(true));

  EXPECT_THAT(invoke("save_config", {{"config", 5}}).error(),
              HasSubstr("invalid args `config` for command `save_config`: invalid type: integer `5`"));
  EXPECT_EQ(invoke("save_config").error(),
            "invalid args `config` for command `save_config`: command save_config missing required key config");

  EXPECT_EQ(invoke("set_log_level", {{"level", "debug"}}).json, "null");
  EXPECT_EQ(invoke("get_log_level").value(), "debug");
  EXPECT_FALSE(invoke("set_log_level", {{"level", "loud"}}).ok);
  EXPECT_EQ(invoke("log_from_frontend", {{"level", "info"}, {"message", "page says hi\n"}}).json, "null");

  EXPECT_EQ(invoke("check_signature_changed").json, R"({"decision":null,"cleared":false,"regrant":false})");
  EXPECT_EQ(invoke("get_downloading_model_ids").json, "[]");
  (void)services_->download_tasks->register_download_task("whisper-small");
  EXPECT_EQ(invoke("get_downloading_model_ids").json, R"(["whisper-small"])");
}

TEST_F(DispatchTest, PreferencesAreStoredAndAnnounced) {
  start();
  // What start-up does: the store gets the application through the framework adapter.
  settings::init_settings_store(std::make_shared<FrameworkSettingsApp>(h().app()));
  auto current = invoke("pelzan_get_settings");
  ASSERT_TRUE(current.ok) << current.error();
  Json submitted = current.value();
  submitted["telemetryEnabled"] = false;
  submitted["customTrigger"] = Json::array({"ctrl", "space"});

  auto stored = invoke("pelzan_set_settings", {{"settings", submitted}});
  ASSERT_TRUE(stored.ok) << stored.error();
  EXPECT_EQ(stored.value()["telemetryEnabled"], false);
  EXPECT_EQ(stored.value()["customTrigger"], Json::array({"ctrl", "space"}));  // the stand-in hook keeps it
  EXPECT_TRUE(h().wait_for_event("pelzan-settings-changed"));
  const fs::path file = root_ / "data" / h().app().identifier() / "pelzan-settings.json";
  EXPECT_THAT(read_file(file), HasSubstr("\"telemetryEnabled\": false"));
  EXPECT_EQ(invoke("pelzan_get_settings").value()["telemetryEnabled"], false);

  EXPECT_THAT(invoke("pelzan_set_settings", {{"settings", "all"}}).error(),
              HasSubstr("invalid args `settings` for command `pelzan_set_settings`: invalid type: string \"all\""));
}

TEST_F(DispatchTest, HistoryCommandsWorkOnTheRealDatabase) {
  start();
  for (int i = 0; i < 3; ++i) {
    auto added = invoke("add_history_record", {{"content", "note " + std::to_string(i)},
                                               {"duration", 2},
                                               {"wordCount", 2},
                                               {"timestamp", 1700000000000 + i},
                                               {"rawContent", nullptr}});
    ASSERT_TRUE(added.ok) << added.error();
    EXPECT_FALSE(added.value().contains("rawContent"));
  }
  EXPECT_TRUE(fs::exists(user_data() / "history.db"));
  EXPECT_EQ(invoke("get_history_count").json, "3");
  auto all = invoke("load_history");
  ASSERT_TRUE(all.ok) << all.error();
  EXPECT_EQ(all.value().size(), 3u);
  EXPECT_EQ(all.json, invoke("load_history_paged", {{"page", 1}, {"pageSize", 100}}).json);

  EXPECT_EQ(invoke("preview_history_retention").json, invoke("preview_history_retention", {{"days", nullptr}}).json);
  EXPECT_EQ(invoke("get_full_stats").value()["totalCount"], 3);
  EXPECT_EQ(invoke("delete_history_record", {{"id", all.value()[0]["id"]}}).json, "null");
  EXPECT_EQ(invoke("get_history_count").json, "2");
  EXPECT_EQ(invoke("clear_history").json, "null");
  EXPECT_EQ(invoke("load_history").json, "[]");
  EXPECT_EQ(invoke("get_history_audio", {{"historyId", "none"}}).error(), "No recording for this history item");
  EXPECT_EQ(invoke("attach_history_audio", {{"historyId", "none"}}).json, "false");  // no ticket
  EXPECT_EQ(invoke("attach_history_audio", {{"historyId", "none"}, {"ticket", nullptr}}).json, "false");
}

// A history.db that is not a database: the page's add after a dictation moves it aside (kept
// byte for byte) and lands in a new file, and the reads answer from there.
TEST_F(DispatchTest, ADamagedHistoryFileIsKeptAsideAndTheNextRecordLandsInANewOne) {
  start();
  history::reset_history_file_checks_for_tests();
  (void)history::take_set_aside_notice();
  const std::string damaged = "SQLite format 2\n" + std::string(4096, '\x5a');
  write_file(user_data() / "history.db", damaged);
  for (const char* read : {"get_history_count", "load_history", "get_full_stats"}) {
    SCOPED_TRACE(read);
    EXPECT_TRUE(invoke(read).ok) << invoke(read).error();
  }
  auto added = invoke("add_history_record",
                      {{"content", "after"}, {"duration", 1}, {"wordCount", 1}, {"timestamp", 1700000000000}});
  ASSERT_TRUE(added.ok) << added.error();
  EXPECT_EQ(invoke("get_history_count").json, "1");
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(user_data()))
    if (e.path().filename().string().starts_with("history.db.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), damaged);
  auto notice = history::take_set_aside_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kept_as, kept[0]);
}

TEST_F(DispatchTest, PerformanceCommandsKeepTheSpeedStatistics) {
  start();
  EXPECT_EQ(invoke("get_performance_stats").json, R"({"stats":{}})");
  EXPECT_EQ(invoke("record_performance",
                   {{"request", {{"modelId", "small-q5"}, {"device", "GPU"}, {"audioDuration", 10.0}, {"transcribeTime", 2}}}})
                .json,
            "null");
  auto stats = invoke("get_performance_stats");
  ASSERT_TRUE(stats.ok) << stats.error();
  EXPECT_EQ(stats.value()["stats"]["small-q5_GPU"]["samples"], 1);
  EXPECT_THAT(stats.json, HasSubstr(R"({"stats":{"small-q5_GPU":{"samples":1,"avgRtf":0.2,"minRtf":0.2,"maxRtf":0.2,)"));
  EXPECT_THAT(read_file(user_data() / "tmp" / "performance_stats.json"), HasSubstr("\"small-q5_GPU\": {"));

  // The array form of a request, in the order of its members.
  EXPECT_EQ(invoke("record_llm_performance", {{"request", Json::array({"gpt", 150, 1200.0})}}).json, "null");
  EXPECT_EQ(invoke("get_llm_performance_stats").value()["stats"]["gpt"]["medium"]["avgTimeMs"], 1200.0);
  EXPECT_EQ(invoke("estimate_transcribe_time", {{"request", {{"modelId", "x"}, {"device", "gpu"}, {"audioDuration", 2}}}}).json,
            R"({"estimatedTime":5.0,"hasSufficientData":false,"samples":0,"avgRtf":0.0})");
  EXPECT_EQ(invoke("estimate_llm_time", {{"request", {{"modelId", "x"}, {"textLen", 460}}}}).json,
            R"({"estimatedTime":1.7,"hasSufficientData":false,"interval":"long","samples":0,"avgTimeMs":1700.0})");

  for (const Json& len : {Json(-1), Json(1.5)})
    EXPECT_THAT(invoke("record_llm_performance", {{"request", {{"modelId", "gpt"}, {"textLen", len}, {"processTime", 5}}}})
                    .error(),
                HasSubstr("invalid args `request` for command `record_llm_performance`"));
  EXPECT_THAT(invoke("estimate_llm_time", {{"request", Json::array({"gpt"})}}).error(),
              HasSubstr("invalid length 1"));
  EXPECT_EQ(invoke("get_llm_performance_stats").value()["stats"]["gpt"]["medium"]["samples"], 1);
}

TEST_F(DispatchTest, ModelCommandsAnswerFromTheModelFolderAndTheManager) {
  start();
  EXPECT_EQ(invoke("get_custom_asr_model_dirs").json, "[]");
  EXPECT_EQ(invoke("is_model_loaded", {{"modelId", "none"}}).error(), "Model manager not initialized");
  auto list = invoke("get_asr_model_list");
  ASSERT_TRUE(list.ok) << list.error();
  EXPECT_TRUE(list.value().is_array());
  EXPECT_EQ(invoke("check_model_exists_cmd", {{"modelId", "none"}}).json, "false");
  EXPECT_EQ(invoke("get_model_storage_path_cmd", {{"modelId", "../x"}}).error(), "路径不允许包含父目录引用");
  // A folder the user did not choose in a dialog of this session is refused before the body.
  EXPECT_FALSE(invoke("add_custom_asr_model_dir", {{"path", root_.string()}}).ok);
  EXPECT_EQ(invoke("get_custom_asr_model_dirs").json, "[]");
}

TEST_F(DispatchTest, TrayLabelsAreReadWholeBeforeTheTrayIsAsked) {
  start();
  Json labels = {{"show", "Show"}, {"settings", "Settings"}, {"recorder", "Recorder"}, {"hide", "Hide"}, {"quit", "Quit"}};
  EXPECT_EQ(invoke("update_tray_menu", {{"labels", labels}}).error(), "Tray not initialized");
  labels.erase("quit");
  EXPECT_THAT(invoke("update_tray_menu", {{"labels", labels}}).error(),
              HasSubstr("invalid args `labels` for command `update_tray_menu`: missing field `quit`"));
}

}  // namespace
}  // namespace pelzan::dispatch::testing
