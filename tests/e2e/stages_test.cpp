// The pieces of the whole-application test, each on its own: the speech fixture against the
// recognition library, the desktop with its focused target window and XTest keys, the
// clipboard held by a client of the test, and the private sound server whose pipe source is
// the default microphone. When the whole road fails, these say which piece of the sandbox
// still works.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/support/planned_holds.hpp"
#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/x11.hpp"
#include "transcribe.h"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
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

// A private sound server, a recording client of its default source (as the program's audio
// library is), and unless told otherwise a feeder on its pipe. `clip` is the fixture's first
// three seconds: `first`, one second (it fits in the pipe), and `rest`, the two after it.
class Room {
 public:
  static std::expected<std::unique_ptr<Room>, std::string> open(bool with_feeder = true, MicMode mode = MicMode::Patient) {
    std::unique_ptr<Room> r(new Room());
    char tmpl[] = "/tmp/pelzan-e2e-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp failed"));
    r->dir_ = tmpl;
    auto pulse = PrivatePulse::start(r->dir_ / "pulse");
    if (!pulse) return std::unexpected("no private sound server: " + pulse.error());
    r->pulse_ = std::move(*pulse);
    auto speech = read_wav_s16(fixture_dir() / "dictation.wav");
    if (!speech || speech->size() < 3 * 16000) return std::unexpected(std::string("the fixture has less than three seconds"));
    r->speech = std::move(*speech);
    r->clip.assign(r->speech.begin(), r->speech.begin() + 3 * 16000);
    r->first.assign(r->clip.begin(), r->clip.begin() + 16000);
    r->rest.assign(r->clip.begin() + 16000, r->clip.end());
    if (mode == MicMode::RealTime)
      if (auto heard = r->pulse_->listen(); !heard) return std::unexpected(heard.error());
    if (with_feeder) {
      auto feeder = MicFeeder::start(r->pulse_->fifo(), mode);
      if (!feeder) return std::unexpected(feeder.error());
      r->feeder_ = std::move(*feeder);
    }
    return r;
  }
  ~Room() {
    feeder_.reset();
    rec_.reset();
    pulse_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PrivatePulse& pulse() { return *pulse_; }
  MicFeeder& mic() { return *feeder_; }

  std::expected<void, std::string> record() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "LANG=C.UTF-8"};
    for (const auto& e : pulse_->client_env()) env.push_back(e);
    auto rec = Process::start({"sh", "-c", "exec parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 > " + raw().string()},
                              env, dir_, dir_ / "parec.log");
    if (!rec) return std::unexpected(rec.error());
    rec_ = std::move(*rec);
    return {};
  }
  // Starts the recording and waits until the feeder's sound reaches it.
  bool record_and_listen() {
    return record() && platform::testing::eventually(
                           [&] {
                             std::error_code ec;
                             return fs::file_size(raw(), ec) > 0 && !ec;
                           },
                           10s);
  }
  // What the recording has received so far.
  std::vector<std::int16_t> samples() const {
    std::error_code ec;
    const auto bytes = fs::file_size(raw(), ec);
    std::vector<std::int16_t> got(ec ? 0 : bytes / 2);
    std::ifstream in(raw(), std::ios::binary);
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 2));
    return got;
  }
  // Whether the recording holds `part` so far, sample for sample and in order.
  bool holds(const std::vector<std::int16_t>& part) const {
    const auto got = samples();
    return std::search(got.begin(), got.end(), std::boyer_moore_horspool_searcher(part.begin(), part.end())) != got.end();
  }
  // Whether the recording comes to hold `part`.
  bool receives(const std::vector<std::int16_t>& part) const {
    return platform::testing::eventually([&] { return holds(part); }, 10s);
  }
  std::string received() const { return std::to_string(samples().size()) + " samples received"; }

  std::vector<std::int16_t> speech, clip, first, rest;

 private:
  Room() = default;
  fs::path raw() const { return dir_ / "recorded.raw"; }
  fs::path dir_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<MicFeeder> feeder_;
  std::unique_ptr<Process> rec_;
};

TEST(E2eSandbox, PipeSourceIsTheDefaultMicrophone) {
  auto room = Room::open();
  if (!room) GTEST_SKIP() << room.error();
  Room& r = **room;
  ASSERT_TRUE(r.record_and_listen());
  r.mic().say(r.speech);
  ASSERT_TRUE(r.mic().wait_spoken(30s));
  // The same format end to end: the speech arrives sample for sample, all of it.
  EXPECT_TRUE(r.receives(r.speech)) << "the recorded audio does not hold the fed speech: " << r.received();
}

// While the sound server does not read, speech in the pipe is not spoken yet, and speech the
// full pipe (it holds about two seconds) cannot take waits rather than being lost.
TEST(E2eSandbox, SpeechWaitsForASoundServerThatWasHeldUp) {
  auto room = Room::open();
  if (!room) GTEST_SKIP() << room.error();
  Room& r = **room;
  ASSERT_TRUE(r.record_and_listen());
  ASSERT_EQ(::kill(r.pulse().pid(), SIGSTOP), 0);
  // A second fits in the pipe; with the silence after it, the pipe is full.
  r.mic().say(r.first);
  const bool first_spoken = r.mic().wait_spoken(2s);
  r.mic().say(r.rest);
  const bool rest_spoken = r.mic().wait_spoken(3s);
  ASSERT_EQ(::kill(r.pulse().pid(), SIGCONT), 0);
  EXPECT_FALSE(first_spoken) << "speech counted as spoken while it lay in the pipe";
  EXPECT_FALSE(rest_spoken) << "speech counted as spoken while nobody read the pipe";
  ASSERT_TRUE(r.mic().wait_spoken(30s));
  for (const auto* part : {&r.first, &r.rest}) EXPECT_TRUE(r.receives(*part)) << "the speech did not arrive whole: " << r.received();
}

