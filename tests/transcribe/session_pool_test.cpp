// Sessions made from the model's pool of ready decoders: a session on a decoder that served
// another before recognises as one on a fresh decoder (the same words at the same times), live
// sessions never share one, and a model freed while its pool loads a spare ends cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "speech_fixture.hpp"

namespace pelzan::transcribe_test {
namespace {

transcribe_session* new_session(transcribe_model* model) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_STATUS_OK);
  return session;
}

// Everything of the last result that does not depend on the clock: the text, every token
// with its times and probability, and the audio length.
struct Outcome {
  struct Token {
    std::string text;
    long long start_ms = 0, end_ms = 0;
    double probability = 0;
    bool special = false;
  };
  std::string text;
  std::vector<Token> tokens;
  double audio_ms = 0;
};

Outcome result_of(const transcribe_session* session) {
  Outcome out;
  out.text = transcribe_full_text(session);
  for (int32_t i = 0; i < transcribe_n_tokens(session); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(session, i, &t), TRANSCRIBE_STATUS_OK);
    out.tokens.push_back({t.text, static_cast<long long>(t.start_ms), static_cast<long long>(t.end_ms),
                          double(t.probability), t.is_special != 0});
  }
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  EXPECT_EQ(transcribe_get_timings(session, &timings), TRANSCRIBE_STATUS_OK);
  out.audio_ms = timings.audio_ms;
  return out;
}

// As text, the probabilities to four places (the grammar's are all but 1).
std::string describe(const Outcome& o) {
  std::string out = o.text + "\n";
  for (const auto& t : o.tokens) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %lld-%lld p=%.4f%s\n", t.text.c_str(), t.start_ms, t.end_ms, t.probability,
                  t.special ? " special" : "");
    out += line;
  }
  return out + "audio " + std::to_string(o.audio_ms) + " ms";
}

// The words, their times and the audio alike; the probabilities equal, or within `tolerance`
// where the output may differ by what served it (see the stream below).
void expect_alike(const Outcome& got, const Outcome& expected, double tolerance = 0.0) {
  EXPECT_EQ(got.text, expected.text);
  EXPECT_EQ(got.audio_ms, expected.audio_ms);
  ASSERT_EQ(got.tokens.size(), expected.tokens.size()) << got.text;
  for (std::size_t i = 0; i < got.tokens.size(); ++i) {
    const auto& g = got.tokens[i];
    const auto& e = expected.tokens[i];
    SCOPED_TRACE(e.text + " at " + std::to_string(e.start_ms));
    EXPECT_EQ(g.text, e.text);
    EXPECT_EQ(g.start_ms, e.start_ms);
    EXPECT_EQ(g.end_ms, e.end_ms);
    EXPECT_EQ(g.special, e.special);
    if (tolerance == 0.0) {
      EXPECT_EQ(g.probability, e.probability);
    } else {
      EXPECT_NEAR(g.probability, e.probability, tolerance);
    }
  }
}

// A stream fed in 100 ms pieces, and its final result. (The partial texts on the way are left
// out: with a grammar they may come a piece earlier or later after a stream that ended inside a
// word, whichever session or decoder.)
Outcome stream_of(transcribe_session* session, const std::vector<float>& audio, std::size_t stop_at = SIZE_MAX,
                  bool finalize = true) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(session, &rp, &sp), TRANSCRIBE_STATUS_OK);
  for (std::size_t at = 0; at < std::min(stop_at, audio.size()); at += 1600) {
    const auto n = static_cast<int32_t>(std::min<std::size_t>(1600, audio.size() - at));
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_EQ(transcribe_stream_feed(session, audio.data() + at, n, &u), TRANSCRIBE_STATUS_OK);
  }
  if (!finalize) return {};
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(transcribe_stream_finalize(session, &u), TRANSCRIBE_STATUS_OK);
  return result_of(session);
}

// Both engines' kinds of model: the language model and a grammar.
class TranscribeSessionPool : public ::testing::TestWithParam<bool> {
 protected:
  bool grammar() const { return GetParam(); }
  fs::path model_path() {
    if (!grammar()) return shipped_english_model();
    return write_model(dir_.path(), "grammar.gguf", grammar_model());
  }
  TempDir dir_;
};

