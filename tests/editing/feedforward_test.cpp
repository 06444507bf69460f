// Feed-forward mode on the headless back end: the session slot, the choices and their
// revisions, the terms from a real memory file and the configuration's user dictionary, the
// panel's `below` flag from the anchor or the work area, and the events to the panel.
#include "editing/feedforward.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "config/config_file.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "dictation/review.hpp"
#include "editing/anchor.hpp"
#include "framework/testing/harness.hpp"
#include "memory/gates.hpp"
#include "memory/memory.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::editing {
namespace {

namespace fw = pelzan::framework;
using fw::testing::Harness;

memory::MemoryItem term(std::string id, std::string text, std::string status, std::vector<std::string> aliases) {
  memory::MemoryItem item;
  item.id = std::move(id);
  item.kind = "term";
  item.text = std::move(text);
  item.status = std::move(status);
  item.aliases = std::move(aliases);
  return item;
}

fw::Monitor monitor_with_work(double top, double height) {
  fw::Monitor m;
  m.name = "m";
  m.area = fw::Rect{{0, 0}, {1920, 1080}};
  m.work_area = fw::Rect{{0, static_cast<std::int32_t>(top)}, {1920, static_cast<std::uint32_t>(height)}};
  m.scale_factor = 1;
  m.primary = true;
  return m;
}

class FeedforwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    ASSERT_TRUE(config::init_app_data_dir());
    dictation::ReviewPorts ports;
    ports.is_term_candidate = [](std::string_view t) { return memory::is_term_candidate(t); };
    dictation::install_review_ports(std::move(ports));
  }
  void TearDown() override {
    harness_.reset();
    dictation::install_review_ports({});
    reset_process_state();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static void reset_process_state() {
    config::reset_config_load_state_for_tests();
    settings::reset_settings_store_for_tests();
    config::reset_app_data_dir_for_tests();
    memory::reset_memory_store_for_tests();
    reset_ff_state_for_tests();
    reset_anchor_state_for_tests();
  }

  void start(std::vector<fw::Monitor> monitors = {monitor_with_work(0, 1040)}) {
    fw::testing::HarnessOptions options;
    options.headless.monitors = std::move(monitors);
    auto services = services_;
    auto state = state_;
    auto started = Harness::start(
        [services, state](fw::Builder& b) {
          b.manage(services);
          b.manage(state);
          b.setup([](const fw::App& app) -> std::expected<void, std::string> {
            fw::WindowConfig panel;
            panel.label = "float-panel";
            panel.inner_size = {480, 76};
            panel.visible = false;
            if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
            return {};
          });
        },
        std::move(options));
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }
  fw::App app() { return harness_->app(); }

  void put_memory(std::vector<memory::MemoryItem> items) {
    ASSERT_TRUE(memory::with_memory_store([&](memory::MemoryStoreAccess& a) {
      a.edit().items = std::move(items);
      return a.save();
    }));
  }
  void set_dictionary(bool enabled, std::vector<config::DictionaryEntry> entries) {
    auto c = services_->config->lock();
    ASSERT_TRUE(c);
    (**c).user_dictionary.enabled = enabled;
    (**c).user_dictionary.entries = std::move(entries);
  }
  void disable_feedforward() {
    auto s = settings::load_settings();
    s.feedforward_enabled = false;
    ASSERT_TRUE(settings::save_settings(s));
  }

  // "name payload" of every event so far; each must have gone to the panel alone.
  std::vector<std::string> panel_events() {
    harness_->flush();
    std::vector<std::string> out;
    for (const auto& e : harness_->event_log()) {
      if (e.name.rfind("ff-", 0) != 0) continue;
      EXPECT_EQ(e.target, fw::EventTarget::window("float-panel")) << e.name;
      out.push_back(e.name + " " + e.payload);
    }
    return out;
  }

  static FfShowArgs args() {
    return FfShowArgs{"s1", {FfScene{"s1", "聊天", "chat", false}, FfScene{"s2", "Mine", "custom", true}}, true};
  }
  static std::string context_json() {
    auto c = pelzan_ff_context();
    return c ? json::to_text(*c) : "null";
  }

  std::filesystem::path root_ = testsupport::make_temp_dir("editing-ff");
  testsupport::EnvVar home_{"HOME", (root_ / "home").string()};
  testsupport::EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  std::shared_ptr<config::AppServices> services_ =
      std::make_shared<config::AppServices>(config::make_app_services(config::make_config_handle(config::AppConfig{})));
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::unique_ptr<Harness> harness_;
};

