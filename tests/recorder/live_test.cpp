// The recorder's live state and its commands on recordings: the retry rule, the segmenter of a
// re-transcription over a fake segment recogniser, the store of a finished transcript, copy,
// delete, the web-microphone claim and a session put into the slot by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>

#include "delivery/paste.hpp"
#include "dictation/dictation.hpp"
#include "fixture.hpp"
#include "platform/fake.hpp"
#include "recorder/commands.hpp"
#include "recorder/live.hpp"
#include "state/app_state.hpp"
#include "support/wait.hpp"

namespace pelzan::recorder {
namespace {

using namespace recorder::testing;

// Records every segment it is given and answers the scripted texts in turn ("" once they run
// out); fails when told to.
class FakeRecogniser final : public audio::SegmentRecogniser {
 public:
  bool available() const override { return true; }
  std::expected<std::string, std::string> transcribe(std::span<const float> samples, std::string_view scene) override {
    std::lock_guard g(mutex);
    sizes.push_back(samples.size());
    scenes.emplace_back(scene);
    if (fail) return std::unexpected(std::string("no model"));
    if (texts.empty()) return std::string();
    std::string t = texts.front();
    texts.erase(texts.begin());
    return t;
  }
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::vector<std::string> scenes;
  std::vector<std::string> texts;
  bool fail = false;
};

std::vector<float> tone(std::size_t n, float amplitude = 0.1f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
  return out;
}
void append(std::vector<float>& to, const std::vector<float>& more) { to.insert(to.end(), more.begin(), more.end()); }

std::string wav_s16(const std::vector<float>& samples, std::uint32_t rate = 16'000, std::uint16_t channels = 1) {
  std::string out = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  u32(static_cast<std::uint32_t>(36 + 2 * samples.size()));
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2 * channels);
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  out += "data";
  u32(static_cast<std::uint32_t>(2 * samples.size()));
  for (float x : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767.0f))));
  return out;
}

class LiveTest : public RecorderTest {
 protected:
  std::shared_ptr<FakeRecogniser> recogniser_ = std::make_shared<FakeRecogniser>();
  std::shared_ptr<platform::FakePlatform> platform_ = std::make_shared<platform::FakePlatform>();

  void SetUp() override {
    auto env = std::make_shared<RecorderEnvironment>();
    env->segment_services = [r = recogniser_](const framework::App&) { return services_for(r); };
    auto h = framework::testing::Harness::start(
        [&](framework::Builder& b) {
          b.manage(services_);
          b.manage(env);
          b.manage(std::make_shared<state::AppState>());
          delivery::ClipboardDelivery::Options o;
          o.platform = platform_;
          delivery::manage_clipboard_delivery(b, std::make_shared<delivery::ClipboardDelivery>(std::move(o)));
        },
        framework::testing::HarnessOptions{.fake_clock = false});
    ASSERT_TRUE(h) << h.error();
    harness_ = std::move(*h);
  }
  void TearDown() override {
    set_recorder_session_for_tests(nullptr);
    set_web_mic_claim_for_tests(std::nullopt);
    RecorderTest::TearDown();
  }
  static audio::RecorderSegmentServices services_for(std::shared_ptr<FakeRecogniser> r) {
    audio::RecorderSegmentServices s;
    s.recording_exists = [](std::string_view id) -> std::expected<bool, std::string> {
      auto got = load_recording(id);
      if (!got) return std::unexpected(got.error());
      return got->has_value();
    };
    s.recogniser = std::move(r);
    return s;
  }
  audio::RecorderSegmentServices services() { return services_for(recogniser_); }
  std::size_t changes() {
    harness_->flush();
    return harness_->events_named("recorder-changed").size();
  }
  void put_audio(const std::string& id, const std::string& bytes) {
    auto path = recording_audio_path(id);
    ASSERT_TRUE(path);
    std::ofstream(*path, std::ios::binary) << bytes;
  }
};

// ---- the retry rule --------------------------------------------------------------------------------

