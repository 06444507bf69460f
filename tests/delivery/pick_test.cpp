// The pick window on the headless back end and the fake desktop: anchor and placement rules,
// resize, fold and re-open, the selection pick's conditions, apply (with the word really
// replaced or deleted, never pasted into a stranger) and the outside-click gestures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "delivery/commands.hpp"
#include "delivery/paste.hpp"
#include "delivery/pick.hpp"
#include "framework/testing/harness.hpp"
#include "platform/fake.hpp"
#include "support/wait.hpp"

namespace pelzan::delivery {
namespace {

using namespace std::chrono_literals;
using framework::testing::Harness;
using platform::FakePlatform;
using Json = nlohmann::json;

// ---- pure rules ----------------------------------------------------------------------------------

TEST(PickAnchor, FirstMatchWins) {
  const std::vector<LogicalRect> work = {{0, 0, 1920, 1040}};
  const LogicalPoint pill{100, 900};
  struct Case {
    const char* what;
    std::optional<AnchorProbe> probe;
    std::optional<LogicalPoint> pill;
    LogicalPoint expected;
  };
  auto probe = [](std::optional<ProbeRect> caret, std::optional<ProbeRect> field, std::optional<LogicalPoint> pointer) {
    AnchorProbe p;
    p.caret = caret;
    p.field = field;
    p.pointer = pointer;
    return std::optional<AnchorProbe>(p);
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"caret", probe(ProbeRect{300, 200, 2, 20}, ProbeRect{0, 0, 500, 500}, LogicalPoint{5, 5}), pill, {300, 210}},
      {"caret of zero width", probe(ProbeRect{300, 200, 0, 20}, std::nullopt, std::nullopt), std::nullopt, {300, 210}},
      {"caret too flat", probe(ProbeRect{300, 200, 2, 0.5}, ProbeRect{10, 20, 400, 30}, std::nullopt), pill, {100, 35}},
      {"caret too tall", probe(ProbeRect{300, 200, 2, 201}, ProbeRect{10, 20, 100, 30}, std::nullopt), pill, {60, 35}},
      {"caret off every work area", probe(ProbeRect{3000, 200, 2, 20}, std::nullopt, std::nullopt), pill, {340, 938}},
      {"caret with NaN", probe(ProbeRect{nan, 200, 2, 20}, std::nullopt, LogicalPoint{7, 8}), std::nullopt, {7, 8}},
      {"field of width 1", probe(std::nullopt, ProbeRect{10, 20, 1, 30}, std::nullopt), pill, {340, 938}},
      {"pointer", probe(std::nullopt, std::nullopt, LogicalPoint{7, 8}), std::nullopt, {7, 8}},
      {"no probe, no pill", std::nullopt, std::nullopt, {720, 450}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_pick_anchor(c.probe, work, c.pill), c.expected);
  }
}

TEST(PickPlacement, BelowAboveAndClamped) {
  const LogicalRect work{0, 0, 1920, 1040};
  struct Case {
    const char* what;
    double x, y, w, h;
    PickRect expected;
  };
  const std::vector<Case> cases = {
      {"the fixed point fits below", 720, 450, 204, 110, {true, 700, 460, 204, 110}},
      {"150 above the bottom: above", 720, 890, 204, 110, {true, 700, 770, 204, 110}},
      {"near the right edge", 1900, 450, 204, 110, {true, 1716, 460, 204, 110}},
      {"near the left edge", 5, 450, 204, 110, {true, 0, 460, 204, 110}},
      {"below the bottom, no room above either", 100, 100, 204, 184, {true, 80, 110, 204, 184}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PickAnchor a{c.x, c.y, work, pick_opens_above(c.y, work)};
    EXPECT_EQ(place_pick_rect(a, c.w, c.h), c.expected);
  }
  EXPECT_TRUE(pick_opens_above(1040 - 150, work));
  EXPECT_FALSE(pick_opens_above(100, LogicalRect{0, 0, 1920, 200}));  // no 194 pixels above
  // A NaN anchor keeps its NaN through the clamps rather than jumping to an edge.
  PickAnchor nan_anchor{std::nan(""), 450, work, false};
  EXPECT_TRUE(std::isnan(place_pick_rect(nan_anchor, 204, 110).left));
}

TEST(PickGestures, DragDistanceAndDoubleClick) {
  platform::PointerMetrics metrics{500, 4, 4};
  auto down = [](int x, int y, std::uint32_t t, bool injected = false) {
    platform::InputEvent e;
    e.kind = platform::InputKind::ButtonDown;
    e.native_code = 1;
    e.x = x;
    e.y = y;
    e.time_ms = t;
    e.injected = injected;
    return e;
  };
  auto up = [&](int x, int y, std::uint32_t t, bool injected = false) {
    auto e = down(x, y, t, injected);
    e.kind = platform::InputKind::ButtonUp;
    return e;
  };
  using R = MouseTap::Release;
  {
    MouseTap tap(metrics);
    EXPECT_FALSE(tap.on_event(down(100, 100, 0)));
    EXPECT_EQ(tap.on_event(up(104, 100, 10)), (R{104, 100, false}));  // 4 px: a click
    EXPECT_FALSE(tap.on_event(down(300, 300, 2000)));
    EXPECT_EQ(tap.on_event(up(303, 304, 2010)), (R{303, 304, true}));  // 5 px: a drag
  }
  {
    MouseTap tap(metrics);
    (void)tap.on_event(down(10, 10, 0));
    EXPECT_EQ(tap.on_event(up(10, 10, 50)), (R{10, 10, false}));
    (void)tap.on_event(down(14, 14, 300));
    EXPECT_EQ(tap.on_event(up(14, 14, 350)), (R{14, 14, true}));  // within 500 ms and 4 px
    (void)tap.on_event(down(14, 14, 400));
    EXPECT_EQ(tap.on_event(up(14, 14, 450)), (R{14, 14, false}));  // a double does not pair again
  }
  {
    MouseTap tap(metrics);
    (void)tap.on_event(down(10, 10, 0));
    (void)tap.on_event(up(10, 10, 50));
    (void)tap.on_event(down(15, 10, 100));
    EXPECT_EQ(tap.on_event(up(15, 10, 150)), (R{15, 10, false}));  // one pixel past the limit
    (void)tap.on_event(down(15, 10, 700));
    EXPECT_EQ(tap.on_event(up(15, 10, 800)), (R{15, 10, false}));  // 650 ms: too slow
  }
  {
    MouseTap tap(metrics);
    EXPECT_FALSE(tap.on_event(down(0, 0, 0, true)));
    EXPECT_FALSE(tap.on_event(up(50, 50, 10, true)));  // injected: ignored
    platform::InputEvent right = up(0, 0, 20);
    right.native_code = 3;
    EXPECT_FALSE(tap.on_event(right));
  }
}

TEST(PickApplyKind, KindsAndRules) {
  auto req = [](std::string value, std::optional<std::string> kind) {
    PickApplyRequest r;
    r.original = "x";
    r.value = std::move(value);
    r.kind = std::move(kind);
    return r;
  };
  EXPECT_EQ(pick_apply_event_kind(req("", "describe")), "delete");
  EXPECT_EQ(pick_apply_event_kind(req("y", "describe")), "describe");
  EXPECT_EQ(pick_apply_event_kind(req("y", "Describe")), "candidate_pick");
  EXPECT_EQ(pick_apply_event_kind(req("y", "respeak")), "respeak");
  EXPECT_EQ(pick_apply_event_kind(req("y", std::nullopt)), "candidate_pick");
}

// ---- the service on a headless application -------------------------------------------------------

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::filesystem::path temp_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "pelzan-pick-XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

struct RecordedEvent {
  std::string kind;
  Json fields;
};

class PickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WindowInfo w;
    w.pid = 4242;
    w.instance = "gedit";
    w.class_name = "Gedit";
    editor = desk->add_window(w);
    desk->set_active(editor);

    UsageEvents ev;
    ev.record_dictation_event = [this](std::string_view kind, const Json& fields) {
      std::lock_guard l(mu);
      recorded.push_back({std::string(kind), fields});
    };
    ev.mark_pick_shown = [this] { pick_shown = true; };
    ev.is_pick_shown = [this] { return pick_shown.load(); };
    ev.take_pick_shown_ms = [this]() -> std::optional<std::uint64_t> {
      if (!pick_shown.exchange(false)) return std::nullopt;
      return 1234;
    };
    ev.arm_fallback_watch = [this](std::uint64_t ms) { armed = ms; };
    set_usage_events(ev);

    ClipboardDelivery::Options o;
    o.platform = desk;
    o.clock = clock;
    o.chord_sleep = [](core::Millis) {};
    delivery = std::make_shared<ClipboardDelivery>(o);
    PickService::Options po;
    po.delivery = delivery;
    po.clock = clock;
    po.sleep = [this](core::Millis d) {
      slept += d.count();
      clock->advance(d);
    };
    po.spawn = [](std::function<void()> job) { job(); };  // per-release work runs inline
    po.environment.add_memory_correction = [this](std::string_view wrong, std::string_view right) -> std::expected<void, std::string> {
      learned.emplace_back(std::string(wrong) + "->" + std::string(right));
      return {};
    };
    service = std::make_shared<PickService>(po);
    auto h = Harness::start([this](framework::Builder& b) { manage_pick_service(b, service); });
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
  }
  void TearDown() override {
    harness.reset();
    service.reset();
    delivery.reset();
    set_usage_events({});
    std::filesystem::remove_all(root);
  }

