// Real recognition of the English speech fixture: whole utterances with the shipped language
// model and with the fixture's grammar, timed segments and words, and streams fed in 100 ms
// pieces.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "speech_fixture.hpp"

namespace pelzan::transcribe_test {
namespace {

struct Segment {
  std::string text;
  std::int64_t start_ms, end_ms;
  std::int32_t first_word, n_words;
};

std::vector<Segment> segments_of(const transcribe_session* session) {
  std::vector<Segment> out;
  for (int32_t i = 0; i < transcribe_n_segments(session); ++i) {
    transcribe_segment s;
    transcribe_segment_init(&s);
    EXPECT_EQ(transcribe_get_segment(session, i, &s), TRANSCRIBE_STATUS_OK);
    out.push_back({s.text, s.start_ms, s.end_ms, s.first_word, s.n_words});
  }
  return out;
}

// Words are in order, inside the audio, and each segment holds its own run of words.
void expect_consistent_timing(const transcribe_session* session, double audio_ms) {
  std::int64_t last_end = 0;
  std::string joined;
  for (int32_t i = 0; i < transcribe_n_words(session); ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_get_word(session, i, &w), TRANSCRIBE_STATUS_OK);
    EXPECT_GE(w.start_ms, last_end) << w.text;
    EXPECT_GT(w.end_ms, w.start_ms) << w.text;
    EXPECT_LE(double(w.end_ms), audio_ms + 20) << w.text;
    EXPECT_GE(w.probability, 0.0f);
    EXPECT_LE(w.probability, 1.0f);
    last_end = w.end_ms;
    joined += (joined.empty() ? "" : " ") + std::string(w.text);
  }
  EXPECT_EQ(joined, transcribe_full_text(session));
  int32_t next_word = 0;
  for (const auto& s : segments_of(session)) {
    EXPECT_EQ(s.first_word, next_word);
    next_word += s.n_words;
    EXPECT_LT(s.start_ms, s.end_ms);
  }
  EXPECT_EQ(next_word, transcribe_n_words(session));
  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_get_timings(session, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_DOUBLE_EQ(t.audio_ms, audio_ms);
  EXPECT_GT(t.decode_ms, 0.0);
  EXPECT_GT(t.load_ms, 0.0);
}

TEST(TranscribeRecognition, LanguageModelRecognisesTheFixture) {
  init_library();
  Loaded m;
  ASSERT_EQ(m.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  ASSERT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_OK);
  std::string text = transcribe_full_text(m.session);
  EXPECT_LE(word_error_rate(fixture_text(), text), 0.2) << text;
  EXPECT_STREQ(transcribe_detected_language(m.session), "en");
  EXPECT_EQ(transcribe_returned_timestamp_kind(m.session), uint32_t(TRANSCRIBE_TIMESTAMPS_WORD));
  expect_consistent_timing(m.session, double(audio.size()) / 16.0);

  // A second run of the same audio on the same session gives the same text.
  ASSERT_EQ(run(m.session, audio, "en-US"), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_full_text(m.session), text);
}

TEST(TranscribeRecognition, GrammarDecodesTheFixtureExactly) {
  init_library();
  TempDir dir;
  Loaded m;
  ASSERT_EQ(m.open(write_model(dir.path(), "grammar.gguf", grammar_model())), TRANSCRIBE_STATUS_OK);
  auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  ASSERT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_full_text(m.session), fixture_text());
  expect_consistent_timing(m.session, double(audio.size()) / 16.0);

  // The pauses between the sentences end the segments.
  std::vector<std::string> segment_texts;
  for (const auto& s : segments_of(m.session)) segment_texts.push_back(s.text);
  EXPECT_EQ(segment_texts, fixture_sentences());

  // Tokens: every entry of the best path, silences and utterance marks included.
  bool saw_special = false;
  int32_t ordinary = 0;
  for (int32_t i = 0; i < transcribe_n_tokens(m.session); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_get_token(m.session, i, &t), TRANSCRIBE_STATUS_OK);
    saw_special = saw_special || t.is_special != 0;
    ordinary += t.is_special == 0 ? 1 : 0;
  }
  EXPECT_TRUE(saw_special);
  EXPECT_EQ(ordinary, transcribe_n_words(m.session));

