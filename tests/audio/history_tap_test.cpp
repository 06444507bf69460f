// The history audio tap (16-bit conversion, the 600 s cap, tickets, at most three pending, the
// 300 s expiry in virtual time) and the live-audio router.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/history_tap.hpp"
#include "audio/stream_router.hpp"

namespace pelzan::audio {
namespace {

using namespace std::chrono_literals;

TEST(HistoryTapConversion, ClampsScalesAndRoundsHalvesAwayFromZero) {
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {0.5f, 16384},  {-0.5f, -16384}, {1.0f, 32767},  {-1.0f, -32767},      {1.5f, 32767},
      {-7.0f, -32767}, {-0.00001f, 0}, {0.0f, 0},      {1.0f / 32767.0f, 1}, {std::nanf(""), 0},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  for (auto [x, want] : cases) EXPECT_EQ(history_sample(x), want) << x;
}

TEST(HistoryTap, KeepsTheFirstTenMinutesOfAnArmedRecording) {
  HistoryTap tap(std::make_shared<core::FakeClock>());
  tap.push(std::vector<float>(100, 0.5f));  // not armed: ignored
  EXPECT_EQ(tap.buffered(), 0u);

  tap.arm(true);
  const std::vector<float> minute(16'000 * 60, 0.25f);
  for (int i = 0; i < 11; ++i) tap.push(minute);
  EXPECT_EQ(tap.buffered(), kHistoryTapMaxSamples);
  auto ticket = tap.take();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, 1u);
  EXPECT_FALSE(tap.armed());
  auto samples = tap.take_pending(*ticket, 300s);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 9'600'000u);
  EXPECT_EQ(samples->back(), 8192);
}

TEST(HistoryTap, TicketsCountUpAndOnlyTheLastThreeStayPending) {
  HistoryTap tap(std::make_shared<core::FakeClock>());
  tap.arm(true);
  EXPECT_FALSE(tap.take());  // armed, nothing kept
  EXPECT_EQ(tap.last_ticket(), 0u);
  EXPECT_FALSE(tap.take());  // not armed any more

  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 4; ++i) {
    tap.arm(true);
    tap.push(std::vector<float>(10, 0.1f * static_cast<float>(i)));
    tickets.push_back(tap.take().value());
  }
  EXPECT_EQ(tickets, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(tap.last_ticket(), 4u);
  EXPECT_FALSE(tap.take_pending(1, 300s));
  EXPECT_TRUE(tap.take_pending(3, 300s));
  EXPECT_FALSE(tap.take_pending(3, 300s));  // taken once only

  tap.arm(false);  // arming clears the last ticket
  EXPECT_EQ(tap.last_ticket(), 0u);
  tap.push(std::vector<float>(10, 0.5f));
  EXPECT_FALSE(tap.take());

  tap.reset();  // drops the pending recordings too
  EXPECT_FALSE(tap.take_pending(2, 300s));
  EXPECT_FALSE(tap.take_pending(4, 300s));
}

TEST(HistoryTap, PendingRecordingsExpireAfterTheirMaximumAge) {
  auto clock = std::make_shared<core::FakeClock>();
  HistoryTap tap(clock);
  auto file = [&] {
    tap.arm(true);
    tap.push(std::vector<float>(4, 0.5f));
    return tap.take().value();
  };
  const auto old_one = file();
  clock->advance(1s);
  const auto young = file();
  clock->advance(299s);  // old_one is exactly 300 s old: stays
  EXPECT_TRUE(tap.take_pending(old_one, 300s));
  const auto again = file();
  clock->advance(301s);
  EXPECT_FALSE(tap.take_pending(again, 300s));
  EXPECT_FALSE(tap.take_pending(young, 300s));  // pruned by the earlier call's age rule too

  // A reset right after a take: nothing left, and the last ticket reads as none.
  file();
  tap.reset();
  EXPECT_EQ(tap.last_ticket(), 0u);
}

TEST(StreamRouter, RoutesToOneSubscriberAndClosesTheReplacedOne) {
  StreamRouter router;
  router.push(std::vector<float>{1.0f});  // detached: nothing
  auto first = router.attach();
  EXPECT_TRUE(router.enabled());
  router.push(std::vector<float>{0.5f, 0.25f});

  auto second = router.attach();
  core::RecvError err{};
  auto m = first.try_recv(&err);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<StreamAudio>(*m).samples, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_FALSE(first.try_recv(&err));
  EXPECT_EQ(err, core::RecvError::Disconnected);

  router.push(std::vector<float>{0.75f});
  auto sender = router.detach();
  EXPECT_FALSE(router.enabled());
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->send(StreamCancel{}));
  sender.reset();  // dropping the sender closes the channel
  EXPECT_TRUE(std::holds_alternative<StreamAudio>(*second.try_recv()));
  EXPECT_TRUE(std::holds_alternative<StreamCancel>(*second.try_recv()));
  EXPECT_FALSE(second.try_recv(&err));
  EXPECT_EQ(err, core::RecvError::Disconnected);
  EXPECT_FALSE(router.detach());

  // A receiver that has gone: pushes are dropped quietly.
  {
    auto gone = router.attach();
  }
  router.push(std::vector<float>{0.1f});
}

}  // namespace
}  // namespace pelzan::audio
