// The review card: opening, the focus hand-over, closing once whatever closes it, the panel
// hides and the clipboard notice, the commit, the draft copy, the cancel and the card target.
#include <thread>

#include "memory/learning.hpp"
#include "memory/memory.hpp"
#include "support.hpp"

namespace pelzan::dictation::testing {
namespace {

void set_session(std::uint64_t id, std::uint8_t phase, std::uint8_t outcome = 2) {
  auto g = draft_session_lock().lock();
  **g = DraftSession{};
  (*g)->id = id;
  (*g)->phase = phase;
  (*g)->superseded = false;
  (*g)->fallback_outcome = outcome;
}
DraftSession session_now() { return **draft_session_lock().lock(); }

class ReviewCardTest : public CardTest {
 protected:
  framework::HeadlessWindowState panel() { return *h_->window("float-panel"); }
  Json last_load() {
    auto loads = h_->events_named("pelzan-review-load");
    return loads.empty() ? Json() : Json::parse(loads.back().payload);
  }
};

TEST_F(ReviewCardTest, OpensWithoutFocusAndTakesItAfter496ms) {
  desk_->foreground = 777;
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  EXPECT_TRUE(card_open());
  EXPECT_EQ(count("pelzan-review-load"), 1u);
  EXPECT_EQ(last_load()["text"], "你好吗");
  EXPECT_TRUE(panel().visible);
  EXPECT_FALSE(panel().focused);
  EXPECT_EQ(card_target_pid(), 777u);
  EXPECT_TRUE(logged("[pelzan] review opened, 3 chars, target pid Some(777)"));
  EXPECT_EQ(json::to_text(*pelzan_get_review()), json::to_text(plain()));

  advance(488);
  EXPECT_FALSE(card_focus_taken());
  advance(16);
  ASSERT_TRUE(eventually([] { return card_focus_taken(); }));
  EXPECT_TRUE(logged("[pelzan] card never reported settling: taking focus now"));
  EXPECT_TRUE(eventually([&] { return panel().focused; }));
}

TEST_F(ReviewCardTest, FocusOncePerCardAndAgainAfterAFailure) {
  auto p = plain();
  ASSERT_TRUE(pelzan_show_review(app(), p));
  h_->backend().fail_next("float-panel", "set_focus", "no focus today");
  pelzan_card_focus(app(), std::nullopt);
  EXPECT_FALSE(card_focus_taken());
  EXPECT_TRUE(logged("[pelzan] card could not take focus: no focus today"));
  pelzan_card_focus(app(), std::nullopt);
  EXPECT_TRUE(card_focus_taken());
  review_log().clear();
  pelzan_card_focus(app(), std::nullopt);
  EXPECT_EQ(logged_count("[pelzan] card focus requested (page) 0ms after open"), 0) << "taken once only";
}

TEST_F(ReviewCardTest, PassiveRecoveryCardTakesFocusOnlyForItsSession) {
  set_session(5, kPhaseIdle);
  auto p = plain();
  p.direct_session = 5;
  p.passive_recovery = true;
  ASSERT_TRUE(pelzan_show_review(app(), p));
  EXPECT_EQ(last_load()["insertOnly"], true);
  EXPECT_EQ(last_load()["copyOnConfirm"], true);  // the session's outcome is notInserted
  advance(600);
  EXPECT_FALSE(card_focus_taken());
  pelzan_card_focus(app(), std::nullopt);
  pelzan_card_focus(app(), 4);
  EXPECT_FALSE(card_focus_taken());
  pelzan_card_focus(app(), 5);
  EXPECT_TRUE(card_focus_taken());
}

TEST_F(ReviewCardTest, DraftCardsFollowTheirSession) {
  // Settled as uncertain: a warning; already open for the session: nothing new.
  set_session(8, kPhaseCopied);
  auto p = plain();
  p.direct_session = 8;
  ASSERT_TRUE(pelzan_show_review(app(), p));
  EXPECT_EQ(last_load()["deliveryWarning"], "uncertain");
  EXPECT_FALSE(card_target_pid().has_value());
  ASSERT_TRUE(pelzan_show_review(app(), p));
  EXPECT_EQ(count("pelzan-review-load"), 1u);
  // A stale session is refused.
  auto old = plain();
  old.direct_session = 7;
  auto refused = pelzan_show_review(app(), old);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Draft session was superseded");
  // No outcome yet (target captured): opened unchanged.
  pelzan_cancel(app(), 8);
  set_session(9, kPhaseCaptured);
  auto q = plain();
  q.direct_session = 9;
  ASSERT_TRUE(pelzan_show_review(app(), q));
  EXPECT_FALSE(last_load().contains("deliveryWarning"));
  EXPECT_EQ(last_load()["copyOnConfirm"], false);
}

TEST_F(ReviewCardTest, MissingPanelLeavesTheOpenCard) {
  ASSERT_TRUE(pelzan_show_review(app(), plain("first")));
  ASSERT_TRUE(h_->app().get_window("float-panel")->destroy());
  auto r = pelzan_show_review(app(), plain("second"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Float panel window not found");
  EXPECT_TRUE(card_open());
  EXPECT_EQ(pelzan_get_review()->text, "first");
}

TEST_F(ReviewCardTest, FailedOpeningCleansUp) {
  h_->backend().fail_next("float-panel", "show_without_focus", "no display");
  auto r = pelzan_show_review(app(), plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to show float panel: no display");
  EXPECT_FALSE(card_open());
  EXPECT_FALSE(pelzan_get_review());
  EXPECT_EQ(count("pelzan-review-close"), 1u);
}

TEST_F(ReviewCardTest, RacingClosePathsCloseOnce) {
  for (int round = 0; round < 60; ++round) {
    set_session(100 + round, kPhaseIdle);
    auto p = plain();
    p.direct_session = 100 + round;
    p.copy_on_confirm = true;
    ASSERT_TRUE(pelzan_show_review(app(), p));
    h_->clear_event_log();
    std::atomic<int> closed{0};
    std::vector<std::thread> racers;
    racers.emplace_back([&] { close_review_card_on_hide(app()); });
    racers.emplace_back([&] { closed += take_session_card(app(), 100 + round).was_open; });
    racers.emplace_back([&] { closed += take_session_card(app(), 100 + round).was_open; });
    racers.emplace_back([&] {
      closed += close_card_with_outcome(app(), kNoOutcome, panel_generation(), card_generation(), 100 + round).was_open;
    });
    racers.emplace_back([&] { put_away_confirm_card(app()); });
    for (auto& t : racers) t.join();
    h_->flush();
    EXPECT_EQ(count("pelzan-review-close"), 1u) << "round " << round;
    EXPECT_LE(closed.load(), 1);
    EXPECT_FALSE(card_open());
    EXPECT_TRUE(draft_session_superseded(100 + round));
  }
}

TEST_F(ReviewCardTest, PanelHidesAfterAClosedCardUnlessShownAgain) {
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  pelzan_cancel(app(), std::nullopt);
  EXPECT_TRUE(logged("[pelzan] card cancelled: nothing pasted, no return"));
  advance(248);
  EXPECT_TRUE(desk_->get(&FakeDesk::hides).empty());
  advance(16);
  ASSERT_TRUE(eventually([&] { return desk_->get(&FakeDesk::hides).size() == 1; }));
  EXPECT_EQ(desk_->get(&FakeDesk::hides)[0], "review-closed");

  // Shown again in between: left alone.
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  close_review_card_on_hide(app());
  (void)raise_panel_generation();
  advance(400);
  EXPECT_EQ(desk_->get(&FakeDesk::hides).size(), 1u);

  // A new dictation puts the card away without the delayed hide.
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  h_->clear_event_log();
  put_away_confirm_card(app());
  EXPECT_EQ(count("pelzan-review-close"), 1u);
  EXPECT_TRUE(logged("[pelzan] new dictation: the open confirm card is put away"));
  advance(400);
  EXPECT_EQ(desk_->get(&FakeDesk::hides).size(), 1u);
}

TEST_F(ReviewCardTest, ClipboardNoticeTimings) {
  struct Case {
    std::uint8_t outcome;
    bool explained;
    const char* word;  // nullptr: no event
    int stay_ms;
  } cases[] = {{2, false, "notInserted", 1200}, {3, false, "uncertain", 3500}, {0, false, "uncertain", 1200},
               {2, true, nullptr, 4000}};
  for (const auto& c : cases) {
    h_->clear_event_log();
    const auto before = desk_->get(&FakeDesk::hides).size();
    announce_clipboard_copy(app(), c.outcome, panel_generation(), c.explained);
    ASSERT_TRUE(eventually([&] { return clock().waiters() > 0 || panel().visible; }));
    if (c.word) {
      ASSERT_EQ(count("pelzan-clipboard-copied"), 1u);
      EXPECT_EQ(h_->events_named("pelzan-clipboard-copied")[0].payload, std::string("\"") + c.word + "\"");
    } else {
      EXPECT_EQ(count("pelzan-clipboard-copied"), 0u);
    }
    EXPECT_TRUE(eventually([&] { return panel().visible; }));
    advance(c.stay_ms - 16);
    EXPECT_EQ(desk_->get(&FakeDesk::hides).size(), before) << c.stay_ms;
    advance(24);
    ASSERT_TRUE(eventually([&] { return desk_->get(&FakeDesk::hides).size() == before + 1; })) << c.stay_ms;
    EXPECT_EQ(desk_->get(&FakeDesk::hides).back(), "clipboard-copied");
  }
}

// ---- the commit ----

class CommitTest : public ReviewCardTest {
 protected:
  // Runs a commit on a thread; virtual time moves while it waits its 250 ms.
  std::expected<void, std::string> commit(const std::string& text, std::optional<bool> send = std::nullopt,
                                          std::optional<std::uint64_t> direct = std::nullopt,
                                          std::optional<Json> name = std::nullopt) {
    std::expected<void, std::string> result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = pelzan_commit(app(), text, send, direct, name);
      done = true;
    });
    while (!done) {
      if (clock().waiters() > 0) clock().advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    return result;
  }
  std::vector<Json> dictation_events() {
    std::vector<Json> out;
    if (!fs::exists(events_file())) return out;
    for (auto& e : read_lines(events_file()))
      if (e["kind"] == "dictation") out.push_back(e);
    return out;
  }
};

TEST_F(CommitTest, PlainCommitPastesAndLogsOneEvent) {
  write_settings(R"({"classifyMemory": true, "cardEnterSends": true})");
  desk_->foreground = 31;
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  ASSERT_TRUE(commit("我们明天早上九点开会吧", true));
  EXPECT_EQ(desk_->get(&FakeDesk::pastes), std::vector<std::string>{"我们明天早上九点开会吧"});
  EXPECT_TRUE(logged("[pelzan] commit: return wanted=true (send=true, insert_only=false, enter_sends=true, target=known)"));
  EXPECT_TRUE(logged("[pelzan] return after paste: skipped (unsupported_platform)"));
  auto events = dictation_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["via"], "review");
  EXPECT_EQ(events[0]["selectionChars"], 11);
  EXPECT_FALSE(card_open());
  EXPECT_TRUE(fallback_watch_active());
  EXPECT_TRUE(eventually([&] { return desk_->get(&FakeDesk::classified).size() == 1; }));
}

TEST_F(CommitTest, ClassificationStartsAboveSevenCharacters) {
  write_settings(R"({"classifyMemory": true})");
  EXPECT_FALSE(spawn_memory_classification(app(), "  1234567  "));
  EXPECT_TRUE(spawn_memory_classification(app(), "12345678"));
  write_settings(R"({"classifyMemory": false})");
  EXPECT_FALSE(spawn_memory_classification(app(), "12345678"));
}

TEST_F(CommitTest, ClassificationTable) {
  // A session card: a commit without its session, or with another, is "uncertain".
  set_session(8, kPhaseIdle);
  auto p = plain();
  p.direct_session = 8;
  ASSERT_TRUE(pelzan_show_review(app(), p));
  for (std::optional<std::uint64_t> s : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{7}}) {
    auto r = commit("text", false, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "uncertain");
  }
  EXPECT_TRUE(card_open());
  pelzan_cancel(app(), 8);

  // No card: a session commit is "uncertain", a plain one is ignored with the warning.
  auto r = commit("text", false, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "uncertain");
  ASSERT_TRUE(commit("text"));
  EXPECT_TRUE(logged("[pelzan] commit for a card that is no longer open: ignored (nothing pasted, no return)"));
  EXPECT_TRUE(desk_->get(&FakeDesk::pastes).empty());

  // Only white space: the card closes, nothing is pasted.
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  ASSERT_TRUE(commit(" \n "));
  EXPECT_FALSE(card_open());
  EXPECT_TRUE(desk_->get(&FakeDesk::pastes).empty());

  // A failed paste: its text; the card stays closed.
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  desk_->paste_error = "Failed to click paste key: gone";
  write_settings(R"({"cardEnterSends": true})");
  r = commit("text", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to click paste key: gone");
  EXPECT_TRUE(logged("[pelzan] return after paste: skipped (paste_failed)"));
  EXPECT_FALSE(card_open());
  EXPECT_TRUE(dictation_events().empty());
}

TEST_F(CommitTest, DraftCommitCopiesAndAnnounces) {
  set_session(12, kPhaseIdle);
  auto p = plain();
  p.direct_session = 12;
  ASSERT_TRUE(pelzan_show_review(app(), p));
  ASSERT_TRUE(commit("最终文本", false, 12));
  EXPECT_EQ(desk_->get(&FakeDesk::clipboard_writes), std::vector<std::string>{"最终文本"});
  EXPECT_EQ(session_now().phase, kPhaseCopied);
  EXPECT_TRUE(session_now().superseded);
  EXPECT_FALSE(card_open());
  h_->flush();
  EXPECT_EQ(h_->events_named("pelzan-clipboard-copied").at(0).payload, "\"notInserted\"");
}

TEST_F(CommitTest, ADraftCommitWithANameCorrectionLeavesItsNameContextInTheMemory) {
  memory::reset_memory_store_for_tests();
  auto ports = review_ports();
  ports.is_term_candidate = [](std::string_view t) { return memory::is_term_candidate(t); };
  ports.remember_confirmed_name = [](const framework::App& a, const NameContextHint& n) {
    return memory::learn_confirmed_name(a, n);
  };
  install_review_ports(ports);
  set_session(16, kPhaseIdle);
  auto p = plain("我和李思聊过");
  p.direct_session = 16;
  p.jev_managed = true;
  p.approved_lexical = *json::parse_text(R"({"slots":[{"id":"s1","heard":"李思","nameAnchor":"0123456789abcdef"}]})");
  ASSERT_TRUE(pelzan_show_review(app(), p));
  ASSERT_TRUE(commit("我和李斯聊过", false, 16, Json{{"slotId", "s1"}, {"right", "李斯"}, {"start", 2}}));
  const auto items = memory::with_memory_store([](memory::MemoryStoreAccess& a) { return a.store().items; });
  memory::reset_memory_store_for_tests();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "李斯");
  EXPECT_EQ(items[0].status, "approved");
  ASSERT_TRUE(items[0].name_contexts);
  EXPECT_EQ(*items[0].name_contexts, (std::vector<memory::NameContext>{{"李思", "0123456789abcdef"}}));
}

TEST_F(CommitTest, FailedDraftCommitKeepsTheCardWithItsWarning) {
  set_session(14, kPhaseIdle);
  auto p = plain();
  p.direct_session = 14;
  p.segments = std::vector<json::Node>{};
  ASSERT_TRUE(pelzan_show_review(app(), p));  // opens with copyOnConfirm
  desk_->clipboard_error = "Clipboard busy";
  auto r = commit("edited", false, 14);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Clipboard unavailable");
  EXPECT_TRUE(card_open());
  auto pending = pelzan_get_review();
  EXPECT_EQ(pending->text, "edited");
  EXPECT_EQ(pending->delivery_warning, "Clipboard unavailable");
  EXPECT_FALSE(pending->segments);
  desk_->clipboard_error.reset();
  r = commit("edited", false, 14);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Clipboard unavailable");
  EXPECT_TRUE(desk_->get(&FakeDesk::clipboard_writes).empty());
}

TEST(NameCorrection, Table) {
  // The memory store's gate decides which names are terms.
  ReviewPorts gate;
  gate.is_term_candidate = [](std::string_view t) { return memory::is_term_candidate(t); };
  install_review_ports(gate);
  struct Reset {
    ~Reset() { install_review_ports({}); }
  } reset;
  ReviewPayload card;
  card.jev_managed = true;
  card.direct_session = 3;
  card.raw = "我和李思聊过";
  card.approved_lexical = *json::parse_text(
      R"({"slots":[{"id":"s1","heard":"李思","nameAnchor":"0123456789abcdef"},{"id":"s2","heard":"x","nameAnchor":null}]})");
  const std::string text = "我和李斯聊过";
  auto nc = [](Json j) { return parse_name_correction(j); };
  const Json good = {{"slotId", "s1"}, {"right", "李斯"}, {"start", 2}};
  auto entry = confirmed_name_correction(card, text, nc(good));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (NameContextHint{"李思", "李斯", "0123456789abcdef"}));

