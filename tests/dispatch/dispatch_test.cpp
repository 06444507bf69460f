// The dispatcher: which names it takes, how it reads a command's values and reports the first
// that fails, the answers of the sync and async arms, and the commands it answers itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/services.hpp"
#include "dispatch/registry.hpp"
#include "fixture.hpp"

namespace pelzan::dispatch::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(DispatchTest, NamesThatAreNotExactlyACommandAreNotFound) {
  start();
  for (std::string name : {"exit_ap", "Exit_app", "exit_app ", "pelzan_digital_twin_save_card_pngs", "plugin_x"}) {
    auto r = invoke(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
  EXPECT_TRUE(h().running());  // the near-miss of exit_app did not exit
}

TEST_F(DispatchTest, ACommandWithoutItsBodyAnswersOnlyThatItIsNotAvailable) {
  // A dispatcher with no body bound: every row, sync or async, answers the same text whatever
  // its arguments.
  start({.dispatcher = Dispatcher::from_registry(Registry{}, {.grants = grants_})});
  for (std::string name : {"pelzan_discard_wav", "pelzan_connector_refresh", "get_user_dictionary", "history_sync_now"}) {
    auto r = invoke(name, {{"data", "not even bytes"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, "\"" + name + ": not available in this build\"");
  }
}

TEST_F(DispatchTest, TheFirstArgumentThatCannotBeReadIsReported) {
  start();
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set_dock_visibility", Json::object(),
       "invalid args `visible` for command `set_dock_visibility`: command set_dock_visibility missing required key "
       "visible"},
      {"set_onboarding_practice", {{"active", "yes"}},
       "invalid args `active` for command `set_onboarding_practice`: invalid type: string \"yes\", expected a boolean"},
      {"set_onboarding_practice", {{"Active", true}},
       "invalid args `active` for command `set_onboarding_practice`: command set_onboarding_practice missing required "
       "key active"},
      {"show_accessibility_drag_guide", {{"label", 5}},
       "invalid args `label` for command `show_accessibility_drag_guide`: invalid type: integer `5`, expected a string"},
      {"pelzan_polish_stream_cancel", {{"upto", -1}},
       "invalid args `upto` for command `pelzan_polish_stream_cancel`: invalid value: integer `-1`, expected u64"},
      {"pelzan_polish_stream_cancel", {{"upto", 1.5}},
       "invalid args `upto` for command `pelzan_polish_stream_cancel`: invalid type: floating point `1.5`, expected u64"},
      {"get_daily_activity", {{"days", -1}},
       "invalid args `days` for command `get_daily_activity`: invalid value: integer `-1`, expected u32"},
      {"get_daily_activity", {{"days", 4294967296ull}},
       "invalid args `days` for command `get_daily_activity`: invalid value: integer `4294967296`, expected u32"},
      {"load_history_paged", {{"page", 1}, {"pageSize", nullptr}},
       "invalid args `pageSize` for command `load_history_paged`: invalid type: null, expected u32"},
      {"save_history", {{"history", "all"}},
       "invalid args `history` for command `save_history`: invalid type: string \"all\", expected a sequence"},
      // Two faulty arguments: only the first in declaration order is named.
      {"add_history_record", {{"duration", "long"}, {"content", 7}, {"wordCount", 1}, {"timestamp", 1}},
       "invalid args `content` for command `add_history_record`: invalid type: integer `7`, expected a string"},
      {"add_history_record", {{"content", "hi"}, {"duration", "long"}, {"wordCount", -2}},
       "invalid args `duration` for command `add_history_record`: invalid type: string \"long\", expected u32"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(session::onboarding_practice_active());
  EXPECT_EQ(session::polish_cancel_mark(), 0u);
}

TEST_F(DispatchTest, ABytesPayloadHasNoArguments) {
  start();
  auto r = h().invoke_bytes("set_onboarding_practice", {1, 2, 3});
  EXPECT_EQ(r.error(),
            "invalid args `active` for command `set_onboarding_practice`: command set_onboarding_practice expected a "
            "value for key active but the IPC call used a bytes payload");
  EXPECT_EQ(h().invoke_bytes("get_app_version", {1}).value(), "0.2.55");
}

TEST_F(DispatchTest, TheDispatchLayersOwnCommandsAnswerTheirFixedValues) {
  start();
  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"get_app_version", {}, "\"0.2.55\""},
      {"request_accessibility_permission", {}, "true"},
      {"reset_input_monitoring_permission", {}, "null"},
      {"request_accessibility_permission", {}, "true"},
      {"pelzan_fn_usage_type", {}, "0"},
      {"show_accessibility_drag_guide", {{"label", ""}}, "null"},
      {"hide_accessibility_drag_guide", {{"label", "ignored"}}, "null"},
      {"open_recorder_shortcut", {}, "null"},
      {"set_dock_visibility", {{"visible", false}}, "null"},
      {"pelzan_edit_selection_cancel", {{"session", 42}}, "null"},
      {"history_audio_ticket", {}, "null"},
      {"set_onboarding_practice", {{"active", true}}, "null"},
      {"pelzan_native_status", {},
       R"({"supported":false,"calendar":"unsupported","reminders":"unsupported","location":"unsupported","locationServices":false})"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args.is_null() ? Json::object() : c.args);
    EXPECT_TRUE(r.ok) << c.command << ": " << r.error();
    EXPECT_EQ(r.json, c.answer) << c.command;
  }
  EXPECT_TRUE(session::onboarding_practice_active());

  auto keyboard = invoke("pelzan_open_keyboard_settings", {{"page", "keyboard"}});
  EXPECT_FALSE(keyboard.ok);
  EXPECT_EQ(keyboard.json, "\"unsupported\"");
}

TEST_F(DispatchTest, AStateThatWasNeverRegisteredIsReportedForItsKey) {
  start({.manage_states = false});
  EXPECT_THAT(invoke("open_recorder_shortcut").error(),
              StartsWith("state not managed for field `state` on command `open_recorder_shortcut`. "));
  EXPECT_THAT(invoke("get_downloading_model_ids").error(),
              StartsWith("state not managed for field `services` on command `get_downloading_model_ids`. "));
  EXPECT_EQ(invoke("request_accessibility_permission").json, "true");  // the app handle is always there
}

class CountingModelManager final : public config::SpeechModelManager {
 public:
  explicit CountingModelManager(std::atomic<int>& released) : released_(released) {}
  ~CountingModelManager() override { ++released_; }
  void cleanup_unused_models() override {}

 private:
  std::atomic<int>& released_;
};

TEST_F(DispatchTest, ExitAppReleasesTheModelManagerThenExitsWithCodeZero) {
  std::atomic<int> released{0};
  *services_->model_manager->lock().value() = std::make_unique<CountingModelManager>(released);
  start();
  EXPECT_EQ(invoke("exit_app").json, "null");
  EXPECT_EQ(h().wait_exit(), 0);
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(*services_->model_manager->lock().value());
}

// ---- arms driven with bodies of the test's own -----------------------------------------------------

class ArmTest : public DispatchTest {
 protected:
  void start_with(const Registry& registry) {
    start({.dispatcher = Dispatcher::from_registry(registry, {.grants = grants_})});
  }
};

TEST_F(ArmTest, AnAsyncCommandReadsAndAnswersFromItsTask) {
  std::atomic<int> calls{0};
  std::atomic<bool> on_loop{true};
  Registry r;
  r.bind_for_test<"start_vad_recording">([&](const framework::App& app, framework::PageRef, const std::string& scene,
                                             std::optional<std::string> practice, std::optional<std::uint64_t> session)
                                             -> std::expected<void, std::string> {
    ++calls;
    on_loop = app.on_main_thread();
    if (scene == "busy") return std::unexpected(std::string("RECORDER_MIC_BUSY"));
    EXPECT_FALSE(practice);
    EXPECT_EQ(session, std::optional<std::uint64_t>(3));
    return {};
  });
  auto dispatcher = Dispatcher::from_registry(r, {.grants = grants_});
  start({.dispatcher = dispatcher});

  // Straight through the handler: it returns before the answer, which comes from another thread.
  auto [sender, receiver] = core::OneShot<std::thread::id>::make();
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  framework::Invocation inv(h().app(), "start_vad_recording", framework::Payload(), "main",
                            framework::Responder("start_vad_recording", [shared_sender](framework::Answer a) {
                              EXPECT_EQ(a.json(),
                                        "\"invalid args `sceneId` for command `start_vad_recording`: command "
                                        "start_vad_recording missing required key sceneId\"");
                              shared_sender->send(std::this_thread::get_id());
                            }));
  EXPECT_TRUE(dispatcher->invoke_dispatch(inv));
  auto answered_on = receiver.recv();
  ASSERT_TRUE(answered_on);
  EXPECT_NE(*answered_on, std::this_thread::get_id());
  EXPECT_EQ(calls.load(), 0);

  EXPECT_EQ(invoke("start_vad_recording", {{"sceneId", "s"}, {"practiceScene", nullptr}, {"session", 3}}).json, "null");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(on_loop.load());
  EXPECT_EQ(invoke("start_vad_recording", {{"sceneId", "busy"}, {"session", 3}}).json, "\"RECORDER_MIC_BUSY\"");
}

TEST_F(ArmTest, NumbersAndSignedAndOptionalIntegersKeepTheirRanges) {
  std::vector<double> sizes;
  std::vector<std::optional<std::int32_t>> ranks;
  Registry r;
  r.bind_for_test<"pelzan_pick_resize">([&](const framework::App&, double width, double height) {
    sizes.push_back(width);
    sizes.push_back(height);
  });
  r.bind_for_test<"pelzan_pick_apply">(
      [&](const framework::App&, const std::string&, const std::string&, std::optional<std::string>,
          std::optional<std::int32_t> rank, std::optional<std::uint32_t>, std::optional<std::uint64_t>,
          std::optional<bool>) { ranks.push_back(rank); });
  start_with(r);

  EXPECT_EQ(invoke("pelzan_pick_resize", {{"width", 320}, {"height", 320.5}}).json, "null");
  EXPECT_EQ(sizes, (std::vector<double>{320, 320.5}));
  EXPECT_EQ(invoke("pelzan_pick_apply", {{"original", "a"}, {"value", "b"}}).json, "null");
  EXPECT_EQ(invoke("pelzan_pick_apply", {{"original", "a"}, {"value", "b"}, {"rank", -1}}).json, "null");
  EXPECT_EQ(ranks, (std::vector<std::optional<std::int32_t>>{std::nullopt, -1}));
  EXPECT_EQ(invoke("pelzan_pick_apply", {{"original", "a"}, {"value", "b"}, {"rank", 2147483648ll}}).error(),
            "invalid args `rank` for command `pelzan_pick_apply`: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(invoke("pelzan_pick_apply", {{"original", "a"}, {"value", "b"}, {"shown", -1}}).error(),
            "invalid args `shown` for command `pelzan_pick_apply`: invalid value: integer `-1`, expected u32");
}

TEST_F(ArmTest, ADeferredAnswerComesWhenTheBodyGivesIt) {
  Registry r;
  r.bind_for_test<"recorder_copy">([](const framework::App&, const std::string& id) {
    return Deferred<void>{[id](std::function<void(std::expected<void, std::string>)> done) {
      if (id == "drop") return;  // dropped unanswered
      if (id == "fail") return done(std::unexpected(std::string("RECORDER_NOT_FOUND")));
      std::thread([done = std::move(done)] { done({}); }).detach();
    }};
  });
  start_with(r);
  EXPECT_EQ(invoke("recorder_copy", {{"id", "ok"}}).json, "null");
  EXPECT_EQ(invoke("recorder_copy", {{"id", "fail"}}).error(), "RECORDER_NOT_FOUND");
  EXPECT_EQ(invoke("recorder_copy", {{"id", "drop"}}).error(), "Command recorder_copy ended without an answer");
}

TEST_F(ArmTest, TheCallingWindowMustBeAWebviewWindow) {
  Registry r;
  std::string seen;
  r.bind_for_test<"recorder_export">([&](const framework::Window& w, const std::string&, const std::string&) {
    seen = w.label();
  });
  start_with(r);
  EXPECT_EQ(invoke("recorder_export", {{"id", "1"}, {"format", "txt"}}).error(),
            "current webview is not a webview window");
  framework::WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(h().app().create_window(config));
  EXPECT_EQ(invoke("recorder_export", {{"id", "1"}, {"format", "txt"}}).json, "null");
  EXPECT_EQ(seen, "main");
}

TEST_F(ArmTest, BodyFailuresReachThePageAsTheirText) {
  Registry r;
  r.bind_for_test<"pelzan_get_pick">([]() -> nlohmann::ordered_json { return std::string("\xff\xfe"); });
  r.bind_for_test<"pelzan_edit_cancel">([]() -> std::expected<void, std::string> { throw std::runtime_error("boom"); });
  start_with(r);
  auto bad_text = invoke("pelzan_get_pick");
  EXPECT_FALSE(bad_text.ok);
  EXPECT_THAT(bad_text.error(), HasSubstr("UTF-8"));
  EXPECT_EQ(invoke("pelzan_edit_cancel").error(), "command pelzan_edit_cancel failed: boom");
}

}  // namespace
}  // namespace pelzan::dispatch::testing