  transcribe_segment s;
  transcribe_segment_init(&s);
  EXPECT_EQ(transcribe_get_segment(m.session, transcribe_n_segments(m.session), &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_get_segment(m.session, -1, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(TranscribeRecognition, StreamGivesPartialTextsAndTheRunsFinalText) {
  init_library();
  Loaded m;
  ASSERT_EQ(m.open(shipped_english_model()), TRANSCRIBE_STATUS_OK);
  auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  ASSERT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_OK);
  const std::string whole = transcribe_full_text(m.session);

  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  transcribe_stream_params params;
  transcribe_stream_params_init(&params);
  ASSERT_EQ(transcribe_stream_begin(m.session, &run_params, &params), TRANSCRIBE_STATUS_OK);
  std::vector<std::string> partials;
  bool heard_speech = false;
  std::uint64_t audio_ms = 0;
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    int32_t n = static_cast<int32_t>(std::min<std::size_t>(1600, audio.size() - at));
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_feed(m.session, audio.data() + at, n, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.is_final, 0);
    heard_speech = heard_speech || u.in_speech != 0;
    audio_ms = u.audio_ms;
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    ASSERT_EQ(transcribe_stream_get_text(m.session, &t), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(t.committed, "");
    EXPECT_STREQ(t.full, t.partial);
    if (u.text_changed != 0) partials.emplace_back(t.partial);
  }
  EXPECT_EQ(audio_ms, audio.size() / 16);
  EXPECT_TRUE(heard_speech);
  // The hypothesis grows while audio arrives: several distinct partial texts, the first
  // ones shorter than the whole.
  std::set<std::string> distinct(partials.begin(), partials.end());
  EXPECT_GE(distinct.size(), 5u);
  ASSERT_FALSE(partials.empty());
  EXPECT_LT(words_of(partials.front()).size(), words_of(whole).size());

  transcribe_stream_update final_update;
  transcribe_stream_update_init(&final_update);
  ASSERT_EQ(transcribe_stream_finalize(m.session, &final_update), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(final_update.is_final, 1);
  EXPECT_EQ(final_update.decoded_ms, audio.size() / 16);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  ASSERT_EQ(transcribe_stream_get_text(m.session, &t), TRANSCRIBE_STATUS_OK);
  // The stream was searched as it was fed, with the means of what it had heard so far: its
  // text is the whole run's within the first word or so.
  const std::string final_text = t.committed;
  EXPECT_LE(word_error_rate(whole, final_text), 0.15) << final_text;
  EXPECT_STREQ(t.partial, "");
  EXPECT_EQ(std::string(t.full), final_text);
  EXPECT_EQ(transcribe_full_text(m.session), final_text);
  EXPECT_GT(transcribe_n_words(m.session), 0);
}

TEST(TranscribeRecognition, StreamStates) {
  init_library();
  TempDir dir;
  Loaded m;
  ASSERT_EQ(m.open(write_model(dir.path(), "grammar.gguf", grammar_model())), TRANSCRIBE_STATUS_OK);
  auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);

  // Without a stream, feeding and finalising are refused; a reset is harmless.
  EXPECT_EQ(transcribe_stream_feed(m.session, audio.data(), 1600, &u), TRANSCRIBE_STATUS_INVALID_STATE);
  EXPECT_EQ(transcribe_stream_finalize(m.session, &u), TRANSCRIBE_STATUS_INVALID_STATE);
  EXPECT_EQ(transcribe_stream_reset(m.session), TRANSCRIBE_STATUS_OK);

  // While a stream is open, runs and second streams are refused.
  ASSERT_EQ(transcribe_stream_begin(m.session, &rp, &sp), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_begin(m.session, &rp, &sp), TRANSCRIBE_STATUS_INVALID_STATE);
  EXPECT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_INVALID_STATE);
  ASSERT_EQ(transcribe_stream_feed(m.session, audio.data(), 32000, &u), TRANSCRIBE_STATUS_OK);

  // A reset drops the stream and its texts; the session runs again.
  ASSERT_EQ(transcribe_stream_reset(m.session), TRANSCRIBE_STATUS_OK);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  ASSERT_EQ(transcribe_stream_get_text(m.session, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(t.full, "");
  ASSERT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_full_text(m.session), fixture_text());

  // A stream with a duration limit refuses audio past it and can still be finalised.
  sp.max_duration_ms = 1000;
  ASSERT_EQ(transcribe_stream_begin(m.session, &rp, &sp), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_feed(m.session, audio.data(), 16000, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_feed(m.session, audio.data(), 1, &u), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_EQ(transcribe_stream_finalize(m.session, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(u.audio_ms, 1000u);
  EXPECT_EQ(transcribe_stream_finalize(m.session, &u), TRANSCRIBE_STATUS_INVALID_STATE);
}

TEST(TranscribeRecognition, RunOptions) {
  init_library();
  TempDir dir;
  Loaded m;
  ASSERT_EQ(m.open(write_model(dir.path(), "grammar.gguf", grammar_model())), TRANSCRIBE_STATUS_OK);
  auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  auto with = [&](auto change) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    change(p);
    return transcribe_run(m.session, audio.data(), static_cast<int32_t>(audio.size()), &p);
  };
  transcribe_whisper_run_ext whisper;
  transcribe_whisper_run_ext_init(&whisper);
  transcribe_extension_header unknown_family{sizeof(transcribe_extension_header), 77};

  struct Case {
    const char* name;
    std::function<void(transcribe_run_params&)> change;
    transcribe_status want;
  };
  const Case cases[] = {
      {"language of the model", [](auto& p) { p.language = "EN"; }, TRANSCRIBE_STATUS_OK},
      {"auto", [](auto& p) { p.language = "auto"; }, TRANSCRIBE_STATUS_OK},
      {"other language", [](auto& p) { p.language = "de"; }, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE},
      {"translate", [](auto& p) { p.translate = 1; }, TRANSCRIBE_STATUS_TRANSLATION_NOT_SUPPORTED},
      {"itn on", [](auto& p) { p.itn = TRANSCRIBE_ITN_ON; }, TRANSCRIBE_STATUS_OK},
      {"itn out of range", [](auto& p) { p.itn = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"timestamps out of range", [](auto& p) { p.timestamps = 4; }, TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS},
      {"whisper extension", [&](auto& p) { p.extension = &whisper; }, TRANSCRIBE_STATUS_NOT_IMPLEMENTED},
      {"unknown extension", [&](auto& p) { p.extension = &unknown_family; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with(c.change), c.want);
  }

  // A text longer than the limit is cut at a word and the run says so.
  ASSERT_EQ(with([](auto& p) { p.max_text_bytes = 30; }), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  std::string cut = transcribe_full_text(m.session);
  EXPECT_EQ(cut, "open the window please the");
  EXPECT_EQ(transcribe_n_words(m.session), 5);

  // Without timestamps the result says it carries none.
  ASSERT_EQ(with([](auto& p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE; }), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_returned_timestamp_kind(m.session), uint32_t(TRANSCRIBE_TIMESTAMPS_NONE));
  EXPECT_EQ(transcribe_full_text(m.session), fixture_text());

  // No samples: an empty result. Bad counts are refused.
  ASSERT_EQ(transcribe_run(m.session, nullptr, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  ASSERT_EQ(transcribe_run(m.session, nullptr, 0, &p), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(m.session), "");
  EXPECT_EQ(transcribe_n_segments(m.session), 0);
  EXPECT_EQ(transcribe_run(m.session, audio.data(), -1, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(m.session, nullptr, 5, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(TranscribeRecognition, SessionsOutliveTheirModelAndRunApart) {
  init_library();
  TempDir dir;
  transcribe_model* model = nullptr;
  ASSERT_EQ(load_model(write_model(dir.path(), "grammar.gguf", grammar_model()), &model), TRANSCRIBE_STATUS_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* first = nullptr;
  transcribe_session* second = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &first), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_session_init(model, &sp, &second), TRANSCRIBE_STATUS_OK);
  transcribe_model_free(model);

  auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  std::vector<float> first_sentence(audio.begin(), audio.begin() + 16000 * 17 / 10);
  ASSERT_EQ(run(first, audio), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(run(second, first_sentence), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_full_text(first), fixture_text());
  EXPECT_EQ(transcribe_full_text(second), fixture_sentences().front());
  transcribe_session_free(first);
  transcribe_session_free(second);
}

}  // namespace
}  // namespace pelzan::transcribe_test
