// The recorder's commands through the real dispatcher on the headless back end, the harness
// answering (or dropping) their dialogs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "dispatch/command_table.hpp"
#include "dispatch/fixture.hpp"
#include "recorder/store.hpp"
#include "recorder/summary.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::recorder {
namespace {

using dispatch::testing::Json;
namespace fs = std::filesystem;
using testsupport::FakeLlmServer;

constexpr const char* kA = "0b8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2c";
const std::string kSummaryJson = R"({"title":"T","overview":"O","sections":[],"actions":[],"flow":[]})";

class RecorderCommandsTest : public dispatch::testing::DispatchTest {
 protected:
  FakeLlmServer llm_;

  void SetUp() override {
    DispatchTest::SetUp();
    use_key("k");
    start();
    framework::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(h().app().create_window(main));
  }
  void TearDown() override {
    // Runs started by a command end before the folders go.
    for (int i = 0; i < 500; ++i) {
      auto r = load_recording(kA);
      if (!r || !*r || (*r)->status != RecordStatus::Summarizing) break;
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    DispatchTest::TearDown();
  }
  void use_key(const std::string& key) {
    auto g = services_->config->lock();
    auto& cfg = **g;
    cfg.global_model_config.llm.provider_id = "openai";
    cfg.global_model_config.llm.model = "m";
    config::LlmProviderInstance inst;
    inst.meta_id = "openai";
    inst.enabled = true;
    inst.base_url = llm_.base() + "/v1";
    inst.api_key = key;
    cfg.llm_providers["openai"] = inst;
  }
  void put(RecordStatus status, std::string transcript = "hello") {
    auto s = open_recorder_store();
    ASSERT_TRUE(s) << s.error();
    Record r;
    r.id = kA;
    r.transcript = std::move(transcript);
    r.status = status;
    auto st = s->db.prepare("INSERT OR REPLACE INTO recordings (id, body, revision) VALUES (?1, ?2, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::string_view(kA)));
    const std::string body = *recording_to_json(r);
    ASSERT_TRUE(st->bind(2, std::string_view(body)));
    ASSERT_TRUE(st->run());
  }
  Record record() { return **load_recording(kA); }
  std::size_t changes() {
    h().flush();
    return h().events_named("recorder-changed").size();
  }
  bool auto_row() {
    auto s = open_recorder_store();
    return s && read_auto_summary(*s).value_or(std::nullopt).has_value();
  }
};

TEST_F(RecorderCommandsTest, TheSummaryCommandsAreWired) {
  for (const char* name : {"recorder_summarize", "recorder_set_auto_summary"}) {
    const int i = dispatch::table::find_command(name);
    ASSERT_GE(i, 0);
    EXPECT_TRUE(dispatch::table::kCommands[i].wired) << name;
  }
  auto r = invoke("recorder_summarize", Json{{"id", "nope"}, {"lang", "en"}});
  EXPECT_EQ(r.error(), "RECORDER_INVALID_ID");
}

TEST_F(RecorderCommandsTest, ConfirmingStartsARunThatStoresTheSummary) {
  put(RecordStatus::Ready);
  llm_.push(200, FakeLlmServer::answer(kSummaryJson));
  auto pending = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "en"}});
  auto box = h().next_dialog();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->kind, framework::DialogRequest::Kind::Confirm);
  EXPECT_EQ(box->title, "Send this transcript for summarization?");
  EXPECT_EQ(box->message, "Pelzan will send the full transcript of this recording to OpenAI (" + llm_.base() +
                              "/v1/chat/completions) to generate a summary. Audio stays on this computer.");
  EXPECT_EQ(box->ok_label, "Send transcript");
  EXPECT_EQ(box->cancel_label, "Cancel");
  EXPECT_EQ(box->parent_window, "main");
  ASSERT_TRUE(h().answer_dialog({{}, true}));
  auto r = pending.wait();
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, "null");
  EXPECT_TRUE(h().wait_for_event("recorder-changed", 2));
  EXPECT_EQ(record().status, RecordStatus::Ready);
  ASSERT_TRUE(record().summary);
  EXPECT_EQ(llm_.requests().size(), 1u);
}

