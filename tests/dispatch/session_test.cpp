// The dispatch layer's session values: the polish-stream counters and their rules, the
// onboarding practice flag and the history audio ticket, through their commands.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace pelzan::dispatch::testing {
namespace {

TEST_F(DispatchTest, PolishStreamCancelOnlyEverRaisesTheMark) {
  start();
  const auto cancel = [&](Json upto) { return invoke("pelzan_polish_stream_cancel", {{"upto", upto}}); };
  EXPECT_EQ(cancel(0).json, "null");
  EXPECT_EQ(session::polish_cancel_mark(), 0u);
  EXPECT_EQ(cancel(9).json, "null");
  EXPECT_EQ(cancel(5).json, "null");
  EXPECT_EQ(session::polish_cancel_mark(), 9u);
  EXPECT_FALSE(cancel(-1).ok);
  EXPECT_FALSE(cancel(1.5).ok);
  EXPECT_FALSE(invoke("pelzan_polish_stream_cancel").ok);
  EXPECT_EQ(cancel(18446744073709551615ull).json, "null");
  EXPECT_EQ(session::polish_cancel_mark(), 18446744073709551615ull);
}

TEST(PolishSessions, ACancelledSessionStopsWhileALaterOneStreams) {
  session::reset_session_values_for_tests();
  session::begin_polish_session(7);
  EXPECT_TRUE(session::polish_delta_deliverable(7));
  session::raise_polish_cancel_mark(7);
  EXPECT_TRUE(session::polish_session_cancelled(7));
  EXPECT_FALSE(session::polish_delta_deliverable(7));

  session::begin_polish_session(8);
  EXPECT_FALSE(session::polish_session_cancelled(8));
  EXPECT_TRUE(session::polish_delta_deliverable(8));
  EXPECT_FALSE(session::polish_delta_deliverable(7));  // an older session's pieces are dropped

  // Without a session number: never cancelled, never streamed, nothing moved.
  session::begin_polish_session(0);
  EXPECT_EQ(session::polish_sequence(), 8u);
  EXPECT_FALSE(session::polish_session_cancelled(0));
  EXPECT_FALSE(session::polish_delta_deliverable(0));
}

TEST(PolishSessions, AFrontEndThatNumbersAgainFromBelowStartsWithAClearMark) {
  session::reset_session_values_for_tests();
  session::begin_polish_session(12);
  session::raise_polish_cancel_mark(12);
  session::begin_polish_session(3);
  EXPECT_EQ(session::polish_cancel_mark(), 0u);
  EXPECT_TRUE(session::polish_delta_deliverable(3));

  // A cancel in advance covers later sessions up to it.
  session::raise_polish_cancel_mark(5);
  session::begin_polish_session(4);
  EXPECT_TRUE(session::polish_session_cancelled(4));
  session::begin_polish_session(6);
  EXPECT_TRUE(session::polish_delta_deliverable(6));
}

TEST_F(DispatchTest, OnboardingPracticeFlagFollowsTheFrontEnd) {
  start();
  EXPECT_EQ(invoke("set_onboarding_practice", {{"active", true}}).json, "null");
  EXPECT_TRUE(session::onboarding_practice_active());
  EXPECT_FALSE(invoke("set_onboarding_practice", {{"active", "no"}}).ok);
  EXPECT_TRUE(session::onboarding_practice_active());  // a failed read stores nothing
  EXPECT_EQ(invoke("set_onboarding_practice", {{"active", false}}).json, "null");
  EXPECT_FALSE(session::onboarding_practice_active());
}

TEST_F(DispatchTest, HistoryAudioTicketReadsTheTapsLastTicketWithoutTakingIt) {
  start();
  EXPECT_EQ(invoke("history_audio_ticket").json, "null");  // no capture side installed
  std::atomic<std::uint64_t> last{0};
  session::set_history_ticket_reader([&] { return last.load(); });
  EXPECT_EQ(invoke("history_audio_ticket").json, "null");
  last = 4;
  EXPECT_EQ(invoke("history_audio_ticket").json, "4");
  EXPECT_EQ(invoke("history_audio_ticket").json, "4");
  session::set_history_ticket_reader({});
}

}  // namespace
}  // namespace pelzan::dispatch::testing