TEST(RetryRule, Table) {
  struct Case {
    RecordStatus status;
    bool audio;
    std::string transcript;
    std::optional<std::string> error;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {RecordStatus::Empty, true, "  \n", std::nullopt, true},
      {RecordStatus::Failed, true, "words", "RECORDER_INTERRUPTED", true},
      {RecordStatus::Failed, true, "words", "RECORDER_SAVE_FAILED", true},
      {RecordStatus::Failed, true, "words", "RECORDER_ASR_FAILED", true},
      {RecordStatus::Failed, true, "", std::nullopt, true},
      {RecordStatus::Failed, true, "words", std::nullopt, false},
      {RecordStatus::Failed, true, "words", "RECORDER_AI_FAILED", false},
      {RecordStatus::Failed, true, "words", "recorder_asr_failed", false},
      {RecordStatus::Failed, true, "words", "RECORDER_ASR_FAILED ", false},
      {RecordStatus::Failed, false, "", "RECORDER_ASR_FAILED", false},
      {RecordStatus::Ready, true, "", std::nullopt, false},
      {RecordStatus::Summarizing, true, "", std::nullopt, false},
      {RecordStatus::Transcribing, true, "", "RECORDER_INTERRUPTED", false},
      {RecordStatus::Recording, true, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Record r = make_record(kA, c.status, c.transcript);
    r.audio_available = c.audio;
    r.error = c.error;
    EXPECT_EQ(is_retryable(r), c.retryable) << static_cast<int>(c.status) << " " << c.audio << " '" << c.transcript
                                            << "' " << c.error.value_or("-");
  }
}

// ---- the segmenter ---------------------------------------------------------------------------------

TEST_F(LiveTest, SegmentsOfSpeech) {
  insert(make_record(kA, RecordStatus::Transcribing, ""));
  struct Case {
    std::string name;
    std::vector<float> samples;
    std::vector<std::size_t> segments;
  };
  std::vector<float> bursts = tone(30'000);
  append(bursts, std::vector<float>(10'000, 0.0f));  // a pause of 10,000: the burst ends
  append(bursts, tone(20'000));
  std::vector<float> short_pause = tone(30'000);
  append(short_pause, std::vector<float>(6'000, 0.0f));  // under 8,000: no cut
  append(short_pause, tone(10'000));
  const std::vector<Case> cases = {
      {"under 1,600 samples", tone(1'500), {}},
      {"pure silence", std::vector<float>(200'000, 0.0f), {}},
      {"a constant tone", tone(200'000), {96'256, 96'256, 200'000 - 2 * 96'256}},
      // 30,000 voiced, then silent blocks until 8,000 of them: cut after 59 blocks of 30,208.
      {"bursts with a long pause", bursts, {30'208 + 8'192, 60'000 - 30'208 - 8'192}},
      {"bursts with a short pause", short_pause, {46'000}},
      {"exactly 1,600 voiced", tone(1'600), {1'600}},
  };
  for (const auto& c : cases) {
    recogniser_->sizes.clear();
    recogniser_->texts = {"one", "two", "three"};
    auto text = transcribe_recording_samples(kA, services(), c.samples);
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(recogniser_->sizes, c.segments) << c.name;
    if (c.segments.size() == 3) {
      EXPECT_EQ(*text, "one\n\ntwo\n\nthree") << c.name;
    }
    if (c.segments.empty()) {
      EXPECT_EQ(*text, "") << c.name;
    }
  }
  EXPECT_EQ(recogniser_->scenes.front(), "recorder");
}

TEST_F(LiveTest, TheAudioFileIsRead16kMono16BitOnly) {
  insert(make_record(kA, RecordStatus::Transcribing, ""));
  put_audio(kA, wav_s16(tone(30'000)));
  recogniser_->texts = {"hello"};
  auto text = transcribe_recording_audio(kA, services());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  EXPECT_EQ(recogniser_->sizes, std::vector<std::size_t>{30'000});
  for (auto bytes : {wav_s16(tone(100), 8'000), wav_s16(tone(100), 16'000, 2), std::string("RIFF....WAVE")}) {
    put_audio(kA, bytes);
    EXPECT_FALSE(transcribe_recording_audio(kA, services())) << bytes.size();
  }
}

TEST_F(LiveTest, ReTranscriptionKeepsOrReplacesTheTranscript) {
  Record base = make_record(kA, RecordStatus::Transcribing, "hello world");
  base.audio_available = true;
  base.summary = Summary{"T", "O", {}, {}, {}};
  put_audio(kA, wav_s16(tone(30'000)));
  struct Case {
    std::optional<std::string> text;  // nothing: recognition fails
    RecordStatus status;
    std::string transcript;
    bool summary;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"  hello world \n", RecordStatus::Ready, "hello world", true, std::nullopt},
      {"", RecordStatus::Ready, "hello world", true, std::nullopt},
      {"something else", RecordStatus::Ready, "something else", false, std::nullopt},
      {std::nullopt, RecordStatus::Failed, "hello world", true, "RECORDER_ASR_FAILED"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(open_recorder_store()->db.exec("DELETE FROM recordings"));
    insert(base);
    recogniser_->fail = !c.text;
    recogniser_->texts = {c.text.value_or("")};
    retranscribe_recording_job(app(), base, services());
    const Record r = *stored(kA);
    EXPECT_EQ(r.status, c.status) << c.text.value_or("failure");
    EXPECT_EQ(r.transcript, c.transcript);
    EXPECT_EQ(r.summary.has_value(), c.summary);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST_F(LiveTest, AFileOverTheTwoHourCapFailsAndKeepsEverything) {
  Record r = make_record(kA, RecordStatus::Transcribing, "old words");
  r.audio_available = true;
  r.summary = Summary{"T", "O", {}, {}, {}};
  insert(r);
  // A sparse file: a header announcing one block more than two hours, holes for the samples.
  const std::uint64_t samples = kRecorderMaxSamples + kRecorderBlock;
  std::string header = wav_s16({});
  const auto data_bytes = static_cast<std::uint32_t>(2 * samples);
  for (int i = 0; i < 4; ++i) header[40 + i] = static_cast<char>((data_bytes >> (8 * i)) & 0xFF);
  auto path = recording_audio_path(kA);
  {
    std::ofstream out(*path, std::ios::binary);
    out << header;
  }
  fs::resize_file(*path, header.size() + 2 * samples);
  retranscribe_recording_job(app(), r, services());
  const Record after = *stored(kA);
  EXPECT_EQ(after.status, RecordStatus::Failed);
  EXPECT_EQ(after.error, "RECORDER_ASR_FAILED");
  EXPECT_EQ(after.transcript, "old words");
  EXPECT_TRUE(after.summary);
  EXPECT_TRUE(recogniser_->sizes.empty());
}

TEST_F(LiveTest, FinishingATranscriptKeepsOnlyAStandingConsent) {
  use_provider("openai", "https://api.example.com/v1", "k");
  auto t = summary_llm_target(*services_);
  ASSERT_TRUE(set_auto_summary_consent(ConsentRequest{t->label, t->fingerprint}, *services_));
  auto s = open_recorder_store();
  const auto consent = **load_auto_summary_consent(*services_, *s);
  // Blank: "empty", never "summarizing".
  insert(make_record(kA, RecordStatus::Transcribing, " \n "));
  finish_recording_transcript(app(), *stored(kA), std::nullopt, consent, "en");
  EXPECT_EQ(stored(kA)->status, RecordStatus::Empty);
  // A replaced consent row: "ready", no summary.
  insert(make_record(kB, RecordStatus::Transcribing, "words"));
  ASSERT_TRUE(set_auto_summary_consent(ConsentRequest{t->label, t->fingerprint}, *services_));
  finish_recording_transcript(app(), *stored(kB), std::nullopt, consent, "en");
  EXPECT_EQ(stored(kB)->status, RecordStatus::Ready);
  // A failure: "failed" with its text.
  finish_recording_transcript(app(), *stored(kB), std::string("RECORDER_SAVE_FAILED"), std::nullopt, "en");
  EXPECT_EQ(stored(kB)->status, RecordStatus::Failed);
  EXPECT_EQ(stored(kB)->error, "RECORDER_SAVE_FAILED");
  EXPECT_EQ(changes(), 3u);
}

// ---- commands --------------------------------------------------------------------------------------

TEST_F(LiveTest, RetryCommand) {
  Record r = make_record(kA, RecordStatus::Failed, "");
  r.audio_available = true;
  r.error = "RECORDER_ASR_FAILED";
  insert(r);
  put_audio(kA, wav_s16(tone(30'000)));
  recogniser_->texts = {"fresh words"};
  EXPECT_EQ(recorder_retry_transcript(app(), kB).error(), "RECORDER_NOT_FOUND");
  EXPECT_EQ(recorder_retry_transcript(app(), "bad").error(), "RECORDER_INVALID_ID");
  ASSERT_TRUE(recorder_retry_transcript(app(), kA));
  EXPECT_TRUE(harness_->wait_for_event("recorder-changed", 2));
  (void)pelzan::testsupport::wait_until_true([&] { return stored(kA)->status != RecordStatus::Transcribing; });
  EXPECT_EQ(stored(kA)->status, RecordStatus::Ready);
  EXPECT_EQ(stored(kA)->transcript, "fresh words");
  EXPECT_FALSE(stored(kA)->error);
  EXPECT_EQ(recorder_retry_transcript(app(), kA).error(), "RECORDER_NOT_RETRYABLE");
  EXPECT_EQ(recorder_start(app(), "en").error(), "RECORDER_UNSUPPORTED");
}

TEST_F(LiveTest, ARecordingDeletedAfterItsLoadIsNotFound) {
  Record r = make_record(kA, RecordStatus::Empty, "");
  r.audio_available = true;
  insert(r);
  const Record loaded = *stored(kA);
  ASSERT_TRUE(delete_recording(kA));
  EXPECT_EQ(begin_retranscription(loaded).error(), "RECORDER_NOT_FOUND");
  EXPECT_FALSE(stored(kA));
}

TEST_F(LiveTest, CopyPutsTheTranscriptAsStored) {
  insert(make_record(kA, RecordStatus::Ready, "  two words \n"));
  insert(make_record(kB, RecordStatus::Ready, " \t\n"));
  ASSERT_TRUE(recorder_copy(app(), kA));
  EXPECT_EQ(platform_->clipboard().read_text()->value_or(""), "  two words \n");
  EXPECT_EQ(recorder_copy(app(), kB).error(), "RECORDER_EMPTY_TRANSCRIPT");
  EXPECT_EQ(recorder_copy(app(), "0c8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2c").error(), "RECORDER_NOT_FOUND");
}

TEST_F(LiveTest, DeleteRemovesRowEventAndAudio) {
  insert(make_record(kA, RecordStatus::Ready));
  put_audio(kA, "RIFF");
  const auto path = *recording_audio_path(kA);
  ASSERT_TRUE(recorder_delete(app(), kA));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(stored(kA));
  EXPECT_EQ(changes(), 1u);
  // Audio already gone.
  insert(make_record(kB, RecordStatus::Ready));
  ASSERT_TRUE(recorder_delete(app(), kB));
  EXPECT_EQ(changes(), 2u);
  // Unknown id: null, no event; a malformed one is refused before the store.
  ASSERT_TRUE(recorder_delete(app(), "0c8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2c"));
  EXPECT_EQ(changes(), 2u);
  EXPECT_EQ(recorder_delete(app(), "../x").error(), "RECORDER_INVALID_ID");
  EXPECT_EQ(count("SELECT COUNT(*) FROM recorder_tombstones"), 2);
}

TEST_F(LiveTest, TheWebMicrophoneClaim) {
  framework::WindowConfig main, other;
  main.label = "main";
  other.label = "float-panel";
  auto w_main = app().create_window(main);
  auto w_other = app().create_window(other);
  ASSERT_TRUE(w_main && w_other);
  EXPECT_EQ(claim_web_mic(*w_main, app()), std::nullopt);
  EXPECT_FALSE(web_mic_is_claimed());
  set_web_mic_claim_for_tests(WebMicClaim{"main", "tok"});
  release_web_mic(*w_main, app(), "other token");
  EXPECT_TRUE(web_mic_is_claimed());
  release_web_mic(*w_other, app(), "tok");
  EXPECT_TRUE(web_mic_is_claimed());
  release_web_mic_claim(app(), "float-panel");  // another window destroyed
  EXPECT_TRUE(web_mic_is_claimed());
  release_web_mic(*w_main, app(), "tok");
  EXPECT_FALSE(web_mic_is_claimed());
  set_web_mic_claim_for_tests(WebMicClaim{"main", "tok"});
  release_web_mic_claim(app(), "main");  // its own window destroyed
  EXPECT_FALSE(web_mic_is_claimed());
}

TEST_F(LiveTest, ASessionInTheSlot) {
  use_provider("openai", "https://api.example.com/v1", "k");
  auto t = summary_llm_target(*services_);
  ASSERT_TRUE(set_auto_summary_consent(ConsentRequest{t->label, t->fingerprint}, *services_));
  auto session = std::make_shared<RecorderSession>(make_record(kA, RecordStatus::Recording, "live words"));
  set_recorder_session_for_tests(session);
  EXPECT_TRUE(recorder_is_recording());
  insert(make_record(kB, RecordStatus::Ready));

  auto snapshot = recorder_snapshot(app());
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(snapshot->active);
  EXPECT_EQ(snapshot->active->id, kA);
  EXPECT_EQ(snapshot->history.size(), 1u);
  EXPECT_TRUE(snapshot->auto_summary);
  EXPECT_THAT(json::to_text(*snapshot), ::testing::StartsWith(R"({"active":{"id":")"));

  recorder_stop(app(), kB);  // another id: nothing
  EXPECT_FALSE(session->consent_at_stop);
  recorder_stop(app(), kA);
  ASSERT_TRUE(session->consent_at_stop && *session->consent_at_stop);
  const auto first = **session->consent_at_stop;
  ASSERT_TRUE(set_auto_summary_consent(ConsentRequest{t->label, t->fingerprint}, *services_));  // a new generation
  recorder_stop(app(), kA);
  EXPECT_EQ(**session->consent_at_stop, first);

  EXPECT_EQ(recorder_delete(app(), kA).error(), "RECORDER_MIC_BUSY");
  ASSERT_TRUE(recorder_copy(app(), kA));
  EXPECT_EQ(platform_->clipboard().read_text()->value_or(""), "live words");

  // A changed destination turns automatic summaries off at the next snapshot.
  use_provider("openai", "https://api.example.com/v1", "another key");
  EXPECT_FALSE(recorder_snapshot(app())->auto_summary);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recorder_auto_summary"), 0);
}

// The web microphone's release after its window closed applies the low-latency mode on a
// blocking task, which the application's teardown does not wait for. Here the teardown runs
// while that task is inside the call: the capture slot it works on stays until it ends.
TEST(WebMicReleaseTask, OutlastsTheApplicationsTeardown) {
  std::promise<void> entered, torn_down;
  auto torn_down_seen = torn_down.get_future().share();
  std::weak_ptr<audio::CaptureSlot> slot;
  std::atomic<bool> slot_alive{false};

  auto env = std::make_shared<dictation::DictationEnvironment>();
  env->hooks.start_cloud_warmup = [](const config::AppServices*) {};
  env->hooks.low_latency_preroll = [&] {
    entered.set_value();
    torn_down_seen.wait();
    slot_alive = !slot.expired();
    return false;
  };
  // The states go in the reverse order of their managing: this one, managed first, goes last.
  struct TeardownMark {};
  std::shared_ptr<TeardownMark> mark(new TeardownMark, [&](TeardownMark* m) {
    delete m;
    torn_down.set_value();
  });
  auto state = std::make_shared<state::AppState>();
  slot = state->audio_capture;
  auto h = framework::testing::Harness::start(
      [&](framework::Builder& b) {
        b.manage(std::move(mark));
        b.manage(std::move(state));
        b.manage(env);
      },
      framework::testing::HarnessOptions{.fake_clock = false});
  ASSERT_TRUE(h) << h.error();

  set_web_mic_claim_for_tests(WebMicClaim{"main", "tok"});
  release_web_mic_claim((*h)->app(), "main");
  entered.get_future().wait();
  h->reset();  // the teardown, then the runtime's end, which waits for the task
  EXPECT_TRUE(slot_alive);
  EXPECT_TRUE(slot.expired());  // and the task let it go
  set_web_mic_claim_for_tests(std::nullopt);
}

}  // namespace
}  // namespace pelzan::recorder