  framework::App app() { return harness->app(); }

  // Pastes the dictation into the editor and opens the post-insert pick for `word`.
  void insert_and_pick(const std::string& before, const std::string& word, const std::string& after) {
    ASSERT_TRUE(delivery->paste_text(before + word + after));
    PostInsertPickRequest r;
    r.inserted_text = before + word + after;
    r.word = word;
    r.before = before;
    r.after = after;
    r.raw = "raw";
    r.scene_id = "s";
    ASSERT_TRUE(service->open_after_insert(app(), r));
  }

  std::vector<RecordedEvent> events_of(const std::string& kind) {
    std::lock_guard l(mu);
    std::vector<RecordedEvent> out;
    for (auto& e : recorded)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  bool visible() {
    harness->flush();
    auto w = harness->window("pick");
    return w && w->visible;
  }

  std::filesystem::path root = temp_dir();
  EnvVar home{"HOME", (root / "home").string()};
  EnvVar xdg{"XDG_DATA_HOME", (root / "data").string()};
  std::shared_ptr<FakePlatform> desk = std::make_shared<FakePlatform>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<ClipboardDelivery> delivery;
  std::shared_ptr<PickService> service;
  std::unique_ptr<Harness> harness;
  platform::WindowId editor = 0;
  std::mutex mu;
  std::vector<RecordedEvent> recorded;
  std::atomic<bool> pick_shown{false};
  std::optional<std::uint64_t> armed;
  std::vector<std::string> learned;
  long slept = 0;
};

TEST_F(PickTest, OpenAfterInsertShowsThePayloadAtTheFixedPoint) {
  PostInsertPickRequest r;
  r.inserted_text = "a b";
  r.word = "  ";
  EXPECT_EQ(service->open_after_insert(app(), r).error(), "Empty trigger word");
  EXPECT_FALSE(harness->window("pick"));

  insert_and_pick("I like ", "red", " apples");
  auto pick = service->get_pick();
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->seq, 1u);
  EXPECT_EQ(pick->mode, "post_insert");
  EXPECT_EQ(pick->auto_dismiss_ms, 6500u);
  EXPECT_TRUE(pick->preset_candidates.empty());
  EXPECT_EQ(service->rect(), (PickRect{true, 700, 460, 204, 110}));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(service->watch_running());
  EXPECT_TRUE(pick_shown);
  auto lines = harness->events_named("pelzan-pick-open");
  ASSERT_EQ(lines.size(), 1u);
  auto w = harness->window("pick");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "pick.html");
  EXPECT_EQ(pelzan_get_pick_json(app()).substr(0, 20), R"({"selected":"red","b)");
}

