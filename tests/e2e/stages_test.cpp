// The pieces of the whole-application test, each on its own: the speech fixture against the
// recognition library, the desktop with its focused target window and XTest keys, the
// clipboard held by a client of the test, and the private sound server whose pipe source is
// the default microphone. When the whole road fails, these say which piece of the sandbox
// still works.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/x11.hpp"
#include "transcribe.h"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::TestWindow;
using platform::testing::XSession;

// ---- the fixture and the models ---------------------------------------------------------------

std::vector<float> as_float(const std::vector<std::int16_t>& s) {
  std::vector<float> out(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](std::int16_t v) { return float(v) / 32768.0f; });
  return out;
}

struct Recognised {
  transcribe_status status = TRANSCRIBE_STATUS_OK;
  std::string text;
  std::vector<std::string> segments;
};

Recognised recognise(const fs::path& model_file, const std::vector<float>& audio) {
  static const transcribe_status init = transcribe_init_backends_default();
  Recognised r;
  if ((r.status = init) != TRANSCRIBE_STATUS_OK) return r;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  if ((r.status = transcribe_model_load_file(model_file.c_str(), &lp, &model)) == TRANSCRIBE_STATUS_OK) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    if ((r.status = transcribe_session_init(model, &sp, &session)) == TRANSCRIBE_STATUS_OK) {
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      rp.language = "en";
      r.status = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
      if (r.status == TRANSCRIBE_STATUS_OK) {
        r.text = transcribe_full_text(session);
        for (int32_t i = 0; i < transcribe_n_segments(session); ++i) {
          transcribe_segment s;
          transcribe_segment_init(&s);
          if (transcribe_get_segment(session, i, &s) == TRANSCRIBE_STATUS_OK) r.segments.emplace_back(s.text);
        }
      }
    }
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
  return r;
}

TEST(E2eFixture, SpeechIsSixteenKilohertzMonoWithSilenceAround) {
  auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
  ASSERT_TRUE(speech) << speech.error();
  EXPECT_GT(speech->size(), 16000u * 3);
  EXPECT_LT(speech->size(), 16000u * 15) << "the fixture should stay a few sentences long";
  // The detector needs quiet before and after the voice.
  auto quiet = [](auto first, auto last) { return std::all_of(first, last, [](std::int16_t v) { return v == 0; }); };
  EXPECT_TRUE(quiet(speech->begin(), speech->begin() + 8000));
  EXPECT_TRUE(quiet(speech->end() - 8000, speech->end()));
  EXPECT_EQ(fixture_sentences().size(), 3u);
}

TEST(E2eFixture, GrammarModelDecodesTheSpeechExactly) {
  auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
  ASSERT_TRUE(speech) << speech.error();
  char tmpl[] = "/tmp/pelzan-e2e-model-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path model = fs::path(tmpl) / "grammar.gguf";
  ASSERT_TRUE(write_grammar_model(model, fixture_dir() / "sentences.gram"));
  const auto r = recognise(model, as_float(*speech));
  fs::remove_all(tmpl);
  ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK) << transcribe_status_string(r.status);
  EXPECT_EQ(r.text, fixture_text());
  // The pauses end the segments, as the program's voice-activity cuts will.
  EXPECT_EQ(r.segments, fixture_sentences());
  // Each sentence alone, as the program recognises one speech segment at a time.
  const auto r1 = [&] {
    const fs::path m = fs::path("/tmp") / ("pelzan-e2e-grammar-" + std::to_string(::getpid()) + ".gguf");
    EXPECT_TRUE(write_grammar_model(m, fixture_dir() / "sentences.gram"));
    auto audio = as_float(*speech);
    audio.resize(std::min<std::size_t>(audio.size(), 16000 * 3));  // lead-in and the first sentence
    auto out = recognise(m, audio);
    fs::remove(m);
    return out;
  }();
  EXPECT_EQ(r1.text, fixture_sentences().front());
}

TEST(E2eFixture, LanguageModelStaysWithinTheWordErrorBound) {
  auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
  ASSERT_TRUE(speech) << speech.error();
  const auto r = recognise(shipped_english_model(), as_float(*speech));
  ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK) << transcribe_status_string(r.status);
  EXPECT_LE(word_error_rate(fixture_text(), r.text), 0.25) << r.text;
  std::printf("[e2e] the language model heard: %s\n", r.text.c_str());
}