TEST_F(RecorderCommandsTest, CancelOrADroppedBoxAnswersNullAndChangesNothing) {
  put(RecordStatus::Ready);
  for (bool drop : {false, true}) {
    auto pending = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "en"}});
    ASSERT_TRUE(h().next_dialog());
    if (drop) ASSERT_TRUE(h().drop_dialog());
    else ASSERT_TRUE(h().answer_dialog({{}, false}));
    auto r = pending.wait();
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.json, "null");
  }
  EXPECT_EQ(record().status, RecordStatus::Ready);
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(llm_.requests().empty());
}

TEST_F(RecorderCommandsTest, AProviderChangedWhileTheBoxIsOpenStartsNothing) {
  put(RecordStatus::Ready);
  auto pending = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "en"}});
  ASSERT_TRUE(h().next_dialog());
  use_key("another key");
  ASSERT_TRUE(h().answer_dialog({{}, true}));
  EXPECT_EQ(pending.wait().error(), "RECORDER_AI_DESTINATION_CHANGED");
  EXPECT_EQ(record().status, RecordStatus::Ready);
  EXPECT_TRUE(llm_.requests().empty());
}

TEST_F(RecorderCommandsTest, ASecondSummarizeWaitsForTheFirstBoxAndIsRefused) {
  put(RecordStatus::Ready);
  testsupport::RawHttpServer held({{"", true}});
  {
    auto g = services_->config->lock();
    (**g).llm_providers["openai"].base_url = held.base() + "/v1";
  }
  auto first = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "en"}});
  ASSERT_TRUE(h().next_dialog());
  auto second = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "en"}});
  std::this_thread::sleep_for(std::chrono::milliseconds{50});
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(h().backend().pending_dialogs(), 1u);
  ASSERT_TRUE(h().answer_dialog({{}, true}));
  EXPECT_TRUE(first.wait().ok);
  EXPECT_EQ(second.wait().error(), "RECORDER_NOT_SUMMARIZABLE");
  EXPECT_EQ(h().backend().pending_dialogs(), 0u);
  ASSERT_TRUE(held.await_requests(1));
  ASSERT_TRUE(delete_recording(kA));  // ends the held run
}

TEST_F(RecorderCommandsTest, WhatCannotBeSummarised) {
  EXPECT_EQ(invoke("recorder_summarize", Json{{"id", kA}, {"lang", "en"}}).error(), "RECORDER_NOT_SUMMARIZABLE");
  for (auto [status, transcript] : std::vector<std::pair<RecordStatus, std::string>>{
           {RecordStatus::Empty, " \n"}, {RecordStatus::Summarizing, "x"}, {RecordStatus::Transcribing, "x"}}) {
    put(status, transcript);
    EXPECT_EQ(invoke("recorder_summarize", Json{{"id", kA}, {"lang", "en"}}).error(), "RECORDER_NOT_SUMMARIZABLE");
  }
  EXPECT_EQ(h().backend().pending_dialogs(), 0u);
  // A failed or empty recording with a transcript can be summarised again.
  put(RecordStatus::Failed, "words");
  auto pending = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "en"}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({{}, false}));
  EXPECT_TRUE(pending.wait().ok);
}

