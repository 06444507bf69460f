// Runs over a growing utterance, as the segmented channel makes them: partial runs every
// 0.25 s of audio that keep the utterance open, then a whole run that ends it; runs over audio
// that does not extend the open utterance; and cancelled runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "speech_fixture.hpp"

namespace pelzan::transcribe_test {
namespace {

constexpr std::size_t kPartialEvery = 4000;

// Word-level edits between two texts.
std::size_t word_edits(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(word_error_rate(a, b) * double(words_of(a).size()) + 0.5);
}

transcribe_status run_partial(transcribe_session* session, const float* samples, std::size_t n) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  return transcribe_run_partial(session, samples, static_cast<int32_t>(n), &params);
}

// Partial runs over the first `upto` samples as the segmented channel makes them while the
// audio comes in: one for each 0.25 s heard, each when its audio has been heard. The search
// again of the start at a mark runs beside them, on the model's spare decoder.
void paced_partials(transcribe_session* session, const std::vector<float>& audio, std::size_t upto,
                    std::vector<std::string>* texts = nullptr) {
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t n = kPartialEvery; n < upto; n += kPartialEvery) {
    std::this_thread::sleep_until(began + std::chrono::microseconds(n * 1000 / 16));
    ASSERT_EQ(run_partial(session, audio.data(), n), TRANSCRIBE_STATUS_OK);
    if (texts != nullptr) texts->emplace_back(transcribe_full_text(session));
  }
  std::this_thread::sleep_until(began + std::chrono::microseconds(upto * 1000 / 16));
}

std::string whole_text(transcribe_session* session, const std::vector<float>& audio) {
  EXPECT_EQ(run(session, audio), TRANSCRIBE_STATUS_OK);
  return transcribe_full_text(session);
}

struct Speech {
  const char* name;
  std::vector<float> audio;
  std::string reference;
};

std::vector<Speech> speech_fixtures() {
  std::string e2e;
  std::ifstream in(fs::path(PELZAN_SOURCE_DIR) / "tests" / "e2e" / "data" / "sentences.txt");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) e2e += (e2e.empty() ? "" : " ") + line;
  return {
      {"speech", read_fixture_wav(speech_dir() / "sentences.wav"), fixture_text()},
      {"dictation", read_fixture_wav(fs::path(PELZAN_SOURCE_DIR) / "tests" / "e2e" / "data" / "dictation.wav"), e2e},
  };
}

// A stream fed in 100 ms pieces, then finalized.
std::string stream_text(transcribe_session* session, const std::vector<float>& audio) {
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  transcribe_stream_params params;
  transcribe_stream_params_init(&params);
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  EXPECT_EQ(transcribe_stream_begin(session, &run_params, &params), TRANSCRIBE_STATUS_OK);
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const auto n = static_cast<int32_t>(std::min<std::size_t>(1600, audio.size() - at));
    EXPECT_EQ(transcribe_stream_feed(session, audio.data() + at, n, &update), TRANSCRIBE_STATUS_OK);
  }
  EXPECT_EQ(transcribe_stream_finalize(session, &update), TRANSCRIBE_STATUS_OK);
  return transcribe_full_text(session);
}