TEST_P(TranscribeSessionPool, AUsedDecoderRecognisesAsAFreshOne) {
  init_library();
  // Each search again of a stream's start catches up, and gives back the decoder it replaced,
  // before the next feed, so that the compared streams do not turn on how fast this machine
  // searched it beside the feeds.
  const testsupport::EnvVar waits("TRANSCRIBE_STUB_RESEARCH_WAITS", "1");
  const auto whole = read_fixture_wav(speech_dir() / "sentences.wav");
  const std::vector<float> first_sentence(whole.begin(), whole.begin() + 16000 * 17 / 10);
  // The language model takes longer: two sentences are enough for it.
  const auto audio = grammar() ? whole : std::vector<float>(whole.begin(), whole.begin() + 16000 * 38 / 10);
  transcribe_model* model = nullptr;
  ASSERT_EQ(load_model(model_path(), &model), TRANSCRIBE_STATUS_OK);

  // The first session leaves its decoders in the middle of things: other audio run, a stream
  // left part way into speech (whose search again took the pool's spare) and dropped, then
  // the compared audio, which the next utterance's normalisation starts from.
  transcribe_session* used = new_session(model);
  ASSERT_NE(used, nullptr);
  ASSERT_EQ(run(used, first_sentence), TRANSCRIBE_STATUS_OK);
  stream_of(used, audio, audio.size() / 2, /*finalize=*/false);
  ASSERT_EQ(transcribe_stream_reset(used), TRANSCRIBE_STATUS_OK);
  transcribe_session* fresh = new_session(model);
  ASSERT_EQ(run(used, audio), TRANSCRIBE_STATUS_OK);
  transcribe_session_free(used);
  // Made after the used decoders were given back: this session starts on one of them.
  transcribe_session* reused = new_session(model);
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(reused, nullptr);

  // Each compared run comes after a run of the same audio (the means its normalisation starts
  // from). The engine's scoring starts each frame's choice of its closest Gaussians from the
  // frame before, across utterances too, so where two are nearly as close a used decoder may
  // score a word a little differently from a fresh one (a `<s>` at p=0.9997 against 0.9999):
  // the words and their times are the same, the probabilities from the fourth place on may
  // not be. (Renewing a used decoder for every session would make them equal to the last place,
  // and cost the dictations about one word in 160: a decoder that heard speech recognises better.)
  ASSERT_EQ(run(fresh, audio), TRANSCRIBE_STATUS_OK);
  const Outcome fresh_run = result_of(fresh);
  ASSERT_EQ(run(reused, audio), TRANSCRIBE_STATUS_OK);
  expect_alike(result_of(reused), fresh_run, 1e-3);
  EXPECT_GT(transcribe_n_words(reused), 0);
  // A stream's search again of its start runs on a decoder lent by the pool, used or not,
  // which the stream then goes on with: its words and times are alike, its probabilities
  // from the fourth place on may not be.
  const Outcome fresh_stream = stream_of(fresh, audio);
  expect_alike(stream_of(reused, audio), fresh_stream, 1e-3);
  transcribe_session_free(fresh);
  transcribe_session_free(reused);
  transcribe_model_free(model);
}

TEST(TranscribeSessionPoolGrammar, LiveSessionsRunTogetherOnDecodersOfTheirOwn) {
  init_library();
  const auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  const std::vector<float> first_sentence(audio.begin(), audio.begin() + 16000 * 17 / 10);
  TempDir dir;
  transcribe_model* model = nullptr;
  ASSERT_EQ(load_model(write_model(dir.path(), "grammar.gguf", grammar_model()), &model), TRANSCRIBE_STATUS_OK);
  std::string expected_whole, expected_first;
  {
    transcribe_session* s = new_session(model);
    ASSERT_EQ(run(s, audio), TRANSCRIBE_STATUS_OK);
    expected_whole = describe(result_of(s));
    ASSERT_EQ(run(s, first_sentence), TRANSCRIBE_STATUS_OK);
    expected_first = describe(result_of(s));
    transcribe_session_free(s);
  }
  // Twice: four sessions at once, decoding different audio on four threads, then all given
  // back; the second round takes the decoders the first gave back.
  for (int round = 0; round < 2; ++round) {
    std::vector<transcribe_session*> sessions;
    for (int i = 0; i < 4; ++i) sessions.push_back(new_session(model));
    std::vector<std::string> results(sessions.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto& input = i % 2 == 0 ? audio : first_sentence;
        if (run(sessions[i], input) == TRANSCRIBE_STATUS_OK) results[i] = describe(result_of(sessions[i]));
      });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      EXPECT_EQ(results[i], i % 2 == 0 ? expected_whole : expected_first) << "round " << round << ", session " << i;
      transcribe_session_free(sessions[i]);
    }
  }
  transcribe_model_free(model);
}

TEST_P(TranscribeSessionPool, AModelFreedWhileItsSpareLoadsEndsCleanly) {
  init_library();
  const auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  const fs::path path = model_path();
  for (int i = 0; i < 2; ++i) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load_model(path, &model), TRANSCRIBE_STATUS_OK);
    // Taking the only ready decoder sets the pool loading a spare (after a moment's wait for
    // a decoder given back); the model goes while it loads.
    transcribe_session* kept = new_session(model);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    transcribe_model_free(model);
    // The session still held outlives its model and runs; freeing it afterwards frees its
    // decoder (the leak check of the sanitizer build sees the rest).
    ASSERT_EQ(run(kept, audio), TRANSCRIBE_STATUS_OK);
    EXPECT_LE(word_error_rate(fixture_text(), transcribe_full_text(kept)), 0.2) << transcribe_full_text(kept);
    transcribe_session_free(kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, TranscribeSessionPool, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Grammar" : "LanguageModel"; });

}  // namespace
}  // namespace pelzan::transcribe_test
