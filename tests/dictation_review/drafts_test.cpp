// The draft-session record: the begin rule, the id bounds, the direct-insertion answers that
// come out of the one record, and the lock order under concurrent capture, insert and copy.
#include <thread>

#include "support.hpp"

namespace pelzan::dictation::testing {
namespace {

constexpr std::uint64_t kMax = (std::uint64_t{1} << 53) - 1;

DraftSession current() { return **draft_session_lock().lock(); }
void set_current(std::uint64_t id, std::uint8_t phase, bool superseded = false, std::uint8_t outcome = 2) {
  auto g = draft_session_lock().lock();
  (*g)->id = id;
  (*g)->phase = phase;
  (*g)->superseded = superseded;
  (*g)->fallback_outcome = outcome;
}

class DraftsTest : public ReviewTest {};

struct BeginCase {
  const char* name;
  std::uint64_t start_id;
  std::uint8_t start_phase;
  bool start_superseded;
  std::uint64_t id;
  std::uint64_t want_id;
  std::uint8_t want_phase;
  bool want_superseded;
};

TEST_F(DraftsTest, BeginRuleTable) {
  const BeginCase cases[] = {
      {"id 0 ignored", 0, kPhaseIdle, false, 0, 0, kPhaseIdle, false},
      {"2^53 ignored", 0, kPhaseIdle, false, kMax + 1, 0, kPhaseIdle, false},
      {"2^53-1 accepted", 0, kPhaseIdle, false, kMax, kMax, kPhaseIdle, false},
      {"same id while dispatched stays", 100, kPhaseDispatched, false, 100, 100, kPhaseDispatched, false},
      {"lower id ignored", 100, kPhaseDispatched, false, 99, 100, kPhaseDispatched, false},
      {"higher id re-begins and clears superseded", 100, kPhaseDispatched, true, 101, 101, kPhaseIdle, false},
      {"same id while captured restarts", 100, kPhaseCaptured, false, 100, 100, kPhaseIdle, false},
      {"same id while capturing restarts", 100, kPhaseCapturing, true, 100, 100, kPhaseIdle, true},
      {"same id after a copy stays", 100, kPhaseCopied, false, 100, 100, kPhaseCopied, false},
  };
  for (const auto& c : cases) {
    set_current(c.start_id, c.start_phase, c.start_superseded, 3);
    reopen_draft_session(c.id);
    const DraftSession s = current();
    EXPECT_EQ(s.id, c.want_id) << c.name;
    EXPECT_EQ(s.phase, c.want_phase) << c.name;
    EXPECT_EQ(s.superseded, c.want_superseded) << c.name;
    if (c.want_phase == kPhaseIdle && c.start_phase != kPhaseIdle) {
      EXPECT_EQ(s.fallback_outcome, 2) << c.name;
    }
  }
}

TEST_F(DraftsTest, CloseSupersedesAndPoisonCountsAsSuperseded) {
  set_current(100, kPhaseSettled);
  close_draft_session(100);
  EXPECT_EQ(current().phase, kPhaseSettled);
  EXPECT_TRUE(current().superseded);
  EXPECT_TRUE(draft_session_superseded(100));
  EXPECT_TRUE(draft_session_superseded(99));
  EXPECT_FALSE(draft_session_superseded(101));

  draft_session_lock().set_poisoned(true);
  EXPECT_TRUE(draft_session_superseded(101));
  EXPECT_TRUE(draft_session_superseded(kMax));
  EXPECT_EQ(draft_session_outcome(101), DeliveryOutcome::Uncertain);
  EXPECT_EQ(pelzan_direct_capture(500, std::nullopt, std::nullopt), "unavailable");
}

TEST_F(DraftsTest, DirectInsertionAnswersComeFromTheRecord) {
  // From the start state.
  EXPECT_EQ(pelzan_direct_insert(0, "x"), "notInserted");
  EXPECT_EQ(pelzan_direct_capture(0, std::nullopt, std::nullopt), "unavailable");
  EXPECT_EQ(current().id, 0u);
  EXPECT_EQ(pelzan_direct_capture(kMax + 1, std::nullopt, std::nullopt), "unavailable");
  EXPECT_EQ(current().id, 0u);

  // A fresh capture: made current, the platform reason logged, back to idle.
  EXPECT_EQ(pelzan_direct_capture(10, std::nullopt, true), "unavailable");
  EXPECT_EQ(current().id, 10u);
  EXPECT_EQ(current().phase, kPhaseIdle);
  EXPECT_TRUE(logged("[pelzan-direct] capture reason=unsupported_platform"));
  // The same id again: not newer, the step does not run.
  review_log().clear();
  EXPECT_EQ(pelzan_direct_capture(10, std::nullopt, std::nullopt), "unavailable");
  EXPECT_FALSE(logged("[pelzan-direct] capture reason=unsupported_platform"));

  EXPECT_EQ(pelzan_direct_insert(9, "x"), "uncertain");
  EXPECT_EQ(pelzan_direct_insert(11, "x"), "notInserted");
  EXPECT_EQ(pelzan_direct_insert(10, "x"), "notInserted");

  // An insertion while the capture still runs abandons it.
  set_current(12, kPhaseCapturing);
  EXPECT_EQ(direct_session_dispatch(12), DeliveryOutcome::NotInserted);
  EXPECT_EQ(current().phase, kPhaseIdle);

  // After a copy the text may be anywhere.
  set_current(13, kPhaseCopied);
  EXPECT_EQ(pelzan_direct_insert(13, "x"), "uncertain");
  EXPECT_EQ(draft_session_outcome(13), DeliveryOutcome::Uncertain);

  // Settled and dispatched sessions answer from what the record keeps.
  set_current(14, kPhaseSettled, false, 0);
  EXPECT_EQ(draft_session_outcome(14), DeliveryOutcome::Inserted);
  set_current(15, kPhaseDispatched);
  EXPECT_EQ(draft_session_outcome(15), DeliveryOutcome::Dispatched);
  set_current(16, kPhaseCaptured);
  EXPECT_EQ(draft_session_outcome(16), std::nullopt);

  // A cancel of the current idle session: an insertion still answers notInserted.
  set_current(20, kPhaseIdle);
  pelzan_direct_cancel(20);
  EXPECT_TRUE(current().superseded);
  EXPECT_EQ(pelzan_direct_insert(20, "x"), "notInserted");
  // A cancel of an older id changes nothing; of a newer one registers it, and capture refuses it.
  pelzan_direct_cancel(19);
  EXPECT_EQ(current().id, 20u);
  pelzan_direct_cancel(30);
  EXPECT_EQ(current().id, 30u);
  EXPECT_TRUE(current().superseded);
  EXPECT_EQ(pelzan_direct_capture(30, std::nullopt, std::nullopt), "unavailable");
}

TEST_F(DraftsTest, DictationCancelEndsTheCurrentSession) {
  set_current(40, kPhaseCapturing);
  request_dictation_cancel();
  EXPECT_EQ(current().phase, kPhaseIdle);
  EXPECT_TRUE(current().superseded);
  set_current(41, kPhaseCopied);
  request_dictation_cancel();
  EXPECT_EQ(current().phase, kPhaseCopied);
  EXPECT_TRUE(current().superseded);
}

TEST(DraftText, TrimAndCount) {
  EXPECT_EQ(trim_white("  \n\t a b \u3000"), "a b");
  EXPECT_EQ(trim_white(" \u00a0\n"), "");
  EXPECT_FALSE(usable_draft_text(" \n "));
  EXPECT_FALSE(usable_draft_text(std::string("a\0b", 3)));
  EXPECT_TRUE(usable_draft_text(" 好 "));
  EXPECT_EQ(count_scalars("你好吗"), 3u);
  EXPECT_EQ(count_scalars("a😀"), 2u);
}

class DraftLockOrderTest : public CardTest {};

// Captures, insertions, the fallback copies and cancels race; every lock is taken in its order,
// so all of them end.
TEST_F(DraftLockOrderTest, ConcurrentCaptureInsertAndCopyEnd) {
  std::atomic<std::uint64_t> next{1};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  auto a = app();
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const std::uint64_t id = next.fetch_add(1);
        switch ((t + i) % 5) {
          case 0:
            (void)pelzan_direct_capture(id, std::nullopt, std::nullopt);
            break;
          case 1:
            (void)direct_session_dispatch(id - 1);
            break;
          case 2:
            (void)session_clipboard_fallback(a, id - 1, "draft", DeliveryOutcome::NotInserted, panel_generation());
            break;
          case 3: {
            auto held = state_->clipboard_lock->lock();  // a paste holding the clipboard lock
            (void)draft_session_outcome(id);
            break;
          }
          case 4:
            request_dictation_cancel();
            (void)copy_draft_to_clipboard("plain");
            break;
        }
      }
      done.fetch_add(1);
    });
  }
  EXPECT_TRUE(eventually([&] { return done.load() == 6; })) << "a draft operation deadlocked";
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace pelzan::dictation::testing