TEST_F(RecorderCommandsTest, TheBoxLanguage) {
  for (auto [lang, chinese] : std::vector<std::pair<std::string, bool>>{
           {"zh", true}, {"zh-Hans", true}, {"zh-CN", true}, {"ZH", false}, {"z", false}, {"", false}, {"en", false}}) {
    auto pending = h().invoke_async("recorder_set_auto_summary", Json{{"enabled", true}, {"lang", lang}});
    auto box = h().next_dialog();
    ASSERT_TRUE(box) << lang;
    if (chinese) {
      EXPECT_EQ(box->title, "开启录音笔自动总结？") << lang;
      EXPECT_EQ(box->message, "每次主动停止录音后，Pelzan 会将该条录音的转写全文发送到 OpenAI (" + llm_.base() +
                                  "/v1/chat/completions) 生成总结。音频留在本机。你可以随时在录音笔里关闭此开关。");
      EXPECT_EQ(box->ok_label, "开启自动总结");
      EXPECT_EQ(box->cancel_label, "取消");
    } else {
      EXPECT_EQ(box->title, "Enable automatic summaries?") << lang;
      EXPECT_EQ(box->message, "Each time you stop a recording, Pelzan will send its full transcript to OpenAI (" +
                                  llm_.base() +
                                  "/v1/chat/completions) to generate a summary. Audio stays on this computer. You can "
                                  "turn this off in Recorder at any time.");
      EXPECT_EQ(box->ok_label, "Enable automatic summaries");
    }
    ASSERT_TRUE(h().answer_dialog({{}, false}));
    EXPECT_TRUE(pending.wait().ok);
  }
  put(RecordStatus::Ready);
  auto pending = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "zh-CN"}});
  auto box = h().next_dialog();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "发送这条转写以生成总结？");
  EXPECT_EQ(box->message, "Pelzan 会将这条录音的转写全文发送到 OpenAI (" + llm_.base() +
                              "/v1/chat/completions) 生成总结。音频留在本机。");
  EXPECT_EQ(box->ok_label, "发送转写");
  ASSERT_TRUE(h().answer_dialog({{}, false}));
  EXPECT_TRUE(pending.wait().ok);
  EXPECT_FALSE(auto_row());
}

TEST_F(RecorderCommandsTest, AutomaticSummariesOnAndOff) {
  auto pending = h().invoke_async("recorder_set_auto_summary", Json{{"enabled", true}, {"lang", "en"}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({{}, true}));
  ASSERT_TRUE(pending.wait().ok);
  EXPECT_TRUE(auto_row());
  EXPECT_EQ(changes(), 1u);
  for (int i = 0; i < 2; ++i) {  // also when already off
    auto r = invoke("recorder_set_auto_summary", Json{{"enabled", false}, {"lang", "en"}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.json, "null");
    EXPECT_FALSE(auto_row());
  }
  EXPECT_EQ(changes(), 3u);
  EXPECT_EQ(h().backend().pending_dialogs(), 0u);
}

}  // namespace
}  // namespace pelzan::recorder

namespace pelzan::recorder {
namespace {

namespace fs = std::filesystem;
using dispatch::testing::Json;

TEST_F(RecorderCommandsTest, ExportAsksWhereAndWrites) {
  EXPECT_TRUE(dispatch::table::kCommands[dispatch::table::find_command("recorder_export")].wired);
  EXPECT_EQ(invoke("recorder_export", Json{{"id", kA}, {"format", "HTML"}}).error(), "RECORDER_BAD_EXPORT");
  EXPECT_EQ(invoke("recorder_export", Json{{"id", kA}, {"format", "txt"}}).error(), "RECORDER_NOT_FOUND");
  put(RecordStatus::Recording);
  EXPECT_EQ(invoke("recorder_export", Json{{"id", kA}, {"format", "txt"}}).error(), "RECORDER_BAD_EXPORT");
  EXPECT_EQ(h().backend().pending_dialogs(), 0u);

  put(RecordStatus::Ready, "the transcript");
  const fs::path out = root_ / "exported";
  fs::create_directories(out);
  auto pending = h().invoke_async("recorder_export", Json{{"id", kA}, {"format", "wav"}});
  auto box = h().next_dialog();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->kind, framework::DialogRequest::Kind::Save);
  EXPECT_EQ(box->default_path, "recording-1970-01-01T00-00-00.wav");
  ASSERT_EQ(box->filters.size(), 1u);
  EXPECT_EQ(box->filters[0].name, "WAV");
  EXPECT_EQ(box->filters[0].extensions, std::vector<std::string>{"wav"});
  EXPECT_FALSE(box->title);
  EXPECT_EQ(box->parent_window, "main");
  ASSERT_TRUE(h().answer_dialog({}));  // dismissed
  auto r = pending.wait();
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, "null");