TEST_F(PickTest, ResizeClampsAndDoesNothingBeforeOpenOrAfterFold) {
  service->resize(app(), 300, 100);
  EXPECT_FALSE(service->rect().open);
  insert_and_pick("", "word", "");
  service->resize(app(), 10, 10);
  EXPECT_EQ(service->rect(), (PickRect{true, 700, 460, 204, 54}));
  service->resize(app(), 1000, 1000);
  EXPECT_EQ(service->rect(), (PickRect{true, 700, 460, 444, 184}));
  service->close(app());
  const PickRect folded = service->rect();
  service->resize(app(), 300, 100);
  EXPECT_EQ(service->rect(), folded);
}

TEST_F(PickTest, FoldHidesAfter166msUnlessANewPickOpens) {
  insert_and_pick("", "one", "");
  service->close(app());
  EXPECT_EQ(harness->events_named("pelzan-pick-fold").size(), 1u);
  EXPECT_EQ(events_of("dismiss").size(), 1u);
  EXPECT_EQ(events_of("dismiss")[0].fields["fixMs"], 1234);
  clock->advance(100ms);
  insert_and_pick("", "two", "");  // within 166 ms
  clock->advance(100ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(visible());

  service->close(app());
  clock->advance(166ms);
  EXPECT_TRUE(pelzan::testsupport::wait_until_true([&] { return !visible(); }));

  // Closing with nothing open hides at once and sends no fold.
  harness->clear_event_log();
  service->close(app());
  EXPECT_TRUE(harness->events_named("pelzan-pick-fold").empty());
  EXPECT_FALSE(visible());
}

TEST_F(PickTest, ApplyAfterInsertReplacesTheWord) {
  insert_and_pick("I like ", "red", " apples");
  PickApplyRequest r;
  r.original = "red";
  r.value = "green";
  r.rank = 2;
  r.shown = 5;
  ASSERT_TRUE(service->apply(app(), r));
  EXPECT_EQ(desk->window_text(editor), "I like green apples");
  EXPECT_EQ(service->last_dictation()->text, "I like green apples");
  auto picks = events_of("candidate_pick");
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].fields, (Json{{"selectionChars", 3}, {"candidateRank", 2}, {"candidatesShown", 5},
                                   {"latencyMs", nullptr}, {"fixMs", 1234}}));
  EXPECT_EQ(armed, 1500u);
  EXPECT_EQ(learned, (std::vector<std::string>{"red->green"}));
  EXPECT_FALSE(service->rect().open);
  EXPECT_EQ(harness->events_named("pelzan-pick-applied").size(), 1u);
}

