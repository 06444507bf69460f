// The capture loop and the audio of a Right Ctrl press: kept from the press, begun with by the
// start claimed for it however late that start comes, kept aside from a recording still running,
// and given back when the press comes to nothing or no start claims it. Every chunk is 20 ms of
// 16 kHz audio holding its own number, so the samples tell which chunks went where; time is a
// fake clock the test moves, once on time and once with the long pauses of a starved machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "audio/capture_loop.hpp"
#include "audio/press.hpp"
#include "fakes.hpp"
#include "log_lines.hpp"

namespace pelzan::audio {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::RecordedEvents;

constexpr std::size_t kChunk = 320;  // 20 ms at 16 kHz

// The numbers of the chunks whose samples `samples` holds, in order of first appearance.
std::vector<int> chunks_in(const std::vector<float>& samples) {
  std::vector<int> out;
  for (float v : samples) {
    const int n = static_cast<int>(v + 0.5f);
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// `pause`: how long the loop stalls now and then (the page's start, the stop's final
// recognition and a chunk's handling all come late); 0: the machine keeps pace.
struct PressLoop : ::testing::TestWithParam<core::Millis> {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<PressKeeper> keeper = std::make_shared<PressKeeper>();
  CaptureLoopContext ctx;
  std::unique_ptr<VadCaptureLoop> loop;
  int next = 1;  // the number of the next chunk
  int given_back = 0;
  std::uint64_t press_number = 0;

  core::Millis pause() const { return GetParam(); }

  void SetUp() override {
    ctx.sample_rate = 16'000;
    ctx.capture_paused = std::make_shared<std::atomic<bool>>(false);
    ctx.preroll_enabled = std::make_shared<std::atomic<bool>>(false);
    ctx.worker_given_up = std::make_shared<std::atomic<bool>>(false);
    ctx.recording_draft = std::make_shared<core::Poisonable<StreamingTranscript>>();
    ctx.starts_waiting = std::make_shared<std::atomic<std::uint32_t>>(0);
    ctx.events = events;
    ctx.clock = clock;
    ctx.press = keeper;
    ctx.press_given_back = [this] { ++given_back; };
    LoopServices services;
    services.streaming_switch = [] { return std::optional<bool>(false); };  // plain recordings
    auto made = VadCaptureLoop::create(ctx, services);
    ASSERT_TRUE(made);
    loop = std::move(*made);
  }

  core::Millis owed{0};  // how much of the next chunk's 20 ms has passed already

  // The microphone hears 20 ms more; the chunk waits in the channel until step().
  void queue_chunk() {
    clock->advance(20ms - owed);
    owed = 0ms;
    ctx.audio.send(AudioChunk{std::vector<float>(kChunk, static_cast<float>(next++)), 0, clock->now()});
  }
  void step() { ASSERT_FALSE(loop->pass()); }
  void hear(int chunks) {
    for (int i = 0; i < chunks; ++i) {
      queue_chunk();
      step();
    }
  }
  // A stall of the machine: the loop takes the chunks heard meanwhile all at once, late.
  void stall() {
    if (pause() == 0ms) return;
    const int n = static_cast<int>(pause() / 20ms);
    for (int i = 0; i < n; ++i) queue_chunk();
    for (int i = 0; i < n; ++i) step();
  }

  // Right Ctrl goes down `into` the next chunk's 20 ms, and the key watch tells of it at once.
  core::SteadyTime press(core::Millis into = 0ms) {
    clock->advance(into);
    owed = into;
    const auto at = clock->now();
    keeper->pressed(++press_number, at, at);
    return at;
  }
  // The page's start for the held press, as start_vad_recording makes it.
  std::shared_ptr<void> start_claimed(std::uint64_t session) {
    ctx.starts_waiting->fetch_add(1);
    auto claim = keeper->claim(clock->now());
    EXPECT_TRUE(claim) << "the held press was not there to claim";
    std::shared_ptr<void> waiting(nullptr, [count = ctx.starts_waiting, k = keeper, claim](void*) {
      count->fetch_sub(1);
      if (claim) k->release_claim(claim->press);
    });
    ctx.commands.send(CaptureStart{session, "s", clock->unix_millis(), waiting,
                                   claim ? std::optional(claim->at) : std::nullopt});
    return waiting;
  }
  std::vector<float> stop() {
    auto [tx, rx] = core::OneShot<std::vector<float>>::make();
    ctx.commands.send(CaptureStop{std::move(tx)});
    queue_chunk();  // the loop takes commands after a chunk
    ctx.audio.send(AudioPaused{});  // the callback's answer to a paused capture
    step();
    auto answer = rx.try_recv();
    EXPECT_TRUE(answer) << "the stop was not answered";
    return answer ? std::move(*answer) : std::vector<float>{};
  }
};

// Pressed while idle with the microphone open: what was heard before the press goes, what is
// heard from 20 ms before it is kept, and the start claimed for it (after the hold's 180 ms
// and the page's round trip, or seconds later on a starved machine) begins there.
TEST_P(PressLoop, AStartClaimedForAPressBeginsAtThePress) {
  hear(5);  // chunks 1-5, nothing kept
  EXPECT_EQ(loop->carried_samples(), 0u);
  press(10ms);  // in the middle of chunk 6
  hear(9);      // 6-14: the hold's 180 ms
  keeper->held(press_number, clock->now());
  stall();
  hear(3);
  auto waiting = start_claimed(1);
  LogLines log("pelzan::audio::capture");
  queue_chunk();
  step();  // the start is taken after this chunk
  waiting.reset();
  ASSERT_TRUE(loop->recording());
  const auto& pre = loop->pending_pre_roll();
  // Chunk 6 from 20 ms before the press (its first half is before it: 10 ms - 20 ms < 0, whole),
  // then every chunk to the one the start came with.
  EXPECT_EQ(chunks_in(pre), range(6, next - 1));
  EXPECT_EQ(pre.size(), static_cast<std::size_t>(next - 6) * kChunk);
  EXPECT_TRUE(log.contains("samples heard since the start was asked for prepended: from its press"));
  EXPECT_EQ(ctx.starts_waiting->load(), 0u);
  EXPECT_FALSE(keeper->needs_microphone(clock->now())) << "the claim is let go once the loop has the start";
  // The recording goes on from there, and its stop answers all of it in order.
  hear(2);
  const auto recorded = stop();
  EXPECT_EQ(chunks_in(recorded), range(6, next - 1));
}

// A cut inside a chunk is made to the sample: with pre-roll, 400 ms before a press 10 ms into a
// chunk falls 10 ms into the chunk heard 400 ms earlier, whose last half begins the recording.
TEST_P(PressLoop, TheKeptAudioIsCutToTheSample) {
  ctx.preroll_enabled->store(true);
  hear(30);
  const int cut_chunk = next - 20;  // 20 chunks of 20 ms before the press's chunk
  press(10ms);
  hear(9);
  keeper->held(press_number, clock->now());
  stall();
  auto waiting = start_claimed(1);
  hear(1);
  waiting.reset();
  const auto& pre = loop->pending_pre_roll();
  ASSERT_FALSE(pre.empty());
  EXPECT_EQ(chunks_in(pre), range(cut_chunk, next - 1));
  EXPECT_EQ(pre.size(), static_cast<std::size_t>(next - 1 - cut_chunk) * kChunk + kChunk / 2);
}

// A chord (or a press let go before its hold) gives its audio back at the next chunk; a held
// press no start claims gives it back once its bound has passed, and says so once.
TEST_P(PressLoop, APressThatStartsNothingGivesItsAudioBack) {
  press();
  hear(4);
  EXPECT_EQ(loop->carried_samples(), 4 * kChunk);
  ASSERT_TRUE(keeper->came_to_nothing(press_number));
  hear(1);
  EXPECT_EQ(loop->carried_samples(), 0u);
  EXPECT_EQ(given_back, 0) << "the key watch's side lets go of the microphone for a chord";

  press();
  hear(9);
  keeper->held(press_number, clock->now());
  hear(10);
  stall();
  EXPECT_GT(loop->carried_samples(), 0u);
  clock->advance(kPressStartBound);
  hear(1);
  EXPECT_EQ(loop->carried_samples(), 0u);
  EXPECT_EQ(given_back, 1);
  hear(3);
  EXPECT_EQ(given_back, 1);
  EXPECT_FALSE(keeper->claim(clock->now())) << "a start that comes later begins as any other";
}

// Pressed again right after a release, before that recording's stop reached the loop: what is
// heard from the press on is the new press's, not the old recording's; the stop answers the old
// recording up to the press, without pausing the microphone, and the start claimed for the
// press begins with what was kept aside.
TEST_P(PressLoop, APressBeforeTheLastStopTakesItsAudioFromThatRecording) {
  ctx.commands.send(CaptureStart{1, "s"});
  hear(1);  // chunk 1 brings the start
  ASSERT_TRUE(loop->recording());
  hear(5);  // 2-6 recorded
  press();  // at the end of chunk 6, which the recording has: 7 on are the press's
  hear(3);
  stall();
  const std::vector<float> first = stop();
  EXPECT_EQ(chunks_in(first), range(2, 6)) << "the old recording ends at the press";
  EXPECT_FALSE(ctx.capture_paused->load());
  hear(2);
  keeper->held(press_number, clock->now());
  auto waiting = start_claimed(2);
  hear(1);
  waiting.reset();
  ASSERT_TRUE(loop->recording());
  EXPECT_EQ(chunks_in(loop->pending_pre_roll()), range(7, next - 1)) << "nothing between the two is lost or doubled";
}

// A press the key watch can tell only later, told possible while the last recording still runs
// (sway: the last event of the hold just released): the recording keeps its audio up to when the
// possible press was told (it may be no press: what came before was the recording's own), and the
// possible press keeps a copy of what was heard from its time on and what comes after. Then:
// confirmed, the start claimed for the press begins at its time, nothing lost or doubled;
// withdrawn after the stop, its audio is given back; withdrawn before it, the recording gets back
// what was kept aside, and not the copy.
TEST_P(PressLoop, APossiblePressKeepsACopyFromItsTimeAndTheRecordingItsOwnAudio) {
  enum class Then { Confirmed, WithdrawnAfterTheStop, WithdrawnBeforeTheStop };
  for (const Then then : {Then::Confirmed, Then::WithdrawnAfterTheStop, Then::WithdrawnBeforeTheStop}) {
    SetUp();
    next = 1;
    SCOPED_TRACE(static_cast<int>(then));
    ctx.commands.send(CaptureStart{1, "s"});
    hear(1);  // chunk 1 brings the start
    hear(5);  // 2-6 recorded
    const auto at = clock->now();  // the possible press: its audio from 20 ms before, chunk 6
    hear(3);  // 7-9 recorded before it is told
    keeper->pressed(++press_number, at, clock->now(), true);
    hear(2);  // 10-11: kept aside
    if (then == Then::WithdrawnBeforeTheStop) {
      ASSERT_TRUE(keeper->came_to_nothing(press_number));
      hear(2);
      stall();
      const std::vector<float> whole = stop();
      EXPECT_EQ(chunks_in(whole), range(2, next - 1)) << "the recording is whole, and nothing is doubled";
      hear(1);
      EXPECT_EQ(loop->carried_samples(), 0u);
      continue;
    }
    stall();
    const std::vector<float> first = stop();
    EXPECT_EQ(chunks_in(first), range(2, 9)) << "the recording keeps its audio up to when the press was told";
    EXPECT_FALSE(ctx.capture_paused->load());
    hear(2);
    if (then == Then::WithdrawnAfterTheStop) {
      ASSERT_TRUE(keeper->came_to_nothing(press_number));
      hear(1);
      EXPECT_EQ(loop->carried_samples(), 0u) << "a possible press that was none gives its audio back";
      continue;
    }
    // What it was: a press from that time (a newer number, as the listener tells it).
    keeper->pressed(++press_number, at, clock->now());
    hear(9);
    keeper->held(press_number, clock->now());
    auto waiting = start_claimed(2);
    hear(1);
    waiting.reset();
    ASSERT_TRUE(loop->recording());
    EXPECT_EQ(chunks_in(loop->pending_pre_roll()), range(6, next - 1)) << "the press's audio begins at its time";
  }
}

// A chord of Right Ctrl during a hands-free recording: what was kept aside for it goes back to
// that recording, in order, and nothing is lost or doubled.
TEST_P(PressLoop, APressDuringARecordingThatComesToNothingHandsItsAudioBack) {
  ctx.commands.send(CaptureStart{1, "s"});
  hear(1);
  hear(3);
  press(10ms);
  hear(4);
  ASSERT_TRUE(keeper->came_to_nothing(press_number));
  stall();
  hear(2);
  const auto recorded = stop();
  EXPECT_EQ(chunks_in(recorded), range(2, next - 1));
}

// With the low-latency pre-roll the press's recording begins 400 ms before the press.
TEST_P(PressLoop, WithPreRollThePressKeepsItsFourHundredMillisecondsBefore) {
  ctx.preroll_enabled->store(true);
  hear(30);  // 600 ms of idle audio: only the pre-roll's span stays
  const int first_kept = next - 20;
  press();
  hear(9);
  keeper->held(press_number, clock->now());
  stall();
  auto waiting = start_claimed(1);
  hear(1);
  waiting.reset();
  EXPECT_EQ(chunks_in(loop->pending_pre_roll()), range(first_kept, next - 1));
}

INSTANTIATE_TEST_SUITE_P(Paces, PressLoop, ::testing::Values(core::Millis{0}, core::Millis{1'500}),
                         [](const auto& p) { return p.param == core::Millis{0} ? "OnTime" : "Stalled"; });

// The keeper's rules: news of an older press is ignored, a claim is taken once and only from a
// held press, and what it still needs follows its bounds on the caller's clock.
TEST(PressKeeper, KeepsOnePressUntilItIsClaimedOrComesToNothing) {
  core::FakeClock clock;
  PressKeeper k;
  const auto t0 = clock.now();
  EXPECT_FALSE(k.needs_microphone(t0));
  k.pressed(2, t0, t0);
  EXPECT_EQ(k.kept_press(t0), t0);
  EXPECT_FALSE(k.claim(t0)) << "not held yet";
  k.pressed(1, t0 + 5ms, t0 + 5ms);  // an older press told late
  EXPECT_EQ(k.kept_press(t0), t0);
  EXPECT_FALSE(k.came_to_nothing(1));
  k.held(2, t0 + 180ms);
  auto claim = k.claim(t0 + 200ms);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->at, t0);
  EXPECT_FALSE(k.claim(t0 + 200ms)) << "claimed once";
  EXPECT_EQ(k.claimed_at(), t0);
  EXPECT_TRUE(k.needs_microphone(t0 + 1h)) << "a claimed press is needed until its start has begun";
  // A start that did not start hands it back, held for another bound; a released claim is gone.
  k.return_claim(2, t0 + 300ms);
  EXPECT_EQ(k.phase(), PressKeeper::Phase::Held);
  ASSERT_TRUE(k.claim(t0 + 300ms + kPressStartBound - 1ms));
  k.release_claim(2);
  k.return_claim(2, t0 + 400ms);
  EXPECT_EQ(k.phase(), PressKeeper::Phase::None);
  EXPECT_FALSE(k.needs_microphone(t0 + 200ms));

  // The first press after a recording's start, kept or claimed.
  k.pressed(7, t0 + 1s, t0 + 1s);
  k.held(7, t0 + 1s);
  ASSERT_TRUE(k.claim(t0 + 1s));
  k.pressed(8, t0 + 2s, t0 + 2s);
  EXPECT_EQ(k.first_after(t0, t0 + 2s), t0 + 1s);
  EXPECT_EQ(k.first_after(t0 + 1s, t0 + 2s), t0 + 2s);
  EXPECT_FALSE(k.first_after(t0 + 2s, t0 + 2s));
  k.release_claim(7);
  ASSERT_TRUE(k.came_to_nothing(8));

  // Bounds: an untold outcome, then a hold no start claims.
  k.pressed(9, t0, t0);
  EXPECT_TRUE(k.needs_microphone(t0 + kPressOutcomeBound - 1ms));
  EXPECT_FALSE(k.needs_microphone(t0 + kPressOutcomeBound));
  EXPECT_TRUE(k.expire(t0 + kPressOutcomeBound));
  EXPECT_FALSE(k.expire(t0 + kPressOutcomeBound)) << "given back once";
  k.pressed(10, t0, t0);
  k.held(10, t0 + 3s);
  EXPECT_TRUE(k.needs_microphone(t0 + 3s + kPressStartBound - 1ms));
  EXPECT_FALSE(k.claim(t0 + 3s + kPressStartBound));
  EXPECT_TRUE(k.expire(t0 + 3s + kPressStartBound));
  // A stamp from the future is the present.
  k.pressed(11, t0 + 1s, t0);
  EXPECT_EQ(k.kept_press(t0), t0);
}

}  // namespace
}  // namespace pelzan::audio