  pending = h().invoke_async("recorder_export", Json{{"id", kA}, {"format", "txt"}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().drop_dialog());
  EXPECT_EQ(pending.wait().error(), "RECORDER_EXPORT_FAILED");

  pending = h().invoke_async("recorder_export", Json{{"id", kA}, {"format", "txt"}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({{(out / "t.txt").string()}, false}));
  r = pending.wait();
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(dispatch::testing::read_file(out / "t.txt"), "the transcript");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

  pending = h().invoke_async("recorder_export", Json{{"id", kA}, {"format", "txt"}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({{"file:///tmp/t.txt"}, false}));
  EXPECT_EQ(pending.wait().error(), "RECORDER_BAD_EXPORT");
}

}  // namespace
}  // namespace pelzan::recorder

namespace pelzan::recorder {
namespace {

TEST_F(RecorderCommandsTest, TheSyncCommands) {
  for (const char* name : {"recorder_sync", "recorder_sync_status", "recorder_sync_disconnect"})
    EXPECT_TRUE(dispatch::table::kCommands[dispatch::table::find_command(name)].wired) << name;
  auto status = invoke("recorder_sync_status");
  ASSERT_TRUE(status.ok) << status.error();
  EXPECT_EQ(status.json, R"({"folder":null,"lastSyncAt":null,"error":null,"requiresReselect":false})");
  EXPECT_EQ(invoke("recorder_sync", Json{{"pickFolder", false}, {"lang", "en"}}).error(), "RECORDER_SYNC_NOT_CONFIGURED");
  EXPECT_EQ(changes(), 0u);

  for (auto [lang, title] : std::vector<std::pair<std::string, std::string>>{{"zh-CN", "选择同步文件夹…"},
                                                                             {"en", "Choose sync folder…"}}) {
    auto pending = h().invoke_async("recorder_sync", Json{{"pickFolder", true}, {"lang", lang}});
    auto box = h().next_dialog();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->kind, framework::DialogRequest::Kind::Open);
    EXPECT_TRUE(box->directory);
    EXPECT_EQ(box->title, title);
    EXPECT_EQ(box->parent_window, "main");
    ASSERT_TRUE(h().answer_dialog({}));
    auto r = pending.wait();
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.json, "null");
  }
  EXPECT_FALSE(invoke("recorder_sync_status").value()["folder"].is_string());

  put(RecordStatus::Ready);
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  auto pending = h().invoke_async("recorder_sync", Json{{"pickFolder", true}, {"lang", "en"}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({{shared.string()}, false}));
  auto r = pending.wait();
  ASSERT_TRUE(r.ok) << r.error();
  const auto v = r.value();
  EXPECT_EQ(v["folder"], fs::canonical(shared).string());
  EXPECT_EQ(v["sent"], 1);
  EXPECT_EQ(v["received"], 0);
  EXPECT_TRUE(v["error"].is_null());
  h().flush();
  auto events = h().event_log();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "recorder-sync-changed");
  EXPECT_EQ(events.back().target, framework::EventTarget::window("main"));
  EXPECT_EQ(changes(), 0u);  // nothing received

  auto off = invoke("recorder_sync_disconnect");
  ASSERT_TRUE(off.ok) << off.error();
  EXPECT_TRUE(invoke("recorder_sync_status").value()["folder"].is_null());
}

}  // namespace
}  // namespace pelzan::recorder

#include "dictation/dictation.hpp"
#include "recorder/live.hpp"