TEST_F(FeedforwardTest, ShowOpensASessionWithTheWholeContext) {
  start();
  put_memory({term("t1", "向量库", "approved", {"向量哭", "像量库"})});
  testsupport::LogCapture logs("pelzan::commands::pelzan_ff");
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  const std::string expected =
      R"({"jevManaged":false,"session":1,"sceneId":"s1","scenes":[{"id":"s1","name":"聊天","promptType":"chat","custom":false},)"
      R"({"id":"s2","name":"Mine","promptType":"custom","custom":true}],"appBundle":null,)"
      R"("terms":[{"right":"向量库","wrongs":["向量哭","像量库"]}],"liveText":true,"below":false})";
  EXPECT_EQ(context_json(), expected);
  EXPECT_EQ(panel_events(), std::vector<std::string>{"ff-open " + expected});
  EXPECT_TRUE(logs.has(spdlog::level::info, "[feedforward] show session=1 app=None terms=1 live_text=true below=false"));

  // The streaming flag of AppState decides liveText; the sessions count up.
  **state_->streaming_mode->lock() = false;
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  auto c = pelzan_ff_context();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session, 3u);
  EXPECT_FALSE(c->live_text);
}

TEST_F(FeedforwardTest, ArgumentsReadAsAnObjectOrAnArray) {
  const auto from_object = json::from_text<FfShowArgs>(
      R"({"sceneId":"s1","scenes":[{"id":"s1","name":"聊天","promptType":"chat","custom":false},)"
      R"({"id":"s2","name":"Mine","promptType":"custom","custom":true}],"jevManaged":true})");
  const auto from_array = json::from_text<FfShowArgs>(
      R"(["s1",[{"id":"s1","name":"聊天","promptType":"chat","custom":false},)"
      R"({"id":"s2","name":"Mine","promptType":"custom","custom":true}],true])");
  ASSERT_TRUE(from_object) << from_object.error().text();
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_object, args());
  EXPECT_EQ(*from_array, args());
  auto short_array = json::from_text<FfShowArgs>(R"(["s1",[]])");
  ASSERT_TRUE(short_array);
  EXPECT_FALSE(short_array->jev_managed);
  EXPECT_FALSE(json::from_text<FfShowArgs>(R"({"scenes":[]})"));
}

TEST_F(FeedforwardTest, DisabledModeEndsThePanelsContextAndLeavesTheSlotEmpty) {
  start();
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  disable_feedforward();
  EXPECT_FALSE(pelzan_ff_show(app(), args()));
  EXPECT_EQ(context_json(), "null");
  const auto events = panel_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "ff-end null");
  EXPECT_EQ(pelzan_ff_take(app(), false), "null");
}

TEST_F(FeedforwardTest, UpdatesKeepTheNewestRevisionOfTheOpenSession) {
  start();
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  pelzan_ff_update(1, 2, R"({"sceneId":"two"})");
  pelzan_ff_update(1, 1, R"({"sceneId":"one"})");
  pelzan_ff_update(1, 2, R"({"sceneId":"again two"})");
  pelzan_ff_update(7, 9, R"({"sceneId":"other session"})");
  EXPECT_EQ(pelzan_ff_take(app(), false), R"({"sceneId":"two"})");

  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  pelzan_ff_update(2, 5, "5");
  pelzan_ff_update(2, std::nullopt, "6");
  pelzan_ff_update(2, 6, "6 again");
  EXPECT_EQ(pelzan_ff_take(app(), false), "6");

  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  pelzan_ff_update(3, kFfRevisionMax, "\"max\"");
  pelzan_ff_update(3, std::nullopt, "\"after max\"");
  EXPECT_EQ(pelzan_ff_take(app(), false), "\"max\"");

  // No session open: nothing is stored.
  pelzan_ff_update(3, 9, "9");
  EXPECT_EQ(pelzan_ff_take(app(), false), "null");
}

TEST_F(FeedforwardTest, AnUpdateDuringAShowIsDropped) {
  start();
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  std::promise<void> cleared, resume;
  auto resumed = resume.get_future().share();
  set_ff_show_pause_for_tests([&cleared, resumed] {
    cleared.set_value();
    resumed.wait();
  });
  auto show = std::async(std::launch::async, [this] { return pelzan_ff_show(app(), args()); });
  cleared.get_future().wait();
  EXPECT_EQ(context_json(), "null");  // the old session is gone already
  pelzan_ff_update(1, 1, "\"old session\"");
  pelzan_ff_update(2, 1, "\"too early\"");
  resume.set_value();
  ASSERT_TRUE(show.get());
  set_ff_show_pause_for_tests(nullptr);
  EXPECT_EQ(pelzan_ff_context()->session, 2u);
  EXPECT_EQ(pelzan_ff_take(app(), false), "null");
}