TEST_F(PickTest, AnEmptyValueReallyDeletesTheWord) {
  insert_and_pick("我喜欢", "红", "苹果");
  PickApplyRequest r;
  r.original = "红";
  r.value = "";
  r.rank = -1;
  ASSERT_TRUE(service->apply(app(), r));
  EXPECT_EQ(desk->window_text(editor), "我喜欢苹果");
  EXPECT_EQ(service->last_dictation()->text, "我喜欢苹果");
  auto dels = events_of("delete");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].fields["candidateRank"], nullptr);
  EXPECT_TRUE(learned.empty());
}

TEST_F(PickTest, NothingIsPastedWhenTheTargetIsNotInFront) {
  insert_and_pick("I like ", "red", " apples");
  platform::WindowInfo other;
  other.pid = 777;
  other.instance = "firefox";
  other.class_name = "Firefox";
  auto stranger = desk->add_window(other, "chat: ");
  desk->set_active(stranger);
  PickApplyRequest r;
  r.original = "red";
  r.value = "green";
  auto result = service->apply(app(), r);
  ASSERT_FALSE(result);
  EXPECT_EQ(desk->window_text(stranger), "chat: ");
  EXPECT_EQ(desk->clipboard().read_text().value(), "green");
  EXPECT_EQ(slept, 240 + 45);
  EXPECT_TRUE(events_of("candidate_pick").empty());
  clock->advance(1s);  // no restore takes the replacement away
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(desk->clipboard().read_text().value(), "green");
}

TEST_F(PickTest, KeepOpenForReceiptAndTheSecondApply) {
  insert_and_pick("", "red", "");
  PickApplyRequest r;
  r.original = "red";
  r.value = "blue";
  r.keep_open_for_receipt = true;
  ASSERT_TRUE(service->apply(app(), r));
  EXPECT_TRUE(service->rect().open);
  EXPECT_EQ(desk->window_text(editor), "blue");
  // A second apply finds no context: it folds and pastes over the current selection.
  r.original = "blue";
  r.value = "";
  desk->clear_actions();
  ASSERT_TRUE(service->apply(app(), r));
  EXPECT_FALSE(service->rect().open);
  EXPECT_EQ(desk->actions(), (std::vector<std::string>{"down Backspace", "up Backspace"}));
}