TEST(E2eFixture, WordErrorRateAndNormalisation) {
  struct Case {
    const char* reference;
    const char* hypothesis;
    double rate;
  };
  for (const Case& c : {Case{"open the window please", "Open the window, please.", 0.0},
                        Case{"one two three four", "one two three", 0.25},
                        Case{"one two", "one two three four", 1.0},
                        Case{"turn off the lights", "turn of the light", 0.5}}) {
    EXPECT_DOUBLE_EQ(word_error_rate(c.reference, c.hypothesis), c.rate) << c.reference << " / " << c.hypothesis;
  }
  EXPECT_EQ(normalise_words("  One, TWO;\tthree!  "), "one two three");
}

// ---- the desktop ------------------------------------------------------------------------------

TEST(E2eSandbox, TargetWindowHasTheFocusAndXTestKeysReachIt) {
  auto session = XSession::start();
  if (!session) GTEST_SKIP() << "no private X desktop: " << session.error();
  auto target = TestWindow::open(**session);
  ASSERT_TRUE(target) << target.error();
  EXPECT_TRUE(platform::testing::eventually([&] { return active_window((*session)->display()) == (*target)->id(); }))
      << "openbox did not make the new window active";
  auto keys = Keyboard::open((*session)->display());
  ASSERT_TRUE(keys) << keys.error();
  // Right Ctrl alone types nothing; letters do.
  ASSERT_TRUE((*keys)->press(XK_Control_R));
  ASSERT_TRUE((*keys)->release(XK_Control_R));
  ASSERT_TRUE((*keys)->tap(XK_o));
  ASSERT_TRUE((*keys)->tap(XK_k));
  EXPECT_TRUE((*target)->wait_for_text("ok")) << (*target)->text();
  EXPECT_TRUE((*target)->wait_for_key(XK_Control_R));
}

TEST(E2eSandbox, ClipboardOfTheTestIsPastedAndReadBack) {
  auto session = XSession::start();
  if (!session) GTEST_SKIP() << "no private X desktop: " << session.error();
  auto target = TestWindow::open(**session);
  ASSERT_TRUE(target) << target.error();
  auto x11 = platform::open_x11_platform((*session)->display());
  ASSERT_TRUE(x11) << x11.error();
  const std::string mine = "clipboard text of the test";
  ASSERT_TRUE((*x11)->clipboard().set_text(mine));
  auto keys = Keyboard::open((*session)->display());
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE(platform::testing::eventually([&] { return active_window((*session)->display()) == (*target)->id(); }));
  (*keys)->press(XK_Control_L);
  (*keys)->tap(XK_v);
  (*keys)->release(XK_Control_L);
  EXPECT_TRUE((*target)->wait_for_text(mine)) << (*target)->text();
  // Another client reads what the test holds.
  auto other = platform::open_x11_platform((*session)->display());
  ASSERT_TRUE(other) << other.error();
  auto read = (*other)->clipboard().read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->value_or("<none>"), mine);
}

// ---- the microphone -----------------------------------------------------------------------------

TEST(E2eSandbox, PipeSourceIsTheDefaultMicrophone) {
  char tmpl[] = "/tmp/pelzan-e2e-pulse-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  {
    auto pulse = PrivatePulse::start(dir / "pulse");
    if (!pulse) GTEST_SKIP() << "no private sound server: " << pulse.error();
    auto feeder = MicFeeder::start((*pulse)->fifo());
    ASSERT_TRUE(feeder) << feeder.error();
    auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
    ASSERT_TRUE(speech) << speech.error();

    // A recording client of the default source, as the program's audio library is.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "LANG=C.UTF-8"};
    for (const auto& e : (*pulse)->client_env()) env.push_back(e);
    const fs::path raw = dir / "recorded.raw";
    auto rec = Process::start({"sh", "-c",
                               "exec parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 > " + raw.string()},
                              env, dir, dir / "parec.log");
    ASSERT_TRUE(rec) << rec.error();
    std::this_thread::sleep_for(500ms);
    (*feeder)->say(*speech);
    ASSERT_TRUE((*feeder)->wait_spoken(30s));
    std::this_thread::sleep_for(500ms);
    (*rec)->stop(Millis(2000));

    auto bytes = std::filesystem::file_size(raw);
    std::vector<std::int16_t> got(bytes / 2);
    {
      std::ifstream in(raw, std::ios::binary);
      in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 2));
    }
    // The same format end to end: the speech arrives sample for sample.
    auto first_voice = std::find_if(speech->begin(), speech->end(), [](std::int16_t v) { return v != 0; });
    ASSERT_NE(first_voice, speech->end());
    const std::vector<std::int16_t> probe(first_voice, first_voice + 4000);
    auto at = std::search(got.begin(), got.end(), probe.begin(), probe.end());
    EXPECT_NE(at, got.end()) << "the recorded audio does not hold the fed speech (" << got.size() << " samples)";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelzan::e2e