TEST_F(FeedforwardTest, TakeEndsTheSessionAndAnswersTheTermsWhenAsked) {
  start();
  auto name = term("n1", "李娜", "approved", {});
  name.name_contexts = std::vector<memory::NameContext>{{"李那", "0123456789abcdef"}, {"李娜", "0123456789abcdef"}};
  put_memory({term("t1", "向量库", "approved", {"向量哭"}), name});

  // No session: fresh terms and the confirmed names, no choice.
  EXPECT_EQ(pelzan_ff_take(app(), true),
            R"({"choice":null,"terms":[{"right":"向量库","wrongs":["向量哭"]}],)"
            R"("confirmedNames":[{"heard":"李那","right":"李娜","anchor":"0123456789abcdef"}]})");
  EXPECT_EQ(pelzan_ff_take(app(), false), "null");

  // A session's terms are the ones it opened with, even when the memory changed since.
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  put_memory({});
  pelzan_ff_update(1, 1, R"({"feedforward":{"tone":[0.25,-1],"pinned":[{"wrong":"a","right":"b"}]}})");
  EXPECT_EQ(pelzan_ff_take(app(), true),
            R"({"choice":{"feedforward":{"tone":[0.25,-1],"pinned":[{"wrong":"a","right":"b"}]}},)"
            R"("terms":[{"right":"向量库","wrongs":["向量哭"]}],"confirmedNames":[]})");
  EXPECT_EQ(pelzan_ff_take(app(), true), R"({"choice":null,"terms":[],"confirmedNames":[]})");
  EXPECT_EQ(context_json(), "null");

  std::vector<std::string> ends;
  for (const auto& e : panel_events())
    if (e.rfind("ff-end", 0) == 0) ends.push_back(e);
  EXPECT_EQ(ends, std::vector<std::string>(4, "ff-end null"));
}

TEST_F(FeedforwardTest, TermsComeFromTheMemoryThenTheDictionary) {
  start();
  put_memory({term("p", "待定词", "pending", {"待定"}), term("a", "向量库", "approved", {"向量哭"}),
              term("b", "Kubernetes", "approved", {})});
  set_dictionary(true, {{"拼音", {"品音", "拼因"}}, {"无别名", {}}, {"后端", {"后段"}}});
  const std::vector<FfTerm> both{{"向量库", {"向量哭"}}, {"Kubernetes", {}}, {"拼音", {"品音", "拼因"}}, {"后端", {"后段"}}};
  EXPECT_EQ(collect_ff_terms(app()), both);

  set_dictionary(false, {{"拼音", {"品音"}}});
  EXPECT_EQ(collect_ff_terms(app()), (std::vector<FfTerm>{{"向量库", {"向量哭"}}, {"Kubernetes", {}}}));

  // An unusable configuration adds nothing.
  set_dictionary(true, {{"拼音", {"品音"}}});
  try {
    auto c = services_->config->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(services_->config->is_poisoned());
  EXPECT_EQ(collect_ff_terms(app()), (std::vector<FfTerm>{{"向量库", {"向量哭"}}, {"Kubernetes", {}}}));
}

TEST_F(FeedforwardTest, BelowFollowsTheAnchorElseTheRoomAboveThePill) {
  struct Case {
    const char* what;
    std::optional<AnchorPlacement> placement;
    double work_height;  // the hidden pill stands on the work area's bottom
    bool below;
  } cases[] = {
      {"pill 300 below the work top", std::nullopt, 376, true},
      {"pill 500 below the work top", std::nullopt, 576, false},
      {"anchored below", Anchored{{10, 10}, true}, 576, true},
      {"anchored above", Anchored{{10, 10}, false}, 376, false},
      {"on a display", OnDisplay{{0, 40, 1920, 416}}, 376, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness_.reset();
    reset_anchor_state_for_tests();
    start({monitor_with_work(40, c.work_height)});
    if (c.placement) store_anchor_placement(c.placement);
    ASSERT_TRUE(pelzan_ff_show(app(), args()));
    EXPECT_EQ(pelzan_ff_context()->below, c.below);
    EXPECT_EQ(surface_below(), c.below);
  }
}

TEST_F(FeedforwardTest, CancelKeepsTheSessionAndResetsTheSurface) {
  start({monitor_with_work(40, 376)});
  ASSERT_TRUE(pelzan_ff_show(app(), args()));
  ASSERT_TRUE(surface_below());
  pelzan_surface_resize(app(), 300, 600);
  ASSERT_EQ(requested_surface_height(), 300);
  pelzan_ff_update(1, 1, "true");
  harness_->clear_event_log();

  cancel_ff(app());
  EXPECT_EQ(panel_events(), std::vector<std::string>{"ff-close null"});
  EXPECT_EQ(requested_surface_height(), kMinSurfaceHeight);
  EXPECT_EQ(requested_surface_width(), kMinSurfaceWidth);
  EXPECT_FALSE(surface_saved_base());
  EXPECT_FALSE(surface_below());
  ASSERT_TRUE(pelzan_ff_context());
  EXPECT_EQ(pelzan_ff_context()->session, 1u);

  pelzan_ff_close(app());
  EXPECT_EQ(context_json(), "null");
  EXPECT_EQ(pelzan_ff_take(app(), false), "null");
}

}  // namespace
}  // namespace pelzan::editing