// What was said while nobody recorded, hushed, is not heard by the next recording, even the part
// that already lay in the pipe.
TEST(E2eSandbox, HushedSpeechIsNeverHeard) {
  auto room = Room::open();
  if (!room) GTEST_SKIP() << room.error();
  Room& r = **room;
  r.mic().say(r.first);
  // All of it in the pipe (a block of silence may come before it).
  ASSERT_TRUE(platform::testing::eventually([&] { return r.mic().samples_written() >= r.first.size() + 160; }, 10s));
  r.mic().say(r.rest);
  r.mic().hush();
  ASSERT_TRUE(r.record());
  r.mic().say(r.rest);
  ASSERT_TRUE(r.mic().wait_spoken(30s));
  ASSERT_TRUE(r.receives(r.rest)) << r.received();
  EXPECT_FALSE(r.holds(r.first)) << "the hushed speech was heard";
}

// As a real microphone: what is said while nobody records is lost, and speech said for a moment
// goes out at that moment, which the feeder tells.
TEST(E2eSandbox, ARealTimeMicrophoneLosesWhatNobodyRecords) {
  auto room = Room::open(true, MicMode::RealTime);
  if (!room) GTEST_SKIP() << room.error();
  Room& r = **room;
  const auto lost = r.mic().say_at(r.first, Steady::now() + 100ms);
  auto said = r.mic().wait_said(lost, 10s);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->lost, 0u) << "the listener of the test did not keep the source reading";
  ASSERT_TRUE(r.record_and_listen());
  const auto planned = Steady::now() + 200ms;
  const auto heard = r.mic().say_at(r.rest, planned);
  said = r.mic().wait_said(heard, 10s);
  ASSERT_TRUE(said);
  EXPECT_TRUE(r.receives(r.rest)) << r.received();
  EXPECT_FALSE(r.holds(r.first)) << "speech said while nobody recorded reached the recording";
  // It went out at its moment, at the pace it was spoken (the feeder tells how late it was).
  const double began = said->began_after(planned).value_or(-1);
  const double lasted = ms_between(*said->began, *said->ended);
  if (said->most_late > 60ms) GTEST_SKIP() << "the feeder was held up " << said->most_late.count() << " ms";
  EXPECT_GE(began, 0);
  EXPECT_LE(began, 10 + double(said->most_late.count()));
  EXPECT_NEAR(lasted, double(r.rest.size()) / 16.0, 20 + double(said->most_late.count()));
}

// When the feeder's process is held up (a busy machine), it takes up the speech where it was:
// no burst of what it missed, so the speech never goes faster than it was spoken.
TEST(E2eSandbox, SpeechKeepsItsPaceAfterTheFeederWasHeldUp) {
  auto room = Room::open(false);
  if (!room) GTEST_SKIP() << room.error();
  Room& r = **room;
  ASSERT_TRUE(r.record());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The feeder in a process of its own, so that the test can stop it and let it go on. It
  // sends the times it began and ended speaking.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto feeder = MicFeeder::start(r.pulse().fifo());
    if (!feeder) ::_exit(2);
    const auto began = Steady::now();
    (*feeder)->say(r.clip);
    if (::write(report[1], &began, sizeof began) != sizeof began) ::_exit(3);
    const bool spoken = (*feeder)->wait_spoken(60s);
    const auto ended = Steady::now();
    if (::write(report[1], &ended, sizeof ended) != sizeof ended) ::_exit(3);
    feeder->reset();
    ::_exit(spoken ? 0 : 1);
  }
  ::close(report[1]);
  struct Reaper {
    pid_t pid;
    int status = -1;
    bool wait() { return ::waitpid(pid, &status, 0) == pid; }
    ~Reaper() {
      if (status == -1 && ::kill(pid, SIGKILL) == 0) (void)::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  Steady::time_point began, ended;
  ASSERT_EQ(::read(report[0], &began, sizeof began), static_cast<ssize_t>(sizeof began));
  std::this_thread::sleep_for(1s);
  const auto stopped = Steady::now();
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);
  const auto held = Steady::now() - stopped;
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  const bool reported = ::read(report[0], &ended, sizeof ended) == static_cast<ssize_t>(sizeof ended);
  ::close(report[0]);
  ASSERT_TRUE(reaper.wait());
  ASSERT_TRUE(reported);
  ASSERT_TRUE(WIFEXITED(reaper.status) && WEXITSTATUS(reaper.status) == 0) << "the feeder's process ended with status " << reaper.status;
  EXPECT_TRUE(r.receives(r.clip)) << "the speech did not arrive whole: " << r.received();
  // Held up before the end of the speech, the feeder still needs the rest of it after the
  // hold-up: the clip took at least its length and the hold-up (a block's slack).
  const auto length = Millis(r.clip.size() / 16);
  if (stopped < began + length) {
    EXPECT_GE(ended - began, length + held - Millis(50)) << "the speech went out faster than it was spoken";
  }
}

}  // namespace
}  // namespace pelzan::e2e
