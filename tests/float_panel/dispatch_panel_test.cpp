// The panel's commands and the small commands through the real dispatcher: argument reading,
// the asynchronous hide on the fake clock, the onboarding mirror bound to the dispatch layer's
// flag.
#include "dispatch/fixture.hpp"

#include "app/float_panel.hpp"
#include "app/small_commands.hpp"

namespace pelzan::dispatch::testing {
namespace {

using namespace std::chrono_literals;

class PanelDispatchTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    app::reset_float_panel_for_tests();
    app::reset_shell_commands_for_tests();
    start({.configure = [](framework::Builder& b) {
      b.setup([](const framework::App& a) -> std::expected<void, std::string> {
        framework::WindowConfig main;
        main.label = "main";
        if (auto w = a.create_window(main); !w) return std::unexpected(w.error());
        framework::WindowConfig panel;
        panel.label = "float-panel";
        panel.visible = false;
        if (auto w = a.create_window(panel); !w) return std::unexpected(w.error());
        return {};
      });
    }});
  }
  void TearDown() override {
    DispatchTest::TearDown();
    app::reset_float_panel_for_tests();
    app::reset_shell_commands_for_tests();
  }
};

TEST_F(PanelDispatchTest, ShowReadsItsStateAndHideWaitsOnTheClock) {
  auto bad = invoke("show_float_panel", {{"state", {{"visible", true}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("missing field `status`"), std::string::npos) << bad.error();
  EXPECT_EQ(app::float_panel_show_generation(), 0u);

  auto shown = invoke("show_float_panel", {{"state", {{"visible", true}, {"status", "recording"}, {"session", 7}}}});
  ASSERT_TRUE(shown.ok) << shown.error();
  EXPECT_EQ(shown.json, "null");
  auto updates = h().events_named("float-panel-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].payload,
            R"({"visible":true,"status":"recording","sceneName":null,"text":null,"modelId":null,"device":null,)"
            R"("audioDuration":null,"isTranscribing":null,"llmModelId":null,"hasLlmProfile":null,"textLen":null,)"
            R"("skipLlm":null,"segmentTranscribe":null,"session":7})");
  EXPECT_TRUE(h().window("float-panel")->visible);

  auto hide = h().invoke_async("hide_float_panel", Json::object());
  ASSERT_TRUE(h().clock().await_waiters(1));
  EXPECT_FALSE(hide.ready());
  h().clock().advance(166ms);
  auto hidden = hide.wait();
  ASSERT_TRUE(hidden.ok) << hidden.error();
  EXPECT_EQ(h().events_named("float-panel-hide").back().payload, R"({"reason":"unknown"})");
  EXPECT_FALSE(h().window("float-panel")->visible);
}

TEST_F(PanelDispatchTest, OnboardingPracticeFlagMirrorsTheShow) {
  ASSERT_TRUE(invoke("set_onboarding_practice", {{"active", true}}).ok);
  ASSERT_TRUE(invoke("show_float_panel", {{"state", {{"visible", true}, {"status", "recording"}}}}).ok);
  EXPECT_EQ(h().events_named("onboarding-voice-state").size(), 1u);
  EXPECT_TRUE(h().events_named("float-panel-update").empty());
  EXPECT_FALSE(h().window("float-panel")->visible);
}

TEST_F(PanelDispatchTest, SmallCommandsAnswer) {
  auto test = invoke("set_onboarding_shortcut_test", {{"active", true}});
  ASSERT_TRUE(test.ok) << test.error();
  EXPECT_EQ(test.json, "true");
  EXPECT_EQ(invoke("config_exists").json, "false");
  EXPECT_EQ(invoke("check_accessibility_permission").json, "true");
  auto logs = invoke("get_log_dir_path");
  ASSERT_TRUE(logs.ok) << logs.error();
  EXPECT_EQ(logs.value(), (user_data() / "logs").string());
  EXPECT_EQ(invoke("get_model_storage_path").value(), (user_data() / "models").string());
  auto learn = invoke("pelzan_learn", {{"wrong", "pelsan"}, {"right", "Pelzan"}});
  ASSERT_FALSE(learn.ok);
  EXPECT_EQ(learn.error(), "memory store not available");
  auto missing = invoke("pelzan_learn", {{"wrong", "pelsan"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.error().find("missing required key right"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace pelzan::dispatch::testing