namespace pelzan::recorder {
namespace {

TEST_F(RecorderCommandsTest, TheCommandsOnRecordingsAnswer) {
  for (const char* name : {"recorder_start", "recorder_stop", "recorder_snapshot", "recorder_retry_transcript",
                           "recorder_copy", "recorder_delete", "claim_web_mic", "release_web_mic"})
    EXPECT_TRUE(dispatch::table::kCommands[dispatch::table::find_command(name)].wired) << name;
  EXPECT_EQ(invoke("recorder_start", Json{{"lang", "en"}}).error(), "RECORDER_UNSUPPORTED");
  EXPECT_EQ(invoke("recorder_stop", Json{{"id", kA}}).json, "null");
  put(RecordStatus::Ready, "words");
  auto snapshot = invoke("recorder_snapshot");
  ASSERT_TRUE(snapshot.ok) << snapshot.error();
  EXPECT_TRUE(snapshot.value()["active"].is_null());
  EXPECT_EQ(snapshot.value()["history"].size(), 1u);
  EXPECT_EQ(snapshot.value()["autoSummary"], false);
  EXPECT_EQ(invoke("recorder_retry_transcript", Json{{"id", kA}}).error(), "RECORDER_NOT_RETRYABLE");
  EXPECT_EQ(invoke("recorder_copy", Json{{"id", kA}}).error(), "Clipboard unavailable");
  EXPECT_EQ(invoke("claim_web_mic").json, "null");
  EXPECT_EQ(invoke("release_web_mic", Json{{"token", "t"}}).json, "null");
  EXPECT_EQ(invoke("recorder_delete", Json{{"id", kA}}).json, "null");
  EXPECT_EQ(changes(), 1u);
}

// The dictation asks the recorder through its hooks, as the program wires them.
class MicrophoneBusyTest : public dispatch::testing::DispatchTest {
 protected:
  void TearDown() override {
    set_recorder_session_for_tests(nullptr);
    set_web_mic_claim_for_tests(std::nullopt);
    DispatchTest::TearDown();
  }
};

TEST_F(MicrophoneBusyTest, ADictationDoesNotStartWhileTheRecorderHoldsTheMicrophone) {
  start({.configure = [](framework::Builder& b) {
    auto env = std::make_shared<dictation::DictationEnvironment>();
    env->hooks.recorder_is_recording = [] { return recorder_is_recording(); };
    env->hooks.web_mic_is_claimed = [] { return web_mic_is_claimed(); };
    b.manage(std::move(env));
  }});
  const Json args{{"sceneId", "default"}, {"session", 1}};
  set_recorder_session_for_tests(std::make_shared<RecorderSession>(Record{}));
  EXPECT_EQ(invoke("start_vad_recording", args).error(), "RECORDER_MIC_BUSY");
  set_recorder_session_for_tests(nullptr);
  set_web_mic_claim_for_tests(WebMicClaim{"main", "t"});
  EXPECT_EQ(invoke("start_vad_recording", args).error(), "RECORDER_MIC_BUSY");
}

}  // namespace
}  // namespace pelzan::recorder

namespace pelzan::recorder {
namespace {

TEST_F(RecorderCommandsTest, WaitingForTheConsentBoxHoldsNoWorker) {
  put(RecordStatus::Ready);
  auto first = h().invoke_async("recorder_summarize", Json{{"id", kA}, {"lang", "en"}});
  ASSERT_TRUE(h().next_dialog());
  // More consent commands than the task pool has workers queue behind the open box…
  std::vector<framework::testing::PendingInvoke> queued;
  for (int i = 0; i < 8; ++i)
    queued.push_back(h().invoke_async("recorder_set_auto_summary", Json{{"enabled", true}, {"lang", "en"}}));
  // …and other asynchronous commands still answer.
  auto snapshot = invoke("recorder_snapshot");
  ASSERT_TRUE(snapshot.ok) << snapshot.error();
  EXPECT_EQ(h().backend().pending_dialogs(), 1u);
  ASSERT_TRUE(h().answer_dialog({{}, false}));
  EXPECT_EQ(first.wait().json, "null");
  // Then each waiter asks in turn (in the order they reached the lock), one box at a time.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    ASSERT_TRUE(h().next_dialog());
    EXPECT_EQ(h().backend().pending_dialogs(), 1u);
    ASSERT_TRUE(h().answer_dialog({{}, false}));
  }
  for (auto& q : queued) EXPECT_EQ(q.wait().json, "null");
}

}  // namespace
}  // namespace pelzan::recorder
