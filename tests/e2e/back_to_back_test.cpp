// Sentence after sentence: a user who presses Right Ctrl again right after letting it go, while
// the last dictation is still being recognised, pasted or polished. The real program on the
// private desktop (Xvfb and openbox), its pipe microphone and the test's text window as the
// target, as in dictation_test.cpp. Every press dictates (its text lands after the last one's),
// and what was said before it is never lost.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/app_config.hpp"
#include "e2e/support/planned_holds.hpp"
#include "e2e/support/road.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::e2e {
namespace {

// What the front end logged when it refused a press because the last dictation was busy; no
// press is refused any more.
constexpr std::string_view kRefusedLine = "started nothing: the last dictation is still busy";

// The first sentence of the speech fixture ("one two three four five", in its first 3 s).
std::span<const std::int16_t> first_sentence(Road& road) {
  auto speech = std::span(road.speech());
  return speech.first(std::min<std::size_t>(speech.size(), 16000 * 3));
}

// Presses Right Ctrl and waits until the recording hears; false when the press was refused.
std::expected<bool, std::string> press_and_listen(Road& road, std::size_t from) {
  if (!road.keys().press(XK_Control_R)) return std::unexpected(road.failure("trigger", "XTest could not press Right Ctrl"));
  bool heard = false, refused = false;
  platform::testing::eventually(
      [&] {
        heard = road.log().index_of(line::kFirstAudio, from).has_value() &&
                road.log().index_of(line::kRecordingStarted, from).has_value();
        refused = road.log().index_of(kRefusedLine, from).has_value();
        return heard || refused;
      },
      15s);
  if (heard) return true;
  if (refused) return false;
  road.keys().release(XK_Control_R);
  return std::unexpected(road.failure("recording", "the press neither recorded nor was refused"));
}

// Says `samples` into the held recording, lets the last word end, releases.
std::expected<void, std::string> say_and_release(Road& road, std::span<const std::int16_t> samples) {
  road.mic().say(samples);
  if (!road.mic().wait_spoken(Millis(samples.size() / 16 + 10000))) {
    road.mic().hush();
    road.keys().release(XK_Control_R);
    return std::unexpected(road.failure("speech", "the sound server did not take the speech in time"));
  }
  std::this_thread::sleep_for(400ms);
  road.keys().release(XK_Control_R);
  return {};
}

std::vector<StoredDictation> history_with(Road& road, std::size_t rows, Millis timeout = 15s) {
  std::vector<StoredDictation> out;
  platform::testing::eventually(
      [&] {
        auto h = read_history(road.sandbox().history_db());
        if (!h) return false;
        out = *h;
        return out.size() >= rows;
      },
      timeout);
  return out;
}

// Two dictations, the second pressed 0, 20, 50, 100 and 200 ms after the first was released,
// while the first one's final recognition is held back by the recognition library's test switch
// (1.5 s longer: the end of its last utterance, seen in the silence before the release, is still
// being recognised at the release), each spoken as a user speaks, the first from 0.1 s after its
// press and the second from 0.2 s after its own, so that its first words are spoken before that
// recognition ends, on a microphone that loses what nobody records: each press dictates, nothing
// of either sentence is lost (the history keeps each as recognised, its kept audio from its
// press), the two land in order, and one space joins each dictation to the one before it in the
// field.
TEST(E2eBackToBack, APressAtAnyMomentAfterTheReleaseDictatesFromItsPressAfterTheFirst) {
  SandboxOptions options{.model = "grammar", .mic = MicMode::RealTime};
  options.program_env = {"TRANSCRIBE_STUB_END_DELAY_MS=1500"};
  auto road = Road::open(options);
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  const auto clips = sentence_clips(r.speech());
  const auto sentences = fixture_sentences();
  ASSERT_EQ(clips.size(), sentences.size()) << "the fixture's sentences could not be cut apart";
  // The second dictation: the whole fixture from its first word.
  const std::vector<std::int16_t> all = [&] {
    auto from = first_loud(r.speech()).value_or(0);
    return std::vector<std::int16_t>(r.speech().begin() + std::ptrdiff_t(from > 160 ? from - 160 : 0), r.speech().end());
  }();
  std::string machines;
  for (const int offset_ms : {0, 20, 50, 100, 200}) {
    SCOPED_TRACE("second press " + std::to_string(offset_ms) + " ms after the release");
    auto attempt = [&] {
      const bool first_case = r.target_text().empty();
      std::string gained;
      Attempt a = dictations_in_a_row(
          r, Said{{.speech = clips[0]}, sentences[0]},
          Said{{.speech = all, .speech_after_press = 200ms, .after_release = Millis(offset_ms)}, fixture_text()}, {}, &gained);
      // One space between each dictation and the one before it in the field.
      const std::string joined = (first_case ? "" : " ") + sentences[0] + " " + fixture_text();
      if (a.faults.empty() && normalise_words(gained) == normalise_words(joined) && gained != joined)
        a.fault("the target gained \"" + gained + "\", not \"" + joined + "\": the dictations are not one space apart");
      return a;
    };
    if (auto m = judge_by_what_it_produced(attempt); !m.empty()) machines += "at " + std::to_string(offset_ms) + " ms: " + m + "\n";
    std::this_thread::sleep_for(1s);
  }
  if (!machines.empty()) GTEST_SKIP() << machines;
}

// An OpenAI-compatible stand-in for the language model on 127.0.0.1 that answers each polish
// after 1.5 s; its address goes into the configuration as the Ollama provider's.
std::unique_ptr<testsupport::FakeLlmServer> slow_polisher() {
  auto server = std::make_unique<testsupport::FakeLlmServer>();
  testsupport::ScriptedReply reply;
  reply.body = testsupport::FakeLlmServer::answer("Polished words.");
  reply.delay = 1500ms;
  server->push(reply);
  return server;
}

std::expected<void, std::string> polish_with(const Sandbox& sandbox, int port) {
  const fs::path file = sandbox.user_data_dir() / "config.json";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = config::parse_app_config(text.str());
  if (!cfg) return std::unexpected("config.json: " + cfg.error());
  config::LlmProviderInstance ollama;
  ollama.meta_id = "ollama";
  ollama.enabled = true;
  ollama.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  ollama.default_model = "test-model";
  cfg->llm_providers["ollama"] = ollama;
  cfg->global_model_config.llm.provider_id = "ollama";
  cfg->global_model_config.llm.model = "test-model";
  cfg->global_model_config.llm.enabled = true;
  for (auto& scene : cfg->scenes) scene.prompt_type = "lightPolish";
  std::ofstream out(file, std::ios::trunc);
  out << config::config_file_text(*cfg);
  if (!out) return std::unexpected("config.json could not be written");
  return {};
}

// With polish on, a press 0.5 s after the release, while the first dictation's polish is still
// out: the first one's text is pasted or in the history, and the second dictation lands.
TEST(E2eBackToBack, APressDuringThePolishKeepsTheFirstDictationAndDictatesTheSecond) {
  auto polisher = slow_polisher();
  const int port = polisher->port();
  std::string arrange_error;
  SandboxOptions options{.model = "grammar"};
  options.arrange = [&](const Sandbox& sandbox) {
    if (auto set = polish_with(sandbox, port); !set) arrange_error = set.error();
  };
  auto road = Road::open(options);
  ASSERT_TRUE(arrange_error.empty()) << arrange_error;
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  const std::string before = r.target_text();
  const std::size_t from = r.log().mark();
  auto first = press_and_listen(r, from);
  ASSERT_TRUE(first && *first) << (first ? "the first press was refused" : first.error());
  ASSERT_TRUE(say_and_release(r, first_sentence(r)));
  ASSERT_TRUE(platform::testing::eventually([&] { return !polisher->requests().empty(); }, 15s))
      << r.failure("polish", "the first dictation was not sent to be polished");
  std::this_thread::sleep_for(500ms);
  auto second = press_and_listen(r, r.log().mark());
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(*second) << r.failure("second press", "refused during the polish");
  ASSERT_TRUE(say_and_release(r, r.speech()));

  // The second dictation lands after the first one's recognised text (its polish was left).
  const std::string first_words = fixture_sentences().front();
  const bool landed = platform::testing::eventually(
      [&] {
        const std::string gained = run_together(r.target_text().substr(before.size()));
        return gained.starts_with(run_together(first_words)) && gained.size() > run_together(first_words).size();
      },
      45s);
  EXPECT_TRUE(landed) << "target gained: " << r.target_text().substr(before.size()) << "\n"
                      << r.failure("delivery", "the two dictations did not land");
  // The press came while the polish was out: the first dictation went on without it.
  EXPECT_FALSE(r.log().lines_with("is finished without polish: a new dictation starts", from).empty()) << r.log().tail(60);
  auto history = history_with(r, 2);
  ASSERT_EQ(history.size(), 2u) << r.log().tail(60);
  const bool first_kept = std::any_of(history.begin(), history.end(), [](const StoredDictation& d) {
    return normalise_words(d.content) == fixture_sentences().front();
  });
  EXPECT_TRUE(first_kept) << "the first dictation is not in the history";
}

}  // namespace
}  // namespace pelzan::e2e