TEST_F(PickTest, SelectionCopyRestoresEveryFormatAndPrefersThePrimarySelection) {
  desk->set_window_text(editor, "pick the word here");
  platform::ClipboardSnapshot image;
  image.formats.push_back({"image/png", "image/png", 8, {1, 2, 3}});
  desk->user_offers(image);

  desk->select(editor, 9, 4);
  desk->clear_actions();
  EXPECT_EQ(service->capture_selection_text(), "word");
  EXPECT_TRUE(desk->actions().empty());  // read from the primary selection: no key sent
  EXPECT_EQ(desk->clipboard_contents(), image);

  desk->set_primary_text(std::nullopt);  // a selection the primary selection does not hold
  EXPECT_EQ(service->capture_selection_text(), "word");
  EXPECT_FALSE(desk->actions().empty());
  EXPECT_EQ(desk->clipboard_contents(), image);
}

TEST_F(PickTest, SelectionPickConditions) {
  insert_and_pick("I like ", "red", " apples");
  service->close(app());
  recorded.clear();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool opens;
  };
  auto select = [&](std::size_t start, std::size_t len) {
    desk->set_active(editor);
    desk->select(editor, start, len);
  };
  const std::vector<Case> cases = {
      {"a word of the dictation", [&] { select(7, 3); }, true},
      {"not in the dictation", [&] { desk->set_primary_text("bananas"); }, false},
      {"61 characters", [&] { desk->set_primary_text(std::string(61, 'a')); }, false},
      {"another application in front", [&] {
         select(7, 3);
         platform::WindowInfo o;
         o.pid = 777;
         o.class_name = "Other";
         desk->set_active(desk->add_window(o, "red"));
       }, false},
      {"a terminal in front", [&] {
         platform::WindowInfo t;
         t.pid = 4242;
         t.instance = "xterm";
         t.class_name = "XTerm";
         auto term = desk->add_window(t, "red");
         desk->set_active(term);
         desk->set_primary_text("red");
       }, false},
      {"after 20 minutes", [&] {
         select(7, 3);
         clock->advance(std::chrono::seconds(1201));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    service->show_selection(app(), 500, 300);
    EXPECT_EQ(service->get_pick().has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ(service->get_pick()->mode, "selection");
      EXPECT_EQ(service->get_pick()->before, "I like ");
      EXPECT_EQ(events_of("select").size(), 1u);
      service->close(app());
    }
  }
}

TEST_F(PickTest, OutsideClicksFoldAndGesturesOpenASelectionPick) {
  insert_and_pick("I like ", "red", " apples");
  ASSERT_TRUE(pick_app_handle());
  // Inside the window (700,460 204x110): nothing.
  desk->user_button(1, true, 710, 470);
  desk->user_button(1, false, 710, 470);
  EXPECT_TRUE(service->rect().open);
  // Injected clicks outside: nothing.
  auto synth = desk->synthesizers().create().value();
  ASSERT_TRUE(synth->move_pointer(100, 100));
  ASSERT_TRUE(synth->click_button(platform::MouseButton::Left));
  EXPECT_TRUE(service->rect().open);
  // A 4-pixel drag outside folds only.
  desk->user_button(1, true, 100, 100);
  desk->user_button(1, false, 104, 100);
  EXPECT_FALSE(service->rect().open);
  EXPECT_EQ(events_of("dismiss").size(), 1u);
  EXPECT_FALSE(service->get_pick());
  // A 5-pixel drag over a word of the dictation opens the selection pick.
  desk->select(editor, 7, 3);
  desk->advance_time(2000);
  desk->user_button(1, true, 100, 100);
  desk->user_button(1, false, 105, 100);
  ASSERT_TRUE(service->get_pick());
  EXPECT_EQ(service->get_pick()->selected, "red");
  EXPECT_EQ(harness->events_named("pelzan-pick-shown").size(), 1u);
}

}  // namespace
}  // namespace pelzan::delivery