  EXPECT_FALSE(confirmed_name_correction(card, text, nc({{"slotId", "s1"}, {"right", "李斯"}, {"start", 1}})));
  EXPECT_FALSE(confirmed_name_correction(card, text, nc({{"slotId", "s1"}, {"right", "李斯"}, {"start", "2"}})));
  EXPECT_FALSE(confirmed_name_correction(card, text, nc({{"slotId", "s2"}, {"right", "李斯"}, {"start", 2}})));
  EXPECT_FALSE(confirmed_name_correction(card, text, nc({{"slotId", "s1"}, {"right", "李斯"}, {"start", 99}})));
  EXPECT_FALSE(name_context_hint("李思", "李斯", "0123456789abcde"));
  EXPECT_FALSE(name_context_hint("李思", "李斯", "0123456789ABCDEF"));
  EXPECT_FALSE(name_context_hint("李思", "李思", "0123456789abcdef"));
  EXPECT_FALSE(name_context_hint("李思", "李斯", "0123456789abcdef0"));
  EXPECT_FALSE(name_context_hint("三块", "李斯", "0123456789abcdef")) << "an amount is no term";
  EXPECT_FALSE(name_context_hint("李思", "2号", "0123456789abcdef")) << "a digit is no term";
  EXPECT_TRUE(name_context_hint("李思", "张三", "0123456789abcdef")) << "a numeral inside a name is";
  // Offsets count UTF-16 code units: a character outside the BMP counts two.
  card.raw = "😀李思";
  EXPECT_TRUE(confirmed_name_correction(card, "😀李斯", nc({{"slotId", "s1"}, {"right", "李斯"}, {"start", 2}})));
  card.delivery_warning = "uncertain";
  EXPECT_FALSE(confirmed_name_correction(card, "😀李斯", nc({{"slotId", "s1"}, {"right", "李斯"}, {"start", 2}})));
}

// ---- copy draft and cancel ----

class CopyDraftTest : public ReviewCardTest {};

TEST_F(CopyDraftTest, WayAFallbackOfASessionWithoutCard) {
  // Dispatched with an uncertain outcome: only the same text is eligible.
  {
    auto g = draft_session_lock().lock();
    **g = DraftSession{};
    (*g)->id = 50;
    (*g)->phase = kPhaseDispatched;
    (*g)->fallback_outcome = 3;
    (*g)->phase_data = draft_digest("sent text");
  }
  auto r = pelzan_copy_draft(app(), "other text", 50, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Draft is not eligible for clipboard fallback");
  ASSERT_TRUE(pelzan_copy_draft(app(), "sent text", 50, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(session_now().phase, kPhaseCopied);
  h_->flush();
  EXPECT_EQ(h_->events_named("pelzan-clipboard-copied").at(0).payload, "\"uncertain\"");
  r = pelzan_copy_draft(app(), "sent text", 50, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Draft is not eligible for clipboard fallback");

  // Captured: only with the warning "uncertain" and the flag byte 0.
  set_session(51, kPhaseCaptured);
  r = pelzan_copy_draft(app(), "draft", 51, std::string("notInserted"), std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Draft is not eligible for clipboard fallback");
  ASSERT_TRUE(pelzan_copy_draft(app(), "draft", 51, std::string("uncertain"), std::nullopt, true));

  // Idle with a card open: superseded.
  set_session(52, kPhaseIdle);
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  r = pelzan_copy_draft(app(), "draft", 52, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Draft session was superseded");

  // Text checks come first: blank, then NUL.
  r = pelzan_copy_draft(app(), " \n", 52, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(r.error(), "Invalid draft");
}

TEST_F(CopyDraftTest, WayBCopyOfTheOpenCardAndWayCPlainCopy) {
  auto r = pelzan_copy_draft(app(), "draft", std::nullopt, std::nullopt, 60, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Draft session was superseded") << "no card of that session";

  set_session(60, kPhaseIdle);
  auto p = plain();
  p.direct_session = 60;
  p.delivery_warning = "uncertain";
  ASSERT_TRUE(pelzan_show_review(app(), p));
  ASSERT_TRUE(pelzan_copy_draft(app(), "card text", std::nullopt, std::string("uncertain"), 60, std::nullopt));
  EXPECT_TRUE(card_open()) << "the card stays until the user closes it";
  EXPECT_EQ(desk_->get(&FakeDesk::clipboard_writes).back(), "card text");

  ASSERT_TRUE(pelzan_copy_draft(app(), "plain", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(desk_->get(&FakeDesk::clipboard_writes).back(), "plain");
  r = pelzan_copy_draft(app(), std::string("a\0b", 3), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(r.error(), "Invalid draft");
  state_->clipboard_lock->set_poisoned(true);
  r = pelzan_copy_draft(app(), "plain", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(r.error(), "Clipboard unavailable");
}

TEST_F(CopyDraftTest, CancelMatchesTheCardsSession) {
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  pelzan_cancel(app(), 5);
  EXPECT_TRUE(card_open()) << "a plain card is not cancelled for a session";
  pelzan_cancel(app(), std::nullopt);
  EXPECT_FALSE(card_open());
}

// ---- card target ----

TEST_F(ReviewCardTest, CardTargetTable) {
  auto rewrite = CardTarget{CardTarget::Kind::Rewrite, "选中"};
  pelzan_card_target(rewrite);
  EXPECT_FALSE(pelzan_card_dictation_target()) << "no card";
  EXPECT_FALSE(stored_card_target());

  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  EXPECT_EQ(pelzan_card_dictation_target(), CardTarget{}) << "insert until the page reports";
  pelzan_card_target(rewrite);
  EXPECT_EQ(pelzan_card_dictation_target(), rewrite);
  pelzan_card_focus(app(), std::nullopt);
  EXPECT_EQ(pelzan_card_dictation_target(), rewrite);

  // A new card forgets the old card's target.
  ASSERT_TRUE(pelzan_show_review(app(), plain()));
  EXPECT_EQ(json::to_text(pelzan_card_dictation_target()), R"({"kind":"insert"})");

  // A passive-recovery card that has not taken the focus is no dictation target.
  set_session(70, kPhaseIdle);
  auto p = plain();
  p.direct_session = 70;
  p.passive_recovery = true;
  ASSERT_TRUE(pelzan_show_review(app(), p));
  EXPECT_FALSE(pelzan_card_dictation_target());

  // The JSON forms.
  EXPECT_EQ(json::to_text(rewrite), R"({"kind":"rewrite","selection":"选中"})");
  EXPECT_TRUE(json::from_text<CardTarget>(R"({"kind":"other","x":1})"));
  EXPECT_FALSE(json::from_text<CardTarget>(R"({"kind":"rewrite"})"));
  EXPECT_FALSE(json::from_text<CardTarget>(R"({"kind":"Insert"})"));
}

TEST(ReviewPayloadJson, RequiredKeysAndOrder) {
  auto p = json::from_text<ReviewPayload>(
      R"({"speechSecs": 2, "sceneId": "s", "raw": "r", "text": "t", "directSession": 4, "unknown": 1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_text(*p),
            R"({"jevManaged":false,"copyOnConfirm":false,"passiveRecovery":false,"directSession":4,"text":"t","raw":"r","sceneId":"s","speechSecs":2.0,"insertOnly":false})");
  EXPECT_FALSE(json::from_text<ReviewPayload>(R"({"text": "t", "raw": "r", "sceneId": "s"})"));
  EXPECT_FALSE(json::from_text<ReviewPayload>(R"({"text": "t", "text": "u", "raw": "r", "sceneId": "s", "speechSecs": 1})"));
  EXPECT_FALSE(json::from_text<ReviewPayload>(R"({"text": "t", "raw": "r", "sceneId": "s", "speechSecs": 1, "blanksProduced": -1})"));
}

}  // namespace
}  // namespace pelzan::dictation::testing