TEST(TranscribeGrowingRuns, PiecesGiveTheTextOfARunAtOnce) {
  init_library();
  for (const auto& speech : speech_fixtures()) {
    SCOPED_TRACE(speech.name);
    // Each on a model of its own that heard nothing before, so that each utterance's
    // normalisation starts from the model's load values: the pieces' hardest case.
    Loaded pieces, stream, whole;
    ASSERT_EQ(pieces.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(stream.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(whole.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
    std::vector<std::string> partials;
    // Each search again of the start runs to its end before the next run: the text does not
    // turn on how fast this machine searches it beside the runs (the test below, and the bench,
    // take the audio in real time).
    const testsupport::EnvVar waits("TRANSCRIBE_STUB_RESEARCH_WAITS", "1");
    for (std::size_t n = kPartialEvery; n < speech.audio.size(); n += kPartialEvery) {
      ASSERT_EQ(run_partial(pieces.session, speech.audio.data(), n), TRANSCRIBE_STATUS_OK);
      partials.emplace_back(transcribe_full_text(pieces.session));
    }
    const std::string in_pieces = whole_text(pieces.session, speech.audio);
    const std::string streamed = stream_text(stream.session, speech.audio);
    const std::string at_once = whole_text(whole.session, speech.audio);
    // The partials grow with the speech; the last ones hold most of its words.
    EXPECT_LT(words_of(partials.front()).size(), words_of(partials.back()).size());
    EXPECT_GE(words_of(partials.back()).size() + 3, words_of(speech.reference).size()) << partials.back();
    // Pieces, a stream and a run at once differ by one word at most.
    EXPECT_LE(word_edits(at_once, in_pieces), 1u) << at_once << " | " << in_pieces;
    EXPECT_LE(word_edits(at_once, streamed), 1u) << at_once << " | " << streamed;
    EXPECT_LE(word_edits(speech.reference, in_pieces), 1u) << in_pieces;
    EXPECT_LE(word_edits(speech.reference, at_once), 1u) << at_once;
  }
}

// A release just past each mark at which the start is searched again, while that search
// still runs: the final run ends the utterance the session's decoder holds, and the text is
// the speech heard so far (the bench measures that it comes within the tail's own search).
TEST(TranscribeGrowingRuns, AReleaseJustPastEachMarkGivesTheTextHeard) {
  init_library();
  const auto fixtures = speech_fixtures();
  const Speech& speech = fixtures[1];
  Loaded pieces, whole;
  ASSERT_EQ(pieces.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(whole.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const std::size_t mark : {16000u, 32000u, 64000u, 88000u}) {
    SCOPED_TRACE(mark);
    // The release comes with the first partial past the mark, whose search again has just begun.
    const std::vector<float> heard(speech.audio.begin(), speech.audio.begin() + static_cast<std::ptrdiff_t>(mark + kPartialEvery));
    paced_partials(pieces.session, heard, heard.size());
    const std::string released = whole_text(pieces.session, heard);
    const std::string at_once = whole_text(whole.session, heard);
    EXPECT_LE(word_edits(at_once, released), 2u) << at_once << " | " << released;
  }
}

// A stream longer than its pieces (the fixtures twice over, 27 s): it is searched as pieces
// cut at its pauses, and its result holds every piece's words, in order, with the stream's times.
TEST(TranscribeGrowingRuns, ALongStreamKeepsTheWordsOfAllItsPieces) {
  init_library();
  Loaded m;
  ASSERT_EQ(m.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  std::vector<float> audio;
  std::string reference;
  for (int round = 0; round < 2; ++round) {
    for (const auto& speech : speech_fixtures()) {
      audio.insert(audio.end(), speech.audio.begin(), speech.audio.end());
      reference += (reference.empty() ? "" : " ") + speech.reference;
    }
  }
  const std::string text = stream_text(m.session, audio);
  // Its sentence starts after the first miss a word at times ("up in" for "open"); a piece lost
  // or doubled would be a score of words.
  EXPECT_LE(word_edits(reference, text), 6u) << text;
  const int32_t n = transcribe_n_words(m.session);
  ASSERT_GT(n, 0);
  std::int64_t last_end = 0;
  for (int32_t i = 0; i < n; ++i) {
    transcribe_word word;
    transcribe_word_init(&word);
    ASSERT_EQ(transcribe_get_word(m.session, i, &word), TRANSCRIBE_STATUS_OK);
    EXPECT_GE(word.start_ms, last_end - 1) << i;
    last_end = word.end_ms;
  }
  // The last piece's words lie in the stream's second half, not at its start.
  EXPECT_GT(last_end, std::int64_t(audio.size() / 16 / 2));
  EXPECT_LE(last_end, std::int64_t(audio.size() / 16));
}

// A partial run over the first half of one fixture, then a whole run over audio that does not
// extend it, gives that audio's text of a session that never saw the first: it starts over.
TEST(TranscribeGrowingRuns, AudioThatDoesNotExtendTheOpenUtteranceStartsOver) {
  init_library();
  transcribe_model* model = nullptr;
  ASSERT_EQ(load_model(shipped_english_model(), &model), TRANSCRIBE_STATUS_OK);
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  transcribe_session* plain = nullptr;
  transcribe_session* continued = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &params, &plain), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_session_init(model, &params, &continued), TRANSCRIBE_STATUS_OK);

  // Three seconds of each fixture are enough and keep the test short.
  const auto fixtures = speech_fixtures();
  const std::vector<float> first(fixtures[0].audio.begin(), fixtures[0].audio.begin() + 16000 * 3);
  const std::vector<float> other(fixtures[1].audio.begin(), fixtures[1].audio.begin() + 16000 * 3);
  std::vector<float> shorter(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(first.size() * 3 / 4));
  std::vector<float> changed(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(first.size() * 3 / 4));
  changed[100] += 0.25f;
  const struct {
    const char* name;
    const std::vector<float>* audio;
  } cases[] = {{"other speech", &other}, {"a shorter beginning", &shorter}, {"changed samples", &changed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same utterance heard before each compared run, so that both start from its means.
    (void)whole_text(plain, *c.audio);
    const std::string expected = whole_text(plain, *c.audio);
    ASSERT_EQ(run_partial(continued, first.data(), first.size() * 3 / 4 + kPartialEvery), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(whole_text(continued, *c.audio), expected);
  }
  transcribe_session_free(plain);
  transcribe_session_free(continued);
  transcribe_model_free(model);
}

// The benches' reference switch: with TRANSCRIBE_WHOLE_PASS set, the run that ends a growing
// utterance searches all of it in one pass, as a whole run over the same audio does, whatever
// the partial runs before it searched (they pass the marks, so searches again are under way).
TEST(TranscribeGrowingRuns, TheWholePassSwitchEndsAGrowingUtteranceInOnePass) {
  init_library();
  const testsupport::EnvVar whole_pass("TRANSCRIBE_WHOLE_PASS", "1");
  const auto fixtures = speech_fixtures();
  const std::vector<float> heard(fixtures[1].audio.begin(),
                                 fixtures[1].audio.begin() + std::min<std::ptrdiff_t>(16000 * 6, std::ssize(fixtures[1].audio)));
  Loaded pieces, whole;
  ASSERT_EQ(pieces.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(whole.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  for (std::size_t n = kPartialEvery; n < heard.size(); n += kPartialEvery)
    ASSERT_EQ(run_partial(pieces.session, heard.data(), n), TRANSCRIBE_STATUS_OK);
  const std::string at_once = whole_text(whole.session, heard);
  EXPECT_FALSE(at_once.empty());
  EXPECT_EQ(whole_text(pieces.session, heard), at_once);
}

TEST(TranscribeGrowingRuns, ACancelledRunStopsAndDropsItsUtterance) {
  init_library();
  Loaded m;
  ASSERT_EQ(m.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  const auto fixtures = speech_fixtures();
  std::vector<float> long_speech;
  while (long_speech.size() < 16000u * 120) long_speech.insert(long_speech.end(), fixtures[0].audio.begin(), fixtures[0].audio.end());

  // A cancel while no run goes on leaves the next run alone.
  transcribe_session_cancel(m.session);
  EXPECT_EQ(run_partial(m.session, fixtures[0].audio.data(), 2 * kPartialEvery), TRANSCRIBE_STATUS_OK);

  std::atomic<transcribe_status> status{-1};
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    status = run(m.session, long_speech);
    ended = true;
  });
  // Two minutes of speech take far longer to search than the run takes to begin, however late
  // its thread does: a cancel before the run began is one while no run goes on (left alone, as
  // above), so cancels follow until one lands in the middle of the run and ends it.
  while (!ended) {
    transcribe_session_cancel(m.session);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  runner.join();
  EXPECT_EQ(status.load(), TRANSCRIBE_STATUS_ABORTED);

  // The cancelled utterance is gone: a partial run over its beginning starts a new one, and
  // the session recognises as before.
  const std::string again = whole_text(m.session, fixtures[0].audio);
  EXPECT_LE(word_edits(fixtures[0].reference, again), 1u) << again;
}

}  // namespace
}  // namespace pelzan::transcribe_test
