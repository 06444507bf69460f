#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_loop.hpp"
#include "audio/recognition_queue.hpp"
#include "audio/segmenter.hpp"
#include "fakes.hpp"
#include "log_lines.hpp"

namespace pelzan::audio {
namespace {

using testing::FakeModels;
using testing::FakeRecogniser;
using testing::LogLines;
using testing::RecordedEvents;

std::vector<float> tone(std::size_t n, float amp = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * std::sin(static_cast<float>(i) * 0.05f);
  return v;
}

// ---- audio path ----------------------------------------------------------------------------------

TEST(AudioPath, BlockSizesAndPreRollCapacity) {
  struct Row {
    std::uint32_t rate;
    std::size_t block, pre_roll;
  };
  for (Row r : {Row{48'000, 1'536, 19'200}, Row{44'100, 1'411, 17'640}, Row{8'000, 256, 3'200},
                Row{16'000, 512, 6'400}}) {
    EXPECT_EQ(resampler_block_size(r.rate), r.block) << r.rate;
    EXPECT_EQ(pre_roll_capacity(r.rate), r.pre_roll) << r.rate;
  }
}

TEST(AudioPath, FortyEightKhzChunkWaitsForAFullBlock) {
  auto path = SixteenKhzPath::create(48'000);
  ASSERT_TRUE(path);
  std::vector<std::size_t> frames;
  auto sink = [&](std::span<const float> f) { frames.push_back(f.size()); };
  path->push(tone(1'000), sink);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(path->resampler_pending(), 1'000u);
  path->push(tone(1'000), sink);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_GT(frames[0], 400u);
  EXPECT_LE(frames[0], 600u);
  EXPECT_EQ(path->resampler_pending(), 464u);
  // The flush pads the remainder to one block: nothing stays behind.
  path->flush(sink);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(path->resampler_pending(), 0u);
  // Over many blocks the output averages a third of the input.
  std::size_t total = 0;
  auto count = [&](std::span<const float> f) { total += f.size(); };
  auto longer = SixteenKhzPath::create(48'000);
  for (int i = 0; i < 100; ++i) longer->push(tone(1'536), count);
  EXPECT_NEAR(static_cast<double>(total), 100.0 * 512, 600.0);
}

TEST(AudioPath, SixteenKhzChunksAreReblockedIntoFullFrames) {
  auto path = SixteenKhzPath::create(16'000);
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->resampling());
  std::vector<std::size_t> frames;
  auto sink = [&](std::span<const float> f) { frames.push_back(f.size()); };
  for (std::size_t len : {300u, 300u, 1'200u, 7u}) path->push(tone(len), sink);
  EXPECT_EQ(frames, (std::vector<std::size_t>{512, 512, 512}));
  EXPECT_EQ(path->blocker_pending(), 1'807u - 3 * 512);
  path->flush(sink);
  EXPECT_EQ(frames.back(), 1'807u - 3 * 512);
}

TEST(AudioPath, PreRollRingKeepsTheNewestSamples) {
  PreRollRing ring(5);
  ring.push(std::vector<float>{1, 2, 3});
  ring.push(std::vector<float>{4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(ring.take(), (std::vector<float>{6, 7, 8, 9, 10}));
  EXPECT_EQ(ring.size(), 0u);
  PreRollRing none(0);
  none.push(std::vector<float>{1});
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(prepend_pre_roll(std::vector<float>{1}, std::vector<float>{2, 3}), (std::vector<float>{1, 2, 3}));
}

// ---- queue and results ----------------------------------------------------------------------------

RecognitionTask task(std::uint32_t index, RecognitionKind kind, std::uint32_t version = 1) {
  RecognitionTask t;
  t.segment_index = index;
  t.kind = kind;
  t.version = version;
  return t;
}

std::vector<std::uint32_t> indices(const RecognitionQueue& q) {
  std::vector<std::uint32_t> out;
  for (const auto& t : q.tasks()) out.push_back(t.segment_index);
  return out;
}

TEST(RecognitionQueueTest, ReplacementAndFullQueue) {
  using K = RecognitionKind;
  RecognitionQueue q;
  q.enqueue(task(0, K::Partial, 1));
  q.enqueue(task(0, K::Final, 2));  // the final of segment 0 takes the partial's place
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.tasks()[0].kind, K::Final);
  EXPECT_EQ(q.tasks()[0].version, 2u);

  // Full with finals and one partial: the partial makes room, every final stays.
  RecognitionQueue full;
  for (std::uint32_t i = 0; i < 7; ++i) full.enqueue(task(i, K::Final));
  full.enqueue(task(7, K::Partial));
  full.enqueue(task(8, K::Final));
  EXPECT_EQ(indices(full), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 8}));
  // Only finals queued: an incoming partial is dropped, an incoming final is kept.
  full.enqueue(task(9, K::Partial));
  EXPECT_EQ(full.size(), 8u);
  full.enqueue(task(10, K::Final));
  EXPECT_EQ(full.size(), 9u);
  EXPECT_EQ(full.tasks().back().segment_index, 10u);

  full.drop_partials();
  EXPECT_EQ(full.size(), 9u);
}

TEST(RecognitionResults, LateStaleAndFailedOutcomes) {
  auto transcript = std::make_shared<core::Poisonable<StreamingTranscript>>();
  RecordedEvents events;
  std::uint64_t active = 1;
  RecognitionOutcome late;
  late.recording = 1;
  late.text = "old";
  handle_recognition_result(late, 2, active, &events, transcript, 7);
  EXPECT_EQ(active, 1u);
  EXPECT_TRUE((*transcript->lock())->segments.empty());

  RecognitionOutcome final_out;
  final_out.recording = 2;
  final_out.kind = RecognitionKind::Final;
  final_out.version = 3;
  final_out.text = "hello";
  final_out.start_ms = 0;
  final_out.end_ms = 1'500;
  handle_recognition_result(final_out, 2, active, &events, transcript, 7);
  EXPECT_EQ(active, 0u);
  EXPECT_EQ(events.payloads("streaming-final-update"),
            (std::vector<std::string>{R"({"segmentIndex":0,"version":3,"text":"hello","startMs":0,"endMs":1500})"}));
  EXPECT_EQ(events.payloads("transcription-result"), (std::vector<std::string>{R"({"text":"hello","duration":1.5})"}));

  // A later partial of the same segment is stale.
  RecognitionOutcome partial = final_out;
  partial.kind = RecognitionKind::Partial;
  partial.version = 4;
  partial.text = "hel";
  handle_recognition_result(partial, 2, active, &events, transcript, 7);
  EXPECT_EQ((*transcript->lock())->segments[0].text, "hello");
  EXPECT_TRUE(events.payloads("streaming-partial-update").empty());

  // A failure keeps the accepted text; no error event while text exists.
  RecognitionOutcome failed = final_out;
  failed.version = 5;
  failed.text.clear();
  failed.failed = true;
  failed.error = "boom";
  handle_recognition_result(failed, 2, active, &events, transcript, 7);
  EXPECT_TRUE((*transcript->lock())->segments[0].failed);
  EXPECT_TRUE(events.payloads("streaming-error").empty());
  auto stopped = take_streaming_text(transcript);
  EXPECT_EQ(stopped.failure, CaptureFailure::Recognition);
  EXPECT_EQ(stopped.text, "hello");
}

TEST(RecognitionResults, TakeStreamingTextJoinsSegments) {
  auto transcript = std::make_shared<core::Poisonable<StreamingTranscript>>();
  {
    auto g = transcript->lock();
    (*g)->segments[0].text = "a";
    (*g)->segments[1].last_text = "b";
    (*g)->segments[2].text = "c";
    (*g)->final_ms = 12;
  }
  auto plain = take_streaming_text(transcript);
  EXPECT_EQ(plain.text, "a c");
  EXPECT_FALSE(plain.failure);
  EXPECT_EQ(plain.final_ms, 12u);
  (*transcript->lock())->segments[1].failed = true;
  auto failed = take_streaming_text(transcript);
  EXPECT_EQ(failed.text, "a b c");
  EXPECT_EQ(failed.failure, CaptureFailure::Recognition);
  transcript->set_poisoned(true);
  auto broken = take_streaming_text(transcript);
  EXPECT_EQ(broken.failure, CaptureFailure::Recognition);
  EXPECT_EQ(broken.text, "");
}

// ---- segmentation ------------------------------------------------------------------------------

TEST(SegmenterTest, FifteenSecondsOfSpeechGivePartialsAndAForcedFinal) {
  auto clock = std::make_shared<core::FakeClock>();
  auto events = std::make_shared<RecordedEvents>();
  Segmenter seg(nullptr, events, clock);  // no detector: every frame is speech
  seg.recording = true;
  seg.segmented = true;
  const std::size_t frames_15s = 15 * 16'000 / 512 + 1;  // 469 frames reach 15 s
  std::vector<RecognitionTask> seen;
  for (std::size_t i = 0; i < frames_15s; ++i) {
    seg.segment_speech(tone(512));
    clock->advance(core::Millis{32});
    while (auto t = seg.queue.pop_front()) seen.push_back(std::move(*t));
  }
  ASSERT_FALSE(seen.empty());
  const auto& final_task = seen.back();
  EXPECT_EQ(final_task.kind, RecognitionKind::Final);
  EXPECT_EQ(final_task.segment_index, 0u);
  EXPECT_EQ(final_task.samples.size(), frames_15s * 512);
  // Partials at 4,000, 8,000, … 240,000 speech samples, one per frame (60); the last one is
  // replaced in the queue by the final of its segment queued on the same frame.
  EXPECT_EQ(seen.size(), 60u);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, RecognitionKind::Partial);
    EXPECT_EQ(seen[i].version, i + 1);
  }
  EXPECT_EQ(final_task.version, 61u);
  EXPECT_EQ(seg.segment_index, 1u);
  EXPECT_FALSE(seg.segment_open);
  EXPECT_TRUE(seg.in_speech_segment);
  // The next voiced frame opens segment 1 at the current total.
  const auto total = seg.total_samples;
  seg.segment_speech(tone(512));
  EXPECT_TRUE(seg.segment_open);
  EXPECT_EQ(seg.segment_start, total);
  // vad-status went out once; voice-level at most once per 30 ms of virtual time.
  EXPECT_EQ(events->payloads("vad-status"), (std::vector<std::string>{R"({"isVoice":true})"}));
  EXPECT_EQ(events->payloads("voice-level").size(), frames_15s);
}

// ---- the loop -----------------------------------------------------------------------------------

struct LoopFixture : ::testing::Test {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<FakeRecogniser> recogniser = std::make_shared<FakeRecogniser>();
  CaptureLoopContext ctx;
  std::unique_ptr<VadCaptureLoop> loop;

  std::shared_ptr<std::unique_ptr<StreamReceiver>> stream = std::make_shared<std::unique_ptr<StreamReceiver>>();
  bool model_streams = false;
  std::shared_ptr<FakeModels> models;  // set: the loop runs the real streaming worker on them

  void make(std::uint32_t rate, bool segmented) {
    ctx.sample_rate = rate;
    ctx.capture_paused = std::make_shared<std::atomic<bool>>(false);
    ctx.preroll_enabled = std::make_shared<std::atomic<bool>>(false);
    ctx.worker_given_up = std::make_shared<std::atomic<bool>>(false);
    ctx.recording_draft = std::make_shared<core::Poisonable<StreamingTranscript>>();
    ctx.events = events;
    ctx.clock = clock;
    LoopServices services;
    services.recogniser = recogniser;
    services.streaming_switch = [segmented] { return std::optional<bool>(segmented); };
    services.scene_model_streams = [this](std::string_view) {
      return model_streams ? std::optional<bool>(true) : std::optional<bool>();
    };
    services.start_streaming_worker = [slot = stream](StreamReceiver rx, std::string, std::optional<std::uint64_t>) {
      *slot = std::make_unique<StreamReceiver>(std::move(rx));
      return true;
    };
    services.streaming_models = models;
    auto made = VadCaptureLoop::create(ctx, services);
    ASSERT_TRUE(made);
    loop = std::move(*made);
  }
  void chunk(std::vector<float> samples) { ctx.audio.send(AudioChunk{std::move(samples), 0}); }
  void step() { ASSERT_FALSE(loop->pass()); }
};

TEST_F(LoopFixture, PreRollIsPrependedAtStart) {
  make(48'000, false);
  ctx.preroll_enabled->store(true);
  for (int i = 0; i < 20; ++i) {
    chunk(tone(4'800));
    step();
  }
  EXPECT_EQ(loop->pre_roll().size(), 19'200u);
  ctx.commands.send(CaptureStart{7, "s"});
  chunk(tone(10));  // still idle: feeds the ring, then the Start takes it
  step();
  EXPECT_TRUE(loop->recording());
  EXPECT_EQ(loop->pending_pre_roll().size(), 19'200u);
  EXPECT_EQ(loop->pre_roll().size(), 0u);
  // The first chunk of the recording carries the 19,200 samples in front.
  chunk(tone(100));
  step();
  EXPECT_TRUE(loop->pending_pre_roll().empty());
  EXPECT_EQ(loop->path().resampler_pending(), (19'200u + 100u) % 1'536u);
}

// A press during the last recording's final recognition: its start waits for the slot, and the
// loop keeps what it hears meanwhile (only then); the start begins with the chunks that arrived
// from 400 ms before it was asked for, none of the last recording's.
TEST_F(LoopFixture, AStartThatWaitedForTheStopBeginsWithWhatWasHeardSinceItWasAskedFor) {
  ctx.starts_waiting = std::make_shared<std::atomic<std::uint32_t>>(0);
  make(16'000, true);
  auto heard = [&](std::size_t n, std::uint64_t at_ms) {
    ctx.audio.send(AudioChunk{tone(n), at_ms});
    step();
  };
  // Between recordings with no start waiting, nothing is kept.
  heard(1'600, 500);
  EXPECT_EQ(loop->carried_samples(), 0u);
  ctx.commands.send(CaptureStart{1, "s"});
  heard(512, 600);
  ASSERT_TRUE(loop->recording());
  heard(1'024, 700);
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  ctx.starts_waiting->fetch_add(1);  // the press: its start waits while the stop runs
  heard(0, 800);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_FALSE(ctx.capture_paused->load()) << "what is heard after the stop's audio is queued, not dropped";
  for (std::uint64_t at = 1'000; at <= 1'500; at += 100) heard(1'600, at);
  EXPECT_EQ(loop->carried_samples(), 6u * 1'600u);

  // Asked for at 1,700 ms: the chunks of 1,400 ms on (and the one that comes with the Start).
  std::shared_ptr<void> waiting(nullptr, [count = ctx.starts_waiting](void*) { count->fetch_sub(1); });
  ctx.commands.send(CaptureStart{2, "s", 1'700, std::move(waiting)});
  heard(1'600, 1'600);
  ASSERT_TRUE(loop->recording());
  EXPECT_EQ(loop->pending_pre_roll().size(), 3u * 1'600u);
  EXPECT_EQ(loop->carried_samples(), 0u);
  EXPECT_EQ(ctx.starts_waiting->load(), 0u) << "the loop let go of the start once it took it";
}

TEST_F(LoopFixture, SegmentedStopDrainsQueuedAudioBeforeTheFinal) {
  make(16'000, true);
  ctx.commands.send(CaptureStart{3, "scene"});
  chunk(tone(512));
  step();  // Start handled after this chunk (not recorded)
  ASSERT_TRUE(loop->recording());
  chunk(tone(1'024));
  step();
  // Audio still queued when the stop arrives: 2,048 samples more, then the Paused marker.
  chunk(tone(1'024));
  chunk(tone(1'024));
  ctx.audio.send(AudioPaused{});
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  // The stop runs inside the pass that takes the next chunk.
  chunk(tone(0));
  // The three queued chunks are taken by the pass and the drain in turn.
  step();
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer);
  std::lock_guard g(recogniser->mutex);
  ASSERT_FALSE(recogniser->lengths.empty());
  // The last task is the final over all 3,072 samples of speech, drained ones included.
  EXPECT_EQ(recogniser->lengths.back(), 1'024u + 2'048u);
  auto text = take_streaming_text(ctx.recording_draft);
  EXPECT_EQ(text.text, "n3072");
  EXPECT_FALSE(text.failure);
  EXPECT_EQ(events->payloads("streaming-recording-stopped").size(), 1u);
  EXPECT_EQ(loop->recording_number(), 2u);
}

// A recording's runs record their figures (the speed statistics) only when the recording is
// kept: a stop records them, after its answer; a cancel (a press told unheld, a chord, Escape)
// and a loop that ends under the recording record none, nor any run that ends after them.
struct RunFiguresCase {
  const char* name;
  enum End { Stop, Cancel, LoopEnds } end;
  bool kept;
};

class RunFigures : public LoopFixture, public ::testing::WithParamInterface<RunFiguresCase> {};

TEST_P(RunFigures, OnlyAKeptRecordingRecordsThem) {
  const auto& c = GetParam();
  make(16'000, true);
  ctx.commands.send(CaptureStart{1, "s"});
  chunk(tone(512));
  step();
  chunk(tone(4'096));  // opens segment 0: its partial runs at once
  step();
  ASSERT_TRUE(recogniser->wait_until([&] { return recogniser->runs == 1; })) << "no run ended";
  {
    std::lock_guard g(recogniser->mutex);
    EXPECT_EQ(recogniser->recorded, 0) << "recorded before the recording's end was known";
  }
  switch (c.end) {
    case RunFiguresCase::Stop: {
      auto [tx, rx] = core::OneShot<std::vector<float>>::make();
      ctx.commands.send(CaptureStop{std::move(tx)});
      chunk(tone(512));
      step();
      ASSERT_TRUE(rx.try_recv());
      break;
    }
    case RunFiguresCase::Cancel:
      ctx.commands.send(CaptureCancel{});
      chunk(tone(512));
      step();
      break;
    case RunFiguresCase::LoopEnds:
      ctx.audio.send(AudioStreamError{});
      ASSERT_TRUE(loop->pass());
      loop.reset();
      break;
  }
  std::lock_guard g(recogniser->mutex);
  // The stop's final ran too.
  EXPECT_EQ(recogniser->recorded, c.kept ? recogniser->runs : 0);
  if (c.kept) {
    EXPECT_EQ(recogniser->runs, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunFigures,
                         ::testing::Values(RunFiguresCase{"Stop", RunFiguresCase::Stop, true},
                                           RunFiguresCase{"Cancel", RunFiguresCase::Cancel, false},
                                           RunFiguresCase{"LoopEnds", RunFiguresCase::LoopEnds, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A run that ends after its recording was cancelled records nothing; one that ends after its
// recording was kept records at once.
TEST(RunLedgerTest, TheFirstOfKeepAndLetGoDecidesAlsoForLaterEntries) {
  for (const bool kept : {true, false}) {
    RunLedger ledger;
    int recorded = 0;
    ledger.file([&] { ++recorded; });
    EXPECT_EQ(recorded, 0);
    if (kept) {
      ledger.keep();
    } else {
      ledger.let_go();
    }
    ledger.file([&] { ++recorded; });
    if (kept) {
      ledger.let_go();
    } else {
      ledger.keep();
    }
    EXPECT_EQ(recorded, kept ? 2 : 0) << (kept ? "kept" : "let go");
  }
}

TEST_F(LoopFixture, SegmentedStopDropsPartialsAndRunsFinalsInOrder) {
  make(16'000, true);
  ctx.commands.send(CaptureStart{1, "s"});
  chunk(tone(512));
  step();
  // The first partial's task takes the one task slot; its result is handled in a later pass or
  // in the stop's wait.
  chunk(tone(4'096));  // opens segment 0, partial v1 starts at once
  step();
  ASSERT_EQ(loop->active_threads(), 1u);
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  chunk(tone(4'096));  // partial v2 of segment 0 queued, then the stop
  step();
  ASSERT_TRUE(rx.try_recv());
  std::lock_guard g(recogniser->mutex);
  // The first partial ran; the queued partial v2 was dropped; the stop's final covers all.
  EXPECT_EQ(recogniser->lengths, (std::vector<std::size_t>{4'096, 8'192}));
  auto text = take_streaming_text(ctx.recording_draft);
  EXPECT_EQ(text.text, "n8192");
  EXPECT_EQ(loop->recording_number(), 2u);
}

struct StreamingStopCase {
  const char* name;
  int answer;  // 0 text, 1 none, 2 silence
  const char* full_text_before;
  std::string text;
  std::optional<CaptureFailure> failure;
};

class StreamingStop : public LoopFixture, public ::testing::WithParamInterface<StreamingStopCase> {};

TEST_P(StreamingStop, FinaliseOutcomes) {
  const auto& c = GetParam();
  model_streams = true;
  make(16'000, false);
  ctx.commands.send(CaptureStart{4, "s"});
  chunk(tone(512));
  step();
  ASSERT_TRUE(loop->use_streaming_channel());
  ASSERT_TRUE(*stream);
  chunk(tone(512));
  step();
  if (c.full_text_before) (*ctx.recording_draft->lock())->full_text = c.full_text_before;
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  chunk(tone(512));
  std::thread runner([&] { EXPECT_FALSE(loop->pass()); });
  std::size_t frames = 0;
  std::optional<StreamFinalize> finalize;
  while (!finalize) {
    auto m = (*stream)->recv();
    ASSERT_TRUE(m);
    if (std::holds_alternative<StreamAudio>(*m)) ++frames;
    if (auto* f = std::get_if<StreamFinalize>(&*m)) finalize.emplace(std::move(*f));
  }
  // Both recorded frames reached the recogniser before the Finalize.
  EXPECT_EQ(frames, 2u);
  if (c.answer == 0) finalize->reply.send(std::string("final words"));
  if (c.answer == 1) finalize->reply.send(std::nullopt);
  if (c.answer == 2) {
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(core::Millis{29'999});
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(core::Millis{1});
  }
  runner.join();
  auto text = take_streaming_text(ctx.recording_draft);
  EXPECT_EQ(text.text, c.text);
  EXPECT_EQ(text.failure, c.failure);
  EXPECT_EQ(events->payloads("streaming-recording-stopped").size(), 1u);
  EXPECT_EQ(loop->recording_number(), 1u);  // a streaming stop keeps the number
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingStop,
    ::testing::Values(StreamingStopCase{"Text", 0, nullptr, "final words", std::nullopt},
                      StreamingStopCase{"TextOverStreamed", 0, "streamed", "final words", std::nullopt},
                      StreamingStopCase{"None", 1, nullptr, "", CaptureFailure::Recognition},
                      StreamingStopCase{"Silence", 2, "streamed", "streamed", CaptureFailure::Timeout}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoopFixture, CancelResetsEverything) {
  make(16'000, true);
  ctx.commands.send(CaptureStart{std::nullopt, "s"});
  chunk(tone(512));
  step();
  chunk(tone(8'192));
  (*ctx.recording_draft->lock())->segments[0].text = "x";
  ctx.commands.send(CaptureCancel{});
  step();
  EXPECT_FALSE(loop->recording());
  EXPECT_EQ(loop->segmenter().total_samples, 0u);
  EXPECT_TRUE(loop->segmenter().queue.empty());
  EXPECT_EQ(loop->active_threads(), 0u);
  EXPECT_TRUE((*ctx.recording_draft->lock())->segments.empty());
  EXPECT_EQ(events->payloads("vad-status").back(), R"({"isVoice":false})");
  EXPECT_EQ(loop->recording_number(), 2u);
}

// A partial's run goes on with its segment; a cancel stops the run in flight through the
// recording's cancellation instead of letting it finish for nothing.
TEST_F(LoopFixture, CancelStopsTheRecognitionInFlight) {
  recogniser->hold_until_cancelled = true;
  make(16'000, true);
  ctx.commands.send(CaptureStart{std::nullopt, "s"});
  chunk(tone(512));
  step();
  chunk(tone(8'192));
  step();
  ASSERT_TRUE(recogniser->wait_until([&] { return !recogniser->goes_on.empty(); })) << "no recognition started";
  EXPECT_TRUE(recogniser->goes_on.front());
  ctx.commands.send(CaptureCancel{});
  chunk(tone(512));  // the loop reads its commands after a chunk
  step();
  EXPECT_TRUE(recogniser->wait_until([&] { return recogniser->cancelled_runs == 1; })) << "the run was not cancelled";
}

TEST_F(LoopFixture, StreamErrorDuringARecordingReturnsTheSession) {
  make(16'000, false);
  ctx.commands.send(CaptureStart{7, "s"});
  chunk(tone(512));
  step();
  ctx.audio.send(AudioStreamError{});
  auto done = loop->pass();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::optional<std::uint64_t>(7));
  EXPECT_EQ((*ctx.recording_draft->lock())->failure, CaptureFailure::Microphone);
}


// ---- dead stream and a given-up worker ----------------------------------------------------------

using PassResult = std::optional<std::optional<std::uint64_t>>;

TEST_F(LoopFixture, FiveSilentSecondsEndTheLoop) {
  model_streams = true;
  make(16'000, false);
  ctx.commands.send(CaptureStart{9, "s"});
  chunk(tone(512));
  step();
  ASSERT_TRUE(*stream);
  LogLines log("pelzan::audio::capture");
  PassResult done;
  std::thread runner([&] { done = loop->pass(); });
  ASSERT_TRUE(clock->await_waiters(1));
  clock->advance(core::Millis{4'999});
  ASSERT_TRUE(clock->await_waiters(1));  // still waiting for audio
  clock->advance(core::Millis{1});
  runner.join();
  // During a recording: the session to report, a microphone failure, the recogniser cancelled.
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::optional<std::uint64_t>(9));
  EXPECT_EQ((*ctx.recording_draft->lock())->failure, CaptureFailure::Microphone);
  EXPECT_TRUE(log.has("Audio stream timeout after 5000ms - stream may be dead"));
  auto m = (*stream)->try_recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<StreamCancel>(*m));
}

TEST_F(LoopFixture, FiveSilentSecondsWhileIdleEndTheLoopWithNothing) {
  make(48'000, false);
  PassResult done;
  std::thread runner([&] { done = loop->pass(); });
  ASSERT_TRUE(clock->await_waiters(1));
  clock->advance(core::Millis{5'000});
  runner.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::nullopt);
  EXPECT_FALSE((*ctx.recording_draft->lock())->failure);
}

TEST_F(LoopFixture, AGivenUpWorkerEndsAtItsNextCheckWithoutAnswering) {
  make(16'000, false);
  ctx.commands.send(CaptureStart{1, "s"});
  chunk(tone(512));
  step();
  LogLines log("pelzan::audio::capture");
  // Given up while the pass waits for audio: the Stop that follows is not answered.
  PassResult done;
  std::thread runner([&] { done = loop->pass(); });
  ASSERT_TRUE(clock->await_waiters(1));
  ctx.worker_given_up->store(true);
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  chunk(tone(512));
  runner.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::nullopt);
  core::RecvError err{};
  EXPECT_FALSE(rx.try_recv(&err));
  EXPECT_EQ(err, core::RecvError::Disconnected);
  EXPECT_TRUE(log.has("[Capture] stop was answered without this worker; ending it"));
  // At the start of a pass the flag ends the loop before any audio is read.
  chunk(tone(512));
  auto again = loop->pass();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_TRUE(log.has("[Capture] this worker was given up on; ending it"));
  EXPECT_EQ(ctx.audio.size(), 1u);
}

// ---- streaming recordings through the worker ------------------------------------------------------

TEST_F(LoopFixture, StreamingStopFinalisesTheWorkerAndWaitsForIt) {
  model_streams = true;
  models = std::make_shared<FakeModels>();
  models->script->texts = {{"he", "llo"}};
  make(16'000, false);
  LogLines log("pelzan::audio::capture");
  ctx.commands.send(CaptureStart{5, "scene-b"});
  chunk(tone(512));
  step();
  ASSERT_TRUE(loop->use_streaming_channel());
  chunk(tone(1'024));
  step();
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  chunk(tone(512));
  step();
  ASSERT_TRUE(rx.try_recv());
  // Joined: the worker has ended by the time the stop is done.
  EXPECT_TRUE(log.has("[Capture] Stream worker thread joined"));
  EXPECT_EQ(models->script->streams_ended, 1);
  EXPECT_EQ(models->script->fed_samples, 3u * 512);
  EXPECT_EQ(models->scenes, (std::vector<std::string>{"scene-b"}));
  EXPECT_EQ(events->payloads("streaming-text-update"),
            (std::vector<std::string>{R"({"displayText":"hello","delta":"llo","isFinal":false})"}));
  auto text = take_streaming_text(ctx.recording_draft);
  EXPECT_EQ(text.text, "final words");
  EXPECT_FALSE(text.failure);
}

TEST_F(LoopFixture, StreamingStopLetsASilentWorkerGoAfterThirtySeconds) {
  model_streams = true;
  models = std::make_shared<FakeModels>();
  models->script->finalize_gate.close();
  make(16'000, false);
  LogLines log("pelzan::audio::capture");
  ctx.commands.send(CaptureStart{5, "s"});
  chunk(tone(512));
  step();
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  chunk(tone(512));
  std::thread runner([&] { EXPECT_FALSE(loop->pass()); });
  ASSERT_TRUE(models->script->finalize_gate.await_waiter());
  ASSERT_TRUE(clock->await_waiters(1));
  clock->advance(core::Millis{30'000});
  runner.join();  // does not wait for the worker, which is still inside its finalisation
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ((*ctx.recording_draft->lock())->failure, CaptureFailure::Timeout);
  EXPECT_TRUE(log.has("[Capture] Stream finalize timeout: timed out waiting on channel"));
  EXPECT_FALSE(log.has("[Capture] Stream worker thread joined"));
  models->script->finalize_gate.open();
  EXPECT_TRUE(models->script->await_ended(1));
}

TEST_F(LoopFixture, CancelOfAStreamingRecordingResetsTheWorkerAndTheNextStartStreamsAgain) {
  model_streams = true;
  models = std::make_shared<FakeModels>();
  make(16'000, false);
  LogLines log("pelzan::audio::capture");
  ctx.commands.send(CaptureStart{5, "s"});
  chunk(tone(512));
  step();
  chunk(tone(512));
  step();
  ctx.commands.send(CaptureCancel{});
  chunk(tone(512));
  step();
  EXPECT_TRUE(log.has("[Capture] Cancel: sent Cancel command to stream router"));
  EXPECT_TRUE(log.has("[Capture] Cancel: stream router cleared"));
  ASSERT_TRUE(models->script->await_ended(1));
  EXPECT_EQ(models->script->resets, 1);
  EXPECT_EQ(events->payloads("streaming-recording-stopped").size(), 1u);
  EXPECT_EQ(events->payloads("vad-status").back(), R"({"isVoice":false})");
  EXPECT_EQ(loop->recording_number(), 2u);

  ctx.commands.send(CaptureStart{6, "s"});
  chunk(tone(512));
  step();
  ASSERT_TRUE(loop->use_streaming_channel());
  chunk(tone(512));
  step();
  auto [tx, rx] = core::OneShot<std::vector<float>>::make();
  ctx.commands.send(CaptureStop{std::move(tx)});
  chunk(tone(512));
  step();
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(models->script->streams_begun, 2);
  EXPECT_EQ(take_streaming_text(ctx.recording_draft).text, "final words");
}

TEST_F(LoopFixture, StreamingStartWithoutAnyWorkerServiceFallsBack) {
  model_streams = true;
  make(16'000, true);
  LoopServices none;
  none.scene_model_streams = [](std::string_view) { return std::optional<bool>(true); };
  none.streaming_switch = [] { return std::optional<bool>(true); };
  auto bare = VadCaptureLoop::create(ctx, none);
  ASSERT_TRUE(bare);
  LogLines log("pelzan::audio::capture");
  ctx.commands.send(CaptureStart{1, "s"});
  chunk(tone(512));
  ASSERT_FALSE((*bare)->pass());
  EXPECT_TRUE((*bare)->recording());
  EXPECT_FALSE((*bare)->use_streaming_channel());
  EXPECT_TRUE(log.has("[Capture] AppServices not available for streaming"));
  EXPECT_FALSE(log.has_prefix("[Capture] Recording started"));
}

// ---- event payloads ------------------------------------------------------------------------------

TEST(EventPayloads, ACutMultiByteCharacterIsReplacedNotThrown) {
  auto transcript = std::make_shared<core::Poisonable<StreamingTranscript>>();
  RecordedEvents events;
  std::uint64_t active = 1;
  RecognitionOutcome out;
  out.recording = 1;
  out.kind = RecognitionKind::Final;
  out.version = 1;
  out.text = "ok \xE4\xBD";  // the first two bytes of a three-byte character
  EXPECT_NO_THROW(handle_recognition_result(out, 1, active, &events, transcript, std::nullopt));
  ASSERT_EQ(events.payloads("streaming-final-update").size(), 1u);
  EXPECT_NE(events.payloads("streaming-final-update")[0].find("ok \xEF\xBF\xBD"), std::string::npos);
  EXPECT_NO_THROW(emit_streaming_text(&events, StreamText{"a\xC3", ""}, false, transcript));
  EXPECT_EQ(events.payloads("streaming-text-update").size(), 1u);
}

}  // namespace
}  // namespace pelzan::audio
