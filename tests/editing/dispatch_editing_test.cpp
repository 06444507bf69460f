// Voice editing's commands through the real dispatcher: each answers from its body (not
// "not available in this build") and its row is marked wired.
#include "dispatch/fixture.hpp"

#include "support/log_capture.hpp"

#include "app/float_panel.hpp"
#include "delivery/paste.hpp"
#include "dispatch/command_table.hpp"
#include "editing/anchor.hpp"
#include "editing/edit.hpp"
#include "editing/feedforward.hpp"
#include "memory/memory.hpp"
#include "platform/fake.hpp"

namespace pelzan::dispatch::testing {
namespace {

bool wired(std::string_view name) {
  const int i = table::find_command(name);
  return i >= 0 && table::kCommands[static_cast<std::size_t>(i)].wired;
}

class EditingDispatchTest : public DispatchTest {
 protected:
  void TearDown() override {
    editing::reset_anchor_state_for_tests();
    editing::reset_edit_state_for_tests();
    editing::reset_ff_state_for_tests();
    memory::reset_memory_store_for_tests();
    app::reset_float_panel_for_tests();
    DispatchTest::TearDown();
  }
  // The application with the clipboard delivery over the fake desktop.
  void start_with_desktop() {
    delivery::ClipboardDelivery::Options o;
    o.platform = fake_;
    auto clipboard = std::make_shared<delivery::ClipboardDelivery>(std::move(o));
    StartOptions options;
    options.configure = [clipboard](framework::Builder& b) { delivery::manage_clipboard_delivery(b, clipboard); };
    start(std::move(options));
  }
  // A window of another application in front, `text` selected in it.
  void select_in_front(const std::string& text) {
    const auto id = fake_->add_window(platform::WindowInfo{0, 4242, "editor", "Editor", "notes"}, "<" + text + ">");
    fake_->select(id, 1, text.size());
    fake_->set_active(id);
  }
  std::vector<std::string> edit_events() {
    std::vector<std::string> out;
    for (const auto& e : h().events_named("pelzan-edit")) {
      EXPECT_EQ(e.target, framework::EventTarget::window("float-panel"));
      out.push_back(e.payload);
    }
    return out;
  }
  std::shared_ptr<platform::FakePlatform> fake_ = std::make_shared<platform::FakePlatform>();
};

TEST_F(EditingDispatchTest, TheEditCommandsAreWiredAndAnswer) {
  start();
  for (const char* name : {"pelzan_edit_begin", "pelzan_edit_cancel", "pelzan_edit_rewrite", "pelzan_ask",
                           "pelzan_card_revise", "pelzan_card_tone", "pelzan_edit_selection_begin",
                           "pelzan_edit_selection_apply", "pelzan_edit_selection_cancel"})
    EXPECT_TRUE(wired(name)) << name;
  struct Case {
    const char* name;
    Json args;
    bool ok;
    std::string answer;
  } cases[] = {
      {"pelzan_edit_begin", {{"forAsk", false}}, true, R"({"active":false,"chars":0})"},  // no desktop: nothing captured
      {"pelzan_edit_cancel", Json::object(), true, "null"},
      {"pelzan_edit_rewrite", {{"instruction", "shorter"}}, false, R"("no selection to edit")"},
      {"pelzan_ask", {{"question", "  "}}, true, R"({"success":false,"kind":"draft","text":"","error":"empty question"})"},
      {"pelzan_card_revise", {{"speech", ""}, {"draft", "d"}}, true,
       R"({"success":false,"text":"d","original":"d","error":"empty speech"})"},
      {"pelzan_card_tone", {{"draft", "d"}, {"tone", "gentle"}}, false, R"("tone options are off")"},
      {"pelzan_edit_selection_begin", {{"session", 0}}, true, R"({"active":false,"chars":0})"},
      {"pelzan_edit_selection_begin", {{"session", UINT64_MAX}}, true, R"({"active":false,"chars":0})"},
      {"pelzan_edit_selection_apply", {{"session", UINT64_MAX}, {"instruction", ""}}, true, R"({"status":"unavailable"})"},
      {"pelzan_edit_selection_cancel", {{"session", 7}}, true, "null"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.json;
    EXPECT_EQ(r.json, c.answer) << c.name;
  }
  for (const char* name : {"pelzan_edit_selection_begin", "pelzan_edit_selection_cancel"}) {
    for (Json bad : {Json(-1), Json(1.5), Json("1")}) {
      auto r = invoke(name, {{"session", bad}});
      EXPECT_FALSE(r.ok) << name << " " << bad.dump();
      EXPECT_NE(r.error().find("invalid args `session` for command `" + std::string(name) + "`"), std::string::npos)
          << r.error();
    }
  }
  auto apply = invoke("pelzan_edit_selection_apply", {{"session", 1}, {"instruction", 5}});
  EXPECT_FALSE(apply.ok);
  auto begin = invoke("pelzan_edit_begin", Json::object());
  EXPECT_FALSE(begin.ok);
  EXPECT_NE(begin.error().find("missing required key forAsk"), std::string::npos) << begin.error();
  auto caret = invoke("pelzan_card_revise", {{"speech", "s"}, {"draft", "d"}, {"caret", -1}});
  EXPECT_FALSE(caret.ok);
  EXPECT_NE(caret.error().find("invalid args `caret`"), std::string::npos) << caret.error();
}

TEST_F(EditingDispatchTest, BeginCapturesTheSelectionForOneEdit) {
  testsupport::LogCapture log("pelzan::commands::pelzan_edit", spdlog::level::info);
  start_with_desktop();
  fake_->user_copies("the user's copy");
  select_in_front("  hello  ");
  auto r = invoke("pelzan_edit_begin", {{"forAsk", false}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, R"({"active":true,"chars":9})");
  EXPECT_TRUE(editing::edit_selection_held());
  EXPECT_EQ(*fake_->clipboard_contents().text(), "the user's copy");  // put back

  // For a question: active, but the panel stays out of edit mode.
  r = invoke("pelzan_edit_begin", {{"forAsk", true}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, R"({"active":true,"chars":9})");

  // A single line with its line break is the editor's copy of the current line.
  select_in_front("hello\n");
  r = invoke("pelzan_edit_begin", {{"forAsk", false}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, R"({"active":false,"chars":0})");
  EXPECT_FALSE(editing::edit_selection_held());  // the earlier capture is gone too
  EXPECT_EQ(edit_events(), (std::vector<std::string>{R"({"active":true})", R"({"active":false})", R"({"active":false})"}));
  EXPECT_EQ(log.count("[pelzan] speak-to-edit: 9 chars selected (Copy)"), 2u);
  EXPECT_TRUE(log.has(spdlog::level::info, "[pelzan] selection of 6 chars (Copy) not used for edit"));
}

TEST_F(EditingDispatchTest, AQuestionCutsALongSelection) {
  start_with_desktop();
  select_in_front(std::string(4001, 'x'));
  auto r = invoke("pelzan_edit_begin", {{"forAsk", false}});
  EXPECT_EQ(r.json, R"({"active":false,"chars":0})");
  r = invoke("pelzan_edit_begin", {{"forAsk", true}});
  EXPECT_EQ(r.json, R"({"active":true,"chars":4000})");
  EXPECT_EQ(editing::take_edit_selection(), std::string(4000, 'x'));
}

TEST_F(EditingDispatchTest, SurfaceResizeAnswersNullAndStoresTheSize) {
  start();
  EXPECT_TRUE(wired("pelzan_surface_resize"));
  auto r = invoke("pelzan_surface_resize", {{"height", 900}, {"width", 600.5}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(editing::requested_surface_height(), 560);
  EXPECT_EQ(editing::requested_surface_width(), 600.5);
  auto missing = invoke("pelzan_surface_resize", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error().find("missing required key height"), std::string::npos) << missing.error();
}

// The application with a hidden floating panel, and the panel's hide ending feed-forward's card
// as the shell installs it.
class FeedforwardDispatchTest : public EditingDispatchTest {
 protected:
  void SetUp() override {
    EditingDispatchTest::SetUp();
    editing::reset_ff_state_for_tests();
    memory::reset_memory_store_for_tests();
    app::update_float_panel_hooks([](app::FloatPanelHooks& h) { h.end_ff_mode = editing::cancel_ff; });
  }
  void start_with_panel() {
    StartOptions options;
    options.configure = [](framework::Builder& b) {
      b.setup([](const framework::App& a) -> std::expected<void, std::string> {
        framework::WindowConfig panel;
        panel.label = "float-panel";
        panel.inner_size = {480, 76};
        panel.visible = false;
        if (auto w = a.create_window(panel); !w) return std::unexpected(w.error());
        return {};
      });
    };
    start(std::move(options));
  }
  std::vector<std::string> ff_events() {
    h().flush();
    std::vector<std::string> out;
    for (const auto& e : h().event_log()) {
      if (e.name.rfind("ff-", 0) != 0) continue;
      EXPECT_EQ(e.target, framework::EventTarget::window("float-panel")) << e.name;
      out.push_back(e.name);
    }
    return out;
  }
};

TEST_F(FeedforwardDispatchTest, TheFiveCommandsCarryASessionThroughTheDispatcher) {
  start_with_panel();
  for (const char* name : {"pelzan_ff_show", "pelzan_ff_update", "pelzan_ff_take", "pelzan_ff_close", "pelzan_ff_context"})
    EXPECT_TRUE(wired(name)) << name;

  const Json scenes = Json::array({{{"id", "s1"}, {"name", "Chat"}, {"promptType", "chat"}, {"custom", false}}});
  auto shown = invoke("pelzan_ff_show", {{"args", {{"sceneId", "s1"}, {"scenes", scenes}}}});
  ASSERT_TRUE(shown.ok) << shown.error();
  EXPECT_EQ(shown.json, "true");
  shown = invoke("pelzan_ff_show", {{"args", Json::array({"s1", scenes, true})}});  // the array form
  ASSERT_TRUE(shown.ok) << shown.error();

  auto context = invoke("pelzan_ff_context");
  ASSERT_TRUE(context.ok) << context.error();
  EXPECT_EQ(context.json,
            R"({"jevManaged":false,"session":2,"sceneId":"s1","scenes":[{"id":"s1","name":"Chat","promptType":"chat","custom":false}],)"
            R"("appBundle":null,"terms":[],"liveText":true,"below":false})");

  const std::string choice =
      R"({"sceneId":"s9","feedforward":{"tone":[0.25,-1],"format":"list","pinned":[{"wrong":"z","right":"a"}],"scenePromptType":null}})";
  auto updated = invoke("pelzan_ff_update", {{"session", 2}, {"revision", 3}, {"choice", Json::parse(choice)}});
  ASSERT_TRUE(updated.ok) << updated.error();
  EXPECT_EQ(updated.json, "null");
  EXPECT_TRUE(invoke("pelzan_ff_update", {{"session", 2}, {"choice", "later"}}).ok);      // revision 4
  EXPECT_TRUE(invoke("pelzan_ff_update", {{"session", 1}, {"revision", 9}, {"choice", 1}}).ok);  // another session
  EXPECT_TRUE(invoke("pelzan_ff_update", {{"session", 2}, {"revision", 4}, {"choice", 2}}).ok);  // not newer
  auto bad = invoke("pelzan_ff_update", {{"session", -1}, {"choice", 1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("invalid args `session`"), std::string::npos) << bad.error();

  auto taken = invoke("pelzan_ff_take", Json::object());  // includeTerms missing: false
  ASSERT_TRUE(taken.ok) << taken.error();
  EXPECT_EQ(taken.json, R"("later")");

  ASSERT_TRUE(invoke("pelzan_ff_show", {{"args", {{"sceneId", "s1"}, {"scenes", scenes}}}}).ok);
  ASSERT_TRUE(invoke("pelzan_ff_update", {{"session", 3}, {"revision", 1}, {"choice", Json::parse(choice)}}).ok);
  taken = invoke("pelzan_ff_take", {{"includeTerms", true}});
  ASSERT_TRUE(taken.ok) << taken.error();
  EXPECT_EQ(taken.json, R"({"choice":)" + choice + R"(,"terms":[],"confirmedNames":[]})");

  ASSERT_TRUE(invoke("pelzan_ff_show", {{"args", {{"sceneId", "s1"}, {"scenes", scenes}}}}).ok);
  auto closed = invoke("pelzan_ff_close");
  ASSERT_TRUE(closed.ok) << closed.error();
  EXPECT_EQ(closed.json, "null");
  EXPECT_EQ(invoke("pelzan_ff_context").json, "null");
  EXPECT_EQ(ff_events(), (std::vector<std::string>{"ff-open", "ff-open", "ff-end", "ff-open", "ff-end", "ff-open", "ff-end"}));

  auto missing = invoke("pelzan_ff_show", {{"args", {{"scenes", scenes}}}});
  EXPECT_FALSE(missing.ok);
}

TEST_F(FeedforwardDispatchTest, HidingThePanelClosesTheCardAndKeepsTheSession) {
  start_with_panel();
  ASSERT_TRUE(invoke("pelzan_ff_show", {{"args", {{"sceneId", "s"}, {"scenes", Json::array()}}}}).ok);
  ASSERT_TRUE(invoke("pelzan_surface_resize", {{"height", 300}}).ok);
  auto hiding = h().invoke_async("hide_float_panel", {{"reason", "test"}});
  ASSERT_TRUE(h().clock().await_waiters(1));  // the hide waits for the page to clear
  EXPECT_EQ(ff_events(), (std::vector<std::string>{"ff-open", "ff-close"}));
  h().clock().advance(core::Millis(1000));
  auto hidden = hiding.wait();
  ASSERT_TRUE(hidden.ok) << hidden.error();
  EXPECT_EQ(editing::requested_surface_height(), editing::kMinSurfaceHeight);
  auto context = invoke("pelzan_ff_context");
  EXPECT_NE(context.json.find(R"("session":1)"), std::string::npos) << context.json;
}

}  // namespace
}  // namespace pelzan::dispatch::testing
